#include "session/video_decoder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <format>
#include <string_view>
#include <utility>

#include "log/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kestrolan::desktop {
namespace {

constexpr std::string_view kTarget = "kestrolan_client::video";

// Cleared by the first mapped surface of the process, whichever session.
std::atomic<bool> descriptor_log_pending{true};

std::string ffmpeg_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// av_new_packet takes an int; anything near that is no frame of ours.
AppResult<void> fill_packet(AVPacket* packet, std::span<const std::uint8_t> data) {
    if (data.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return std::unexpected(averr("av_new_packet", AVERROR(EINVAL)));
    }
    const int rc = av_new_packet(packet, static_cast<int>(data.size()));
    if (rc < 0) return std::unexpected(averr("av_new_packet", rc));
    if (!data.empty()) std::memcpy(packet->data, data.data(), data.size());
    return {};
}

// Rows start on a 64-byte boundary, as in FFmpeg's own frame buffers: the
// converter's vector code may store a few pixels past the width.
constexpr std::size_t kRowAlign = 64;

std::size_t rgba_stride(std::uint32_t width) {
    return (std::size_t{width} * 4 + kRowAlign - 1) / kRowAlign * kRowAlign;
}

void borrowed_bytes(void* /*opaque*/, std::uint8_t* /*data*/) {}

std::string hex32(std::uint32_t v) { return std::format("0x{:08x}", v); }
std::string hex64(std::uint64_t v) { return std::format("0x{:016x}", v); }

}  // namespace

DecoderChoice decoder_choice(const char* value) {
    if (value == nullptr) return DecoderChoice::Auto;
    const std::string_view v(value);
    if (v == "software") return DecoderChoice::Software;
    if (v == "vaapi") return DecoderChoice::Vaapi;
    return DecoderChoice::Auto;
}

AVPixelFormat pick_vaapi(AVCodecContext* /*ctx*/, const AVPixelFormat* formats) {
    for (const AVPixelFormat* f = formats; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VAAPI) return AV_PIX_FMT_VAAPI;
    }
    return AV_PIX_FMT_NONE;
}

AppError averr(std::string_view call, int code) {
    return AppError(std::format("{}: {}", call, ffmpeg_error_text(code)));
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
    const char* name = av_get_pix_fmt_name(format);
    if (name == nullptr) return std::format("AV_PIX_FMT({})", static_cast<int>(format));
    std::string out = "AV_PIX_FMT_";
    for (const char* c = name; *c != '\0'; ++c) out += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return out;
}

AppResult<std::uint32_t> fourcc_for_sw_format(AVPixelFormat sw_format) {
    switch (sw_format) {
        case AV_PIX_FMT_NV12: return kFourccNv12;
        case AV_PIX_FMT_P010LE: return kFourccP010;
        default: return std::unexpected(AppError("unsupported VAAPI output format " + pix_fmt_debug_name(sw_format)));
    }
}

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

AppResult<DescriptorLayout> layout_from_descriptor(const AVDRMFrameDescriptor& desc) {
    if (desc.nb_layers <= 0 || desc.nb_objects <= 0) {
        return std::unexpected(AppError("DRM descriptor without layers/objects"));
    }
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
    out.modifier = desc.objects[0].format_modifier;
    return out;
}

std::string describe_layers(const AVDRMFrameDescriptor& desc) {
    std::string out = "[";
    const int layers = std::clamp(desc.nb_layers, 0, static_cast<int>(AV_DRM_MAX_PLANES));
    for (int l = 0; l < layers; ++l) {
        if (l > 0) out += ", ";
        out += std::format("({}, {})", hex32(desc.layers[l].format), desc.layers[l].nb_planes);
    }
    return out + "]";
}

// ---------------------------------------------------------------- software

AppResult<ffmpeg::CodecContextPtr> open_software_codec() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return std::unexpected(AppError("no HEVC decoder"));
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(AppError("avcodec_alloc_context3").context("open HEVC decoder"));
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 0;  // FFmpeg picks the number
    // Frame threads would hold pictures back by a frame each; slices do not.
    ctx->thread_type = FF_THREAD_SLICE;
    const int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) return std::unexpected(averr("avcodec_open2", rc).context("open HEVC decoder"));
    return ctx;
}

AppResult<SoftwareDecoder> SoftwareDecoder::open() {
    auto ctx = open_software_codec();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    return SoftwareDecoder(std::move(*ctx));
}

AppResult<std::optional<SoftwareFrame>> SoftwareDecoder::decode(std::span<const std::uint8_t> data) {
    ffmpeg::PacketPtr packet(av_packet_alloc());
    if (!packet) return std::unexpected(averr("av_packet_alloc", AVERROR(ENOMEM)));
    if (auto filled = fill_packet(packet.get(), data); !filled) return std::unexpected(std::move(filled.error()));
    const int rc = avcodec_send_packet(decoder_.get(), packet.get());
    if (rc < 0) return std::unexpected(AppError("send_packet: " + ffmpeg_error_text(rc)));

    ffmpeg::FramePtr picture(av_frame_alloc());
    if (!picture) return std::unexpected(averr("av_frame_alloc", AVERROR(ENOMEM)));
    std::optional<SoftwareFrame> newest;
    // EAGAIN (wants more input) and every other failure just end this turn.
    while (avcodec_receive_frame(decoder_.get(), picture.get()) >= 0) {
        auto converted = convert(*picture);
        av_frame_unref(picture.get());
        if (!converted) return std::unexpected(std::move(converted.error()));
        newest = std::move(*converted);
    }
    return newest;
}

AppResult<SoftwareFrame> SoftwareDecoder::convert(const AVFrame& picture) {
    const auto format = static_cast<AVPixelFormat>(picture.format);
    if (!converter_ || converter_->format != format || converter_->width != picture.width ||
        converter_->height != picture.height) {
        SwsContext* sws = sws_getContext(picture.width, picture.height, format, picture.width, picture.height,
                                         AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
        if (sws == nullptr) return std::unexpected(AppError("swscale context"));
        ffmpeg::SwsContextPtr owned(sws);
        // The host encodes BT.709 in limited range; the UI wants full-range RGB.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
        converter_ = Converter{std::move(owned), format, picture.width, picture.height};
    }

    SoftwareFrame result;
    result.width = static_cast<std::uint32_t>(picture.width);
    result.height = static_cast<std::uint32_t>(picture.height);
    result.stride = rgba_stride(result.width);
    result.rgba.resize(result.stride * result.height);

    // The converter writes straight into the picture's own buffer: no
    // buffer of FFmpeg's in between, and no copy of 8 MB per 1080p picture.
    ffmpeg::FramePtr out(av_frame_alloc());
    if (!out) return std::unexpected(AppError("sws: " + ffmpeg_error_text(AVERROR(ENOMEM))));
    out->format = AV_PIX_FMT_RGBA;
    out->width = picture.width;
    out->height = picture.height;
    out->data[0] = result.rgba.data();
    out->linesize[0] = static_cast<int>(result.stride);
    // The scaler only takes frames with a buffer reference; this one owns
    // nothing, the vector keeps the bytes.
    out->buf[0] = av_buffer_create(result.rgba.data(), result.rgba.size(), &borrowed_bytes, nullptr, 0);
    if (out->buf[0] == nullptr) return std::unexpected(AppError("sws: " + ffmpeg_error_text(AVERROR(ENOMEM))));
    const int rc = sws_scale_frame(converter_->ctx.get(), out.get(), &picture);
    if (rc < 0) return std::unexpected(AppError("sws: " + ffmpeg_error_text(rc)));
    return result;
}

// ---------------------------------------------------------------- VAAPI

AppResult<VaapiDecoder> VaapiDecoder::open() {
    AVBufferRef* raw_device = nullptr;
    const int rc = av_hwdevice_ctx_create(&raw_device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (rc < 0) return std::unexpected(AppError("no VAAPI device (" + ffmpeg_error_text(rc) + ")"));
    ffmpeg::BufferRefPtr device(raw_device);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return std::unexpected(AppError("no HEVC decoder"));
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(averr("avcodec_alloc_context3", AVERROR(ENOMEM)));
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

AppResult<VaapiDecoder> VaapiDecoder::over(ffmpeg::CodecContextPtr ctx, ffmpeg::BufferRefPtr device) {
    ffmpeg::PacketPtr packet(av_packet_alloc());
    ffmpeg::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(averr("av_frame_alloc", AVERROR(ENOMEM)));
    return VaapiDecoder(std::move(device), std::move(ctx), std::move(frame), std::move(packet));
}

AppResult<std::optional<DmabufFrame>> VaapiDecoder::decode(std::span<const std::uint8_t> data) {
    if (auto filled = fill_packet(packet_.get(), data); !filled) return std::unexpected(std::move(filled.error()));
    const int sent = avcodec_send_packet(ctx_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0) return std::unexpected(averr("send_packet", sent));

    std::optional<DmabufFrame> newest;
    for (;;) {
        const int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
        if (rc == AVERROR(EAGAIN)) return newest;
        if (rc < 0) return std::unexpected(averr("receive_frame", rc));
        auto mapped = map_surface();
        av_frame_unref(frame_.get());
        if (!mapped) return std::unexpected(std::move(mapped.error()));
        newest = std::move(*mapped);  // an older picture of this input is released here
    }
}

AppResult<DmabufFrame> VaapiDecoder::map_surface() {
    auto format = check_vaapi_surface(*frame_);
    if (!format) return std::unexpected(std::move(format.error()));

    ffmpeg::FramePtr mapped(av_frame_alloc());
    if (!mapped) return std::unexpected(averr("av_hwframe_map", AVERROR(ENOMEM)));
    mapped->format = AV_PIX_FMT_DRM_PRIME;
    const int rc = av_hwframe_map(mapped.get(), frame_.get(), AV_HWFRAME_MAP_READ);
    if (rc < 0) return std::unexpected(averr("av_hwframe_map", rc));

    const auto* desc = reinterpret_cast<const AVDRMFrameDescriptor*>(mapped->data[0]);
    if (desc == nullptr) return std::unexpected(AppError("DRM descriptor without layers/objects"));
    auto layout = layout_from_descriptor(*desc);
    if (!layout) return std::unexpected(std::move(layout.error()));

    if (descriptor_log_pending.exchange(false)) {
        log::info(kTarget, "VAAPI dmabuf descriptor layout (first frame)",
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
    out.frame = std::move(mapped);
    return out;
}

// ---------------------------------------------------------------- Decoder

AppResult<Decoder> Decoder::open() { return open(decoder_choice(std::getenv("KESTROLAN_DECODER"))); }

AppResult<Decoder> Decoder::open(DecoderChoice choice) {
    avdevice_register_all();
    if (choice != DecoderChoice::Software) {
        auto vaapi = VaapiDecoder::open();
        if (vaapi) {
            log::info(kTarget, "VAAPI hardware decode active (zero-copy dmabuf)");
            return Decoder(Backend(std::in_place_type<VaapiDecoder>, std::move(*vaapi)));
        }
        if (choice == DecoderChoice::Vaapi) {
            return std::unexpected(std::move(vaapi.error()).context("KESTROLAN_DECODER=vaapi but VAAPI failed"));
        }
        log::info(kTarget, "VAAPI unavailable — software decode", {{"reason", vaapi.error().outermost()}});
    }
    auto software = SoftwareDecoder::open();
    if (!software) return std::unexpected(std::move(software.error()));
    return Decoder(Backend(std::in_place_type<SoftwareDecoder>, std::move(*software)));
}

AppResult<std::optional<DecodedFrame>> Decoder::decode(std::span<const std::uint8_t> data) {
    if (auto* software = std::get_if<SoftwareDecoder>(&backend_)) {
        auto picture = software->decode(data);
        if (!picture) return std::unexpected(std::move(picture.error()));
        if (!*picture) return std::nullopt;
        return DecodedFrame(std::in_place_type<SoftwareFrame>, std::move(**picture));
    }

    auto picture = std::get<VaapiDecoder>(backend_).decode(data);
    if (picture) {
        if (!*picture) return std::nullopt;
        return DecodedFrame(std::in_place_type<DmabufFrame>, std::move(**picture));
    }
    log::warn(kTarget, "VAAPI decode failed — falling back to software", {{"error", picture.error().outermost()}});
    auto replacement = open_software_();
    if (!replacement) return std::unexpected(std::move(replacement.error()));  // VAAPI stays; next input retries it
    // The failed input is not fed again: the software decoder starts clean
    // and waits for the next keyframe like a fresh decoder would.
    backend_.emplace<SoftwareDecoder>(std::move(*replacement));
    return std::nullopt;
}

}  // namespace kestrolan::desktop
