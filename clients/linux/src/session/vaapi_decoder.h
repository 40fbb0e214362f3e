// VAAPI decoding: HEVC decoded on the GPU, each surface handed on as DRM
// PRIME dmabuf planes without a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/app_error.h"
#include "session/decoder_backend.h"
#include "session/ffmpeg_handles.h"

extern "C" {
#include <libavutil/hwcontext_drm.h>
#include <libavutil/pixfmt.h>
}

namespace kestrolan::desktop::session {

// get_format for the VAAPI context: VAAPI if offered, else nothing.
AVPixelFormat pick_vaapi(AVCodecContext* ctx, const AVPixelFormat* formats);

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

class VaapiDecoder final : public DecoderBackend {
public:
    static AppResult<VaapiDecoder> open();
    // The VAAPI decode path over an already opened codec context; how the
    // tests drive the surface checks and the fallback without a GPU.
    static AppResult<VaapiDecoder> over(ffmpeg::CodecContextPtr ctx, ffmpeg::BufferRefPtr device);

    AppResult<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> data) override;
    const DecoderDriver& driver() const override;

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

extern const DecoderDriver kVaapiDriver;

}  // namespace kestrolan::desktop::session
