/*
 * Opens a VAAPI-backed HEVC decoder and turns its GPU surfaces into dmabuf pictures. Each input
 * goes through one reused packet into libavcodec, and finished surfaces are received into one
 * reused frame, checked, mapped to DRM PRIME and flattened into a plane list. The returned picture
 * owns its mapping, so it can outlive the next decode call. Failures come back as errors, with no
 * retry here; the driver table entry carries the messages for opening and for falling back.
 */
#include "session/vaapi_decoder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <format>
#include <utility>

#include "log/log.h"
#include "session/ffmpeg_calls.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace kestrolan::desktop::session {
namespace {

// Cleared by the first mapped surface of the process, whichever session.
std::atomic<bool> descriptor_log_pending{true};

// Zero-padded to eight digits, so 0x1 prints as 0x00000001 and logged format codes line up.
std::string hex32(std::uint32_t v) { return std::format("0x{:08x}", v); }
std::string hex64(std::uint64_t v) { return std::format("0x{:016x}", v); }

// Moves the opened decoder to the heap, since the driver table deals in DecoderBackend pointers;
// an open error passes through unchanged.
AppResult<std::unique_ptr<DecoderBackend>> open_backend() {
    auto vaapi = VaapiDecoder::open();
    if (!vaapi) return std::unexpected(std::move(vaapi.error()));
    return std::make_unique<VaapiDecoder>(std::move(*vaapi));
}

}  // namespace

// A driver that opens can still fail on the first real surface (a format
// it cannot export, a broken mapper): that is the driver's fault, not the
// stream's, so the session moves to software rather than report it.
const DecoderDriver kVaapiDriver{
    .choice = DecoderChoice::Vaapi,
    .env_value = "vaapi",
    .open = &open_backend,
    .opened = "VAAPI hardware decode active (zero-copy dmabuf)",
    .unavailable = "VAAPI unavailable — software decode",
    .forced_failure = "KESTROLAN_DECODER=vaapi but VAAPI failed",
    .decode_failed = "VAAPI decode failed — falling back to software",
};

// The offered list ends with AV_PIX_FMT_NONE. Returning NONE when VAAPI is absent makes libavcodec
// fail the decode instead of quietly producing software frames, and that error is what lets the
// caller change back ends.
AVPixelFormat pick_vaapi(AVCodecContext* /*ctx*/, const AVPixelFormat* formats) {
    for (const AVPixelFormat* f = formats; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VAAPI) return AV_PIX_FMT_VAAPI;
    }
    return AV_PIX_FMT_NONE;
}

std::string pix_fmt_debug_name(AVPixelFormat format) {
    if (format == AV_PIX_FMT_NONE) return "AV_PIX_FMT_NONE";
    // The few enumerators whose names differ from FFmpeg's short names.
    switch (format) {
        case AV_PIX_FMT_GRAY8: return "AV_PIX_FMT_GRAY8";
        case AV_PIX_FMT_MONOWHITE: return "AV_PIX_FMT_MONOWHITE";
        case AV_PIX_FMT_MONOBLACK: return "AV_PIX_FMT_MONOBLACK";
        default: break;
    }
    // The short name is upper-cased behind the prefix, so "nv12" becomes AV_PIX_FMT_NV12. A value
    // FFmpeg has no name for is printed as its number.
    const char* name = av_get_pix_fmt_name(format);
    if (name == nullptr) return std::format("AV_PIX_FMT({})", static_cast<int>(format));
    std::string out = "AV_PIX_FMT_";
    // The cast to unsigned char matters because toupper is undefined for negative char values.
    for (const char* c = name; *c != '\0'; ++c) out += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return out;
}

// Only 8-bit NV12 and 10-bit P010 pass; another surface format becomes an error that names it.
AppResult<std::uint32_t> fourcc_for_sw_format(AVPixelFormat sw_format) {
    switch (sw_format) {
        case AV_PIX_FMT_NV12: return kFourccNv12;
        case AV_PIX_FMT_P010LE: return kFourccP010;
        default: return std::unexpected(AppError("unsupported VAAPI output format " + pix_fmt_debug_name(sw_format)));
    }
}

// The order of checks matters: hw_frames_ctx is read only once the frame is known to be a VAAPI
// surface with a context. The pixel layout comes from that context's sw_format, because
// frame.format says only that the picture is on the GPU.
AppResult<SurfaceFormat> check_vaapi_surface(const AVFrame& frame) {
    if (frame.format != AV_PIX_FMT_VAAPI) {
        return std::unexpected(AppError("decoder returned a software frame (no VAAPI surface)"));
    }
    if (frame.hw_frames_ctx == nullptr) {
        return std::unexpected(AppError("VAAPI frame without a hardware frames context"));
    }
    const auto* frames = reinterpret_cast<const AVHWFramesContext*>(frame.hw_frames_ctx->data);
    auto fourcc = fourcc_for_sw_format(frames->sw_format);
    if (!fourcc) return std::unexpected(std::move(fourcc.error()));
    return SurfaceFormat{frames->sw_format, *fourcc};
}

// Flattens the layers into one list, so one layer with two planes and two layers with one plane
// each both give two entries. The fds are copied as numbers, not duplicated: they stay valid only
// while the mapped frame behind the descriptor lives.
AppResult<DescriptorLayout> layout_from_descriptor(const AVDRMFrameDescriptor& desc) {
    if (desc.nb_layers <= 0 || desc.nb_objects <= 0) {
        return std::unexpected(AppError("DRM descriptor without layers/objects"));
    }
    // The descriptor's arrays hold AV_DRM_MAX_PLANES entries, so larger counts are cut to that
    // before indexing.
    const int layers = std::min(desc.nb_layers, static_cast<int>(AV_DRM_MAX_PLANES));
    const int objects = std::min(desc.nb_objects, static_cast<int>(AV_DRM_MAX_PLANES));
    DescriptorLayout out;
    for (int l = 0; l < layers; ++l) {
        const AVDRMLayerDescriptor& layer = desc.layers[l];
        const int planes = std::min(layer.nb_planes, static_cast<int>(AV_DRM_MAX_PLANES));
        for (int p = 0; p < planes; ++p) {
            const AVDRMPlaneDescriptor& plane = layer.planes[p];
            // A mapper that names an object it did not fill in would hand the
            // UI a stale descriptor; refuse rather than read past the table.
            if (plane.object_index < 0 || plane.object_index >= objects) {
                return std::unexpected(AppError("DRM plane refers to a missing object"));
            }
            out.planes.push_back(DmabufPlane{
                .fd = desc.objects[plane.object_index].fd,
                .offset = static_cast<std::uint32_t>(plane.offset),
                .pitch = static_cast<std::uint32_t>(plane.pitch),
            });
        }
    }
    // One modifier stands for the whole picture; object 0 exists because nb_objects was checked
    // above.
    out.modifier = desc.objects[0].format_modifier;
    return out;
}

std::string describe_layers(const AVDRMFrameDescriptor& desc) {
    std::string out = "[";
    // Clamped at both ends, so a zero or negative count prints "[]".
    const int layers = std::clamp(desc.nb_layers, 0, static_cast<int>(AV_DRM_MAX_PLANES));
    for (int l = 0; l < layers; ++l) {
        if (l > 0) out += ", ";
        out += std::format("({}, {})", hex32(desc.layers[l].format), desc.layers[l].nb_planes);
    }
    return out + "]";
}

AppResult<VaapiDecoder> VaapiDecoder::open() {
    AVBufferRef* raw_device = nullptr;
    const int rc = av_hwdevice_ctx_create(&raw_device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (rc < 0) return std::unexpected(AppError("no VAAPI device (" + ffmpeg_error_text(rc) + ")"));
    // Owned from here on, so each later error return releases the device.
    ffmpeg::BufferRefPtr device(raw_device);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return std::unexpected(AppError("no HEVC decoder"));
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(averr("avcodec_alloc_context3", AVERROR(ENOMEM)));
    // The context gets its own reference, which avcodec_free_context drops; `device` remains a
    // separate one for the decoder object. This, get_format, the flags and the thread count must
    // be set before avcodec_open2.
    ctx->hw_device_ctx = av_buffer_ref(device.get());
    if (ctx->hw_device_ctx == nullptr) return std::unexpected(averr("av_buffer_ref", AVERROR(ENOMEM)));
    ctx->get_format = &pick_vaapi;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Surfaces come back in submission order with one thread; more threads
    // only add a frame of delay each on the GPU path.
    ctx->thread_count = 1;
    const int open_rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (open_rc < 0) return std::unexpected(averr("avcodec_open2", open_rc));
    return over(std::move(ctx), std::move(device));
}

// Allocates the packet and frame that each decode call reuses. If either is missing, the handles
// release the other along with the context and device.
AppResult<VaapiDecoder> VaapiDecoder::over(ffmpeg::CodecContextPtr ctx, ffmpeg::BufferRefPtr device) {
    ffmpeg::PacketPtr packet(av_packet_alloc());
    ffmpeg::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(averr("av_frame_alloc", AVERROR(ENOMEM)));
    return VaapiDecoder(std::move(device), std::move(ctx), std::move(frame), std::move(packet));
}

const DecoderDriver& VaapiDecoder::driver() const { return kVaapiDriver; }

// Sends one input, then receives until libavcodec asks for more, which leaves it ready to take the
// next packet. If one input yields several pictures, only the last is returned; if it yields none,
// the result is an empty optional.
AppResult<std::optional<DecodedPicture>> VaapiDecoder::decode(std::span<const std::uint8_t> data) {
    if (auto filled = fill_packet(packet_.get(), data); !filled) return std::unexpected(std::move(filled.error()));
    const int sent = avcodec_send_packet(ctx_.get(), packet_.get());
    // Unreferenced before the result is checked, so the packet is empty for the next call even
    // when sending failed.
    av_packet_unref(packet_.get());
    if (sent < 0) return std::unexpected(averr("send_packet", sent));

    std::optional<DecodedPicture> newest;
    for (;;) {
        const int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
        if (rc == AVERROR(EAGAIN)) return newest;
        if (rc < 0) return std::unexpected(averr("receive_frame", rc));
        auto mapped = map_surface();
        // The mapping keeps its own reference to the surface, so the frame can be emptied now, on
        // success and failure alike.
        av_frame_unref(frame_.get());
        if (!mapped) return std::unexpected(std::move(mapped.error()));
        // An older picture of this input is released here.
        newest.emplace(std::in_place_type<DmabufFrame>, std::move(*mapped));
    }
}

// Reads the surface decode has just received into frame_. Nothing is logged or returned until both
// the format and the descriptor have passed their checks.
AppResult<DmabufFrame> VaapiDecoder::map_surface() {
    auto format = check_vaapi_surface(*frame_);
    if (!format) return std::unexpected(std::move(format.error()));

    ffmpeg::FramePtr mapped(av_frame_alloc());
    if (!mapped) return std::unexpected(averr("av_hwframe_map", AVERROR(ENOMEM)));
    // The destination format tells av_hwframe_map what kind of mapping to make, so it must be set
    // before the call.
    mapped->format = AV_PIX_FMT_DRM_PRIME;
    const int rc = av_hwframe_map(mapped.get(), frame_.get(), AV_HWFRAME_MAP_READ);
    if (rc < 0) return std::unexpected(averr("av_hwframe_map", rc));

    // For DRM PRIME frames data[0] points to the descriptor, not to pixels.
    const auto* desc = reinterpret_cast<const AVDRMFrameDescriptor*>(mapped->data[0]);
    if (desc == nullptr) return std::unexpected(AppError("DRM descriptor without layers/objects"));
    auto layout = layout_from_descriptor(*desc);
    if (!layout) return std::unexpected(std::move(layout.error()));

    // The exchange reads and clears the flag in one atomic step, so just one thread logs even if
    // two sessions map their first surface together.
    if (descriptor_log_pending.exchange(false)) {
        log::info(kVideoLogTarget, "VAAPI dmabuf descriptor layout (first frame)",
                  {{"sw_format", pix_fmt_debug_name(format->sw_format)},
                   {"chosen_fourcc", hex32(format->fourcc)},
                   {"nb_objects", desc->nb_objects},
                   {"nb_layers", desc->nb_layers},
                   {"layers", describe_layers(*desc)},
                   {"modifier", hex64(layout->modifier)}});
    }

    DmabufFrame out;
    out.planes = std::move(layout->planes);
    out.modifier = layout->modifier;
    out.width = static_cast<std::uint32_t>(frame_->width);
    out.height = static_cast<std::uint32_t>(frame_->height);
    out.fourcc = format->fourcc;
    // The mapping holds the surface and its descriptors; the picture keeps it.
    out.owner = ffmpeg::picture_owner(std::move(mapped));
    return out;
}

}  // namespace kestrolan::desktop::session
