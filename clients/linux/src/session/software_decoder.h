// FFmpeg's software HEVC decoder with RGBA output: the back end every
// machine has, and where the session lands when the GPU path fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/app_error.h"
#include "session/decoder_backend.h"
#include "session/ffmpeg_handles.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace kestrolan::desktop::session {

// The software HEVC codec context, opened with the options the session's
// decoder uses (low delay, slice threads, FFmpeg's thread count). Also how a
// measurement drives bare libavcodec exactly as the session does.
AppResult<ffmpeg::CodecContextPtr> open_software_codec();

class SoftwareDecoder final : public DecoderBackend {
public:
    static AppResult<SoftwareDecoder> open();

    AppResult<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> data) override;
    const DecoderDriver& driver() const override;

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

extern const DecoderDriver kSoftwareDriver;

}  // namespace kestrolan::desktop::session
