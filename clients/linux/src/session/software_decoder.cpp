#include "session/software_decoder.h"

#include <utility>

#include "session/ffmpeg_calls.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace kestrolan::desktop::session {
namespace {

// Rows start on a 64-byte boundary, as in FFmpeg's own frame buffers: the
// converter's vector code may store a few pixels past the width.
constexpr std::size_t kRowAlign = 64;

std::size_t rgba_stride(std::uint32_t width) {
    return (std::size_t{width} * 4 + kRowAlign - 1) / kRowAlign * kRowAlign;
}

void borrowed_bytes(void* /*opaque*/, std::uint8_t* /*data*/) {}

AppResult<std::unique_ptr<DecoderBackend>> open_backend() {
    auto software = SoftwareDecoder::open();
    if (!software) return std::unexpected(std::move(software.error()));
    return std::make_unique<SoftwareDecoder>(std::move(*software));
}

}  // namespace

// The last resort: it says nothing when it opens, and its failures are
// reported as they are.
const DecoderDriver kSoftwareDriver{
    .choice = DecoderChoice::Software,
    .env_value = "software",
    .open = &open_backend,
    .opened = {},
    .unavailable = {},
    .forced_failure = {},
    .decode_failed = {},
};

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

const DecoderDriver& SoftwareDecoder::driver() const { return kSoftwareDriver; }

AppResult<std::optional<DecodedPicture>> SoftwareDecoder::decode(std::span<const std::uint8_t> data) {
    ffmpeg::PacketPtr packet(av_packet_alloc());
    if (!packet) return std::unexpected(averr("av_packet_alloc", AVERROR(ENOMEM)));
    if (auto filled = fill_packet(packet.get(), data); !filled) return std::unexpected(std::move(filled.error()));
    const int rc = avcodec_send_packet(decoder_.get(), packet.get());
    if (rc < 0) return std::unexpected(AppError("send_packet: " + ffmpeg_error_text(rc)));

    ffmpeg::FramePtr picture(av_frame_alloc());
    if (!picture) return std::unexpected(averr("av_frame_alloc", AVERROR(ENOMEM)));
    std::optional<DecodedPicture> newest;
    // EAGAIN (wants more input) and every other failure just end this turn.
    while (avcodec_receive_frame(decoder_.get(), picture.get()) >= 0) {
        auto converted = convert(*picture);
        av_frame_unref(picture.get());
        if (!converted) return std::unexpected(std::move(converted.error()));
        newest.emplace(std::in_place_type<SoftwareFrame>, std::move(*converted));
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

}  // namespace kestrolan::desktop::session
