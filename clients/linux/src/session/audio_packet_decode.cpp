#include "session/audio_packet_decode.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "log/log.h"

namespace kestrolan::desktop::session {
namespace {

constexpr std::string_view kTarget = "kestrolan_client::session";

}  // namespace

std::string opus_error_text(std::string_view function, int code) {
    // libopus names -1 to -7; everything else is its "unknown error" (-8).
    const int known = (code >= -7 && code <= -1) ? code : -8;
    return std::string(function) + ": " + opus_strerror(known);
}

std::optional<std::vector<float>> decode_audio_packet(OpusDecoder* decoder, std::span<const std::uint8_t> packet,
                                                      std::span<float> scratch) {
    // libopus writes up to frame_size samples per channel without being told
    // the buffer's length, so the bound comes from the buffer itself.
    int frame_size =
        static_cast<int>(std::min<std::size_t>(scratch.size() / kOpusChannels, std::size_t{kOpusMaxSamples}));
    const bool lost = packet.empty();
    if (lost) {
        // libopus conceals as much as it is asked for, and a 10 ms gap filled
        // with 120 ms would push real sound out of the jitter buffer: the
        // gap is taken to be one packet as long as the last. Before the
        // first packet there is no sound to carry on.
        opus_int32 last = 0;
        if (opus_decoder_ctl(decoder, OPUS_GET_LAST_PACKET_DURATION(&last)) != OPUS_OK || last <= 0)
            return std::vector<float>{};
        frame_size = std::min(frame_size, static_cast<int>(last));
    }
    const auto length = static_cast<opus_int32>(
        std::min<std::size_t>(packet.size(), static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())));
    const int n =
        opus_decode_float(decoder, lost ? nullptr : packet.data(), lost ? 0 : length, scratch.data(), frame_size, 0);
    if (n < 0) {
        log::debug(kTarget, "opus decode", {{"error", opus_error_text("opus_decode_float", n)}});
        return std::nullopt;
    }
    return std::vector<float>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(kOpusChannels) * n);
}

}  // namespace kestrolan::desktop::session
