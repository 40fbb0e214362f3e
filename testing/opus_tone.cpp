/*
 * Encodes a stereo sine tone with libopus, one packet per call. create() makes the encoder and
 * moves it into the object; next_packet() then fills a frame from a running sample counter, which
 * keeps the wave continuous between sounding packets. The encoder carries state from frame to
 * frame too, so packets should be sent in the order they were made.
 */
#include "testing/opus_tone.h"

#include <opus/opus.h>

#include <cmath>
#include <numbers>

namespace kestrolan::testing {

void OpusTone::Deleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

std::expected<OpusTone, std::string> OpusTone::create(double frequency_hz, double amplitude) {
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, Deleter> encoder(
        opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
    if (!encoder || error != OPUS_OK)
        return std::unexpected(std::string("opus_encoder_create: ") + opus_strerror(error));
    return OpusTone(std::move(encoder), frequency_hz, amplitude);
}

std::vector<std::uint8_t> OpusTone::next_packet(bool sounding) {
    float pcm[kFrameSamples * kChannels];
    if (!sounding) sample_ = 0;
    for (int i = 0; i < kFrameSamples; ++i, ++sample_) {
        const double t = static_cast<double>(sample_) / kSampleRate;
        const auto v =
            sounding ? static_cast<float>(amplitude_ * std::sin(2 * std::numbers::pi * frequency_hz_ * t)) : 0.0F;
        // Opus takes interleaved channels, so both slots of the pair get the same sample.
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    std::vector<std::uint8_t> packet(1276);
    const int n =
        opus_encode_float(encoder_.get(), pcm, kFrameSamples, packet.data(), static_cast<opus_int32>(packet.size()));
    // A negative count is an Opus error and becomes an empty packet instead of a huge size.
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return packet;
}

}  // namespace kestrolan::testing
