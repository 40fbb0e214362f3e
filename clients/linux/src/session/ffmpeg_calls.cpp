/*
 * Wraps the libavcodec calls that the decoder back ends share, so that a failure comes back as an
 * AppError naming the call.
 */
#include "session/ffmpeg_calls.h"

#include <climits>
#include <cstring>
#include <format>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace kestrolan::desktop::session {

std::string ffmpeg_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

AppError averr(std::string_view call, int code) {
    return AppError(std::format("{}: {}", call, ffmpeg_error_text(code)));
}

// av_new_packet takes an int; anything near that is no frame of ours.
AppResult<void> fill_packet(AVPacket* packet, std::span<const std::uint8_t> data) {
    // The headroom is for the padding av_new_packet adds behind the data; the check also keeps the
    // cast to int below from overflowing.
    if (data.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return std::unexpected(averr("av_new_packet", AVERROR(EINVAL)));
    }
    const int rc = av_new_packet(packet, static_cast<int>(data.size()));
    if (rc < 0) return std::unexpected(averr("av_new_packet", rc));
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!data.empty()) std::memcpy(packet->data, data.data(), data.size());
    return {};
}

}  // namespace kestrolan::desktop::session
