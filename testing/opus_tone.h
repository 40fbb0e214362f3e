// Real Opus packets of a steady sine tone, 48 kHz stereo, 10 ms each: what
// the test host sends as its audio.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

struct OpusEncoder;

namespace kestrolan::testing {

class OpusTone {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFrameSamples = 480;  // 10 ms

    static std::expected<OpusTone, std::string> create(double frequency_hz, double amplitude = 0.25);

    // The next 10 ms of the tone, encoded; silence instead when `sounding`
    // is false. The tone starts again from its zero phase after silence, so
    // each burst has a sharp, known onset.
    std::vector<std::uint8_t> next_packet(bool sounding = true);

private:
    struct Deleter {
        void operator()(OpusEncoder* encoder) const;
    };
    OpusTone(std::unique_ptr<OpusEncoder, Deleter> encoder, double frequency_hz, double amplitude)
        : encoder_(std::move(encoder)), frequency_hz_(frequency_hz), amplitude_(amplitude) {}

    std::unique_ptr<OpusEncoder, Deleter> encoder_;
    double frequency_hz_;
    double amplitude_;
    std::uint64_t sample_ = 0;
};

}  // namespace kestrolan::testing
