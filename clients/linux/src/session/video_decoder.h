// HEVC decoding for the session thread: VAAPI with the surface handed on as
// dmabuf planes (no copy), or FFmpeg's software decoder with RGBA output.
// One Decoder per session, used only on the session thread; the pictures it
// returns may be released on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_error.h"
#include "session/ffmpeg_handles.h"

extern "C" {
#include <libavutil/hwcontext_drm.h>
#include <libavutil/pixfmt.h>
}

namespace kestrolan::desktop {

// DRM format codes ("NV12" and "P010" as little-endian text).
inline constexpr std::uint32_t kFourccNv12 = 0x3231564E;
inline constexpr std::uint32_t kFourccP010 = 0x30313050;

struct DmabufPlane {
    std::int32_t fd = -1;  // owned by the mapped frame; never closed by the receiver
    std::uint32_t offset = 0;
    std::uint32_t pitch = 0;

    friend bool operator==(const DmabufPlane&, const DmabufPlane&) = default;
};

// A VAAPI surface mapped as DRM PRIME. `frame` keeps the surface and the
// file descriptors alive; dropping it unmaps them.
struct DmabufFrame {
    std::vector<DmabufPlane> planes;  // every layer's planes, in descriptor order
    std::uint64_t modifier = 0;       // object 0's, for the whole frame
    ffmpeg::FramePtr frame;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;
    // Set by the session pump, for measurements of the path after the decoder.
    std::uint32_t frame_id = 0;
    std::chrono::nanoseconds decode_time{0};
};

// RGBA bytes, `stride` bytes per row (at least 4 × width), stride × height
// bytes in all.
struct SoftwareFrame {
    std::vector<std::uint8_t> rgba;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set by the session pump, for measurements of the path after the decoder.
    std::uint32_t frame_id = 0;
    std::chrono::nanoseconds decode_time{0};
};

using DecodedFrame = std::variant<SoftwareFrame, DmabufFrame>;

// What KESTROLAN_DECODER asks for.
enum class DecoderChoice : std::uint8_t {
    Auto,      // VAAPI, else software
    Software,  // software only
    Vaapi,     // VAAPI or fail
};

// From the variable's raw value (nullptr when unset). Exact and
// case-sensitive; anything unrecognised means Auto.
DecoderChoice decoder_choice(const char* value);

// get_format for the VAAPI context: VAAPI if offered, else nothing.
AVPixelFormat pick_vaapi(AVCodecContext* ctx, const AVPixelFormat* formats);

// "<call>: <FFmpeg's text for code>".
AppError averr(std::string_view call, int code);

// The enumerator's name, e.g. "AV_PIX_FMT_YUV420P".
std::string pix_fmt_debug_name(AVPixelFormat format);

// DRM fourcc of a VAAPI surface whose frames context holds `sw_format`.
AppResult<std::uint32_t> fourcc_for_sw_format(AVPixelFormat sw_format);

// Checks that `frame` is a VAAPI surface with a frames context and a
// format the UI can import; returns the software format and the fourcc.
struct SurfaceFormat {
    AVPixelFormat sw_format = AV_PIX_FMT_NONE;
    std::uint32_t fourcc = 0;
};
AppResult<SurfaceFormat> check_vaapi_surface(const AVFrame& frame);

// Planes (layer by layer, plane by plane) and object 0's modifier.
struct DescriptorLayout {
    std::vector<DmabufPlane> planes;
    std::uint64_t modifier = 0;
};
AppResult<DescriptorLayout> layout_from_descriptor(const AVDRMFrameDescriptor& desc);

// Each layer's DRM format and plane count, for the one-off layout log line:
// "[(0x3231564e, 2)]".
std::string describe_layers(const AVDRMFrameDescriptor& desc);

// The software HEVC codec context, opened with the options the session's
// decoder uses (low delay, slice threads, FFmpeg's thread count). Also how a
// measurement drives bare libavcodec exactly as the session does.
AppResult<ffmpeg::CodecContextPtr> open_software_codec();

class SoftwareDecoder {
public:
    static AppResult<SoftwareDecoder> open();

    // The newest picture this input produced, or nothing yet.
    AppResult<std::optional<SoftwareFrame>> decode(std::span<const std::uint8_t> data);

private:
    struct Converter {
        ffmpeg::SwsContextPtr ctx;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        int width = 0;
        int height = 0;
    };

    explicit SoftwareDecoder(ffmpeg::CodecContextPtr ctx) : decoder_(std::move(ctx)) {}
    AppResult<SoftwareFrame> convert(const AVFrame& picture);

    ffmpeg::CodecContextPtr decoder_;
    std::optional<Converter> converter_;
};

class VaapiDecoder {
public:
    static AppResult<VaapiDecoder> open();
    // The VAAPI decode path over an already opened codec context; how the
    // tests drive the surface checks and the fallback without a GPU.
    static AppResult<VaapiDecoder> over(ffmpeg::CodecContextPtr ctx, ffmpeg::BufferRefPtr device);

    AppResult<std::optional<DmabufFrame>> decode(std::span<const std::uint8_t> data);

private:
    VaapiDecoder(ffmpeg::BufferRefPtr device, ffmpeg::CodecContextPtr ctx, ffmpeg::FramePtr frame,
                 ffmpeg::PacketPtr packet)
        : device_(std::move(device)), ctx_(std::move(ctx)), frame_(std::move(frame)), packet_(std::move(packet)) {}
    AppResult<DmabufFrame> map_surface();

    // Declared in reverse release order: packet, frame, context, device.
    ffmpeg::BufferRefPtr device_;
    ffmpeg::CodecContextPtr ctx_;
    ffmpeg::FramePtr frame_;
    ffmpeg::PacketPtr packet_;
};

class Decoder {
public:
    using Backend = std::variant<VaapiDecoder, SoftwareDecoder>;
    // Called when the VAAPI path fails mid-session.
    using SoftwareOpener = std::function<AppResult<SoftwareDecoder>()>;

    // Reads KESTROLAN_DECODER.
    static AppResult<Decoder> open();
    static AppResult<Decoder> open(DecoderChoice choice);

    explicit Decoder(Backend backend, SoftwareOpener open_software = &SoftwareDecoder::open)
        : backend_(std::move(backend)), open_software_(std::move(open_software)) {}

    // Nothing when the input produced no picture yet, or when the VAAPI
    // path failed on it and the decoder switched to software.
    AppResult<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t> data);

    bool uses_vaapi() const { return std::holds_alternative<VaapiDecoder>(backend_); }

private:
    Backend backend_;
    SoftwareOpener open_software_;
};

}  // namespace kestrolan::desktop
