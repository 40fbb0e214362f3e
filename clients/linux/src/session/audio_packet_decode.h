// One of the host's Opus packets turned into PCM for the player: the step
// the session pump takes for every audio packet, kept free of threads and
// devices so that tests and the fuzzer can hand it bytes directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OpusDecoder;

namespace kestrolan::desktop::session {

inline constexpr int kOpusRate = 48000;
inline constexpr int kOpusChannels = 2;
// 120 ms at 48 kHz, the longest an Opus packet can last.
inline constexpr int kOpusMaxSamples = 5760;
// Scratch space for the longest packet, every channel interleaved.
inline constexpr std::size_t kOpusScratchFloats = std::size_t{kOpusMaxSamples} * kOpusChannels;

// "<function>: <libopus text>"; codes libopus does not define read as its
// unknown-error code.
std::string opus_error_text(std::string_view function, int code);

// Decodes `packet` with the stereo `decoder` into `scratch` and returns the
// interleaved samples (what the player takes), two per sample period. An
// empty packet stands for a lost one and yields libopus's concealment of a
// gap as long as the last packet (no samples before the first packet). A
// packet libopus refuses is logged at debug level ("opus decode") and
// yields nothing. `scratch` holds kOpusScratchFloats values; a shorter one
// limits how many samples a packet may produce.
std::optional<std::vector<float>> decode_audio_packet(OpusDecoder* decoder, std::span<const std::uint8_t> packet,
                                                      std::span<float> scratch);

}  // namespace kestrolan::desktop::session
