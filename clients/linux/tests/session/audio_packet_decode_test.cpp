/*
 * Checks how one Opus packet becomes interleaved stereo floats, with real libopus encoders and
 * decoders. Helpers build the input: 10 ms tone packets and one 20 ms packet of constant level. A
 * table then gives each case a fresh decoder, feeds it the packets that set up its state, and
 * decodes the packet under test. An empty packet stands for a lost one, and a result without a
 * value means the packet was dropped. Two more tests check the sound itself and the wording of
 * errors.
 */
#include "session/audio_packet_decode.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/opus_handles.h"
#include "testing/log_capture.h"
#include "testing/opus_tone.h"

namespace kestrolan::desktop::session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using session::decode_audio_packet;
using testing::OpusTone;

opus::DecoderPtr stereo_decoder() {
    int rc = OPUS_OK;
    opus::DecoderPtr decoder(opus_decoder_create(session::kOpusRate, session::kOpusChannels, &rc));
    EXPECT_EQ(rc, OPUS_OK);
    return decoder;
}

// All packets come from one OpusTone, in order. If it cannot be created the result is empty, so a
// caller must check the size before indexing.
std::vector<Bytes> tone_packets(std::size_t count) {
    auto tone = OpusTone::create(440.0);
    EXPECT_TRUE(tone) << tone.error();
    std::vector<Bytes> packets;
    for (std::size_t i = 0; tone && i < count; ++i) packets.push_back(tone->next_packet());
    return packets;
}

// A 20 ms packet: twice the tone's length, so the sample count is seen to
// come from the packet and not from a fixed figure.
Bytes long_packet() {
    int rc = OPUS_OK;
    std::unique_ptr<OpusEncoder, opus::Deleter<opus_encoder_destroy>> encoder(
        opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &rc));
    EXPECT_EQ(rc, OPUS_OK);
    // 960 frames at 48 kHz last 20 ms; with two interleaved channels that is 1920 floats.
    std::vector<float> pcm(960 * 2, 0.2f);
    Bytes packet(1500);
    const int n =
        opus_encode_float(encoder.get(), pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    EXPECT_GT(n, 0);
    // A negative n is an error code and would turn into a huge size if cast unchecked.
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return packet;
}

// Empty input gives 0 instead of a division by zero.
double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(AudioPacketDecode, EachPacketGivesItsSamplesOrNothing) {
    const auto tone = tone_packets(6);
    ASSERT_EQ(tone.size(), 6u);
    Bytes truncated = tone[5];
    truncated.resize(1);
    truncated[0] |= 0x03;  // a packet of several frames that lost its frame count

    struct Case {
        const char* name;
        std::vector<Bytes> before;  // decoded first, on the same decoder
        Bytes packet;
        std::size_t scratch_floats;
        std::optional<std::size_t> values;  // none: dropped with a log line
    };
    // The last column counts floats over both channels: 10 ms at 48 kHz is 480 frames, so 960
    // floats. A loss is filled in at the length of the packet before it, hence 1920 after
    // long_packet(). With no packet before it, a loss still succeeds but yields an empty result,
    // which differs from a dropped packet.
    const Case cases[] = {
        {"10 ms of tone", {}, tone[0], session::kOpusScratchFloats, 2 * 480},
        {"20 ms packet", {}, long_packet(), session::kOpusScratchFloats, 2 * 960},
        {"lost after 10 ms packets", {tone[0], tone[1]}, {}, session::kOpusScratchFloats, 2 * 480},
        {"lost after a 20 ms packet", {long_packet()}, {}, session::kOpusScratchFloats, 2 * 960},
        {"second loss in a row", {tone[0], {}}, {}, session::kOpusScratchFloats, 2 * 480},
        {"lost before any packet", {}, {}, session::kOpusScratchFloats, 0},
        {"tone after a loss", {tone[0], {}}, tone[1], session::kOpusScratchFloats, 2 * 480},
        {"garbage", {}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, session::kOpusScratchFloats, std::nullopt},
        {"frame count missing", {tone[0]}, truncated, session::kOpusScratchFloats, std::nullopt},
        {"20 ms into 10 ms of scratch", {}, long_packet(), 2 * 480, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = stereo_decoder();
        ASSERT_TRUE(decoder);
        std::vector<float> scratch(c.scratch_floats);
        // The decoder carries state from packet to packet, so these must run on the same decoder
        // and in order. Empty entries have to succeed too.
        for (const auto& earlier : c.before) ASSERT_TRUE(decode_audio_packet(decoder.get(), earlier, scratch));
        // Created after the set-up packets, so that only log lines from the packet under test are
        // counted.
        testing::LogCapture cap;
        const auto samples = decode_audio_packet(decoder.get(), c.packet, scratch);
        ASSERT_EQ(samples.has_value(), c.values.has_value());
        const auto failures = cap.matching("opus decode");
        if (!samples) {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_NE(failures[0].find("DEBUG"), std::string::npos) << failures[0];
            EXPECT_NE(failures[0].find("error=opus_decode_float: "), std::string::npos) << failures[0];
            continue;
        }
        EXPECT_EQ(samples->size(), *c.values);
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(std::ranges::all_of(*samples, [](float v) { return std::isfinite(v); }));
    }
}

TEST(AudioPacketDecode, ToneComesOutAsSoundAndBothChannelsAgree) {
    auto decoder = stereo_decoder();
    ASSERT_TRUE(decoder);
    std::vector<float> scratch(session::kOpusScratchFloats);
    std::optional<std::vector<float>> samples;
    // The codec's look-ahead makes the first packet mostly silence.
    for (const auto& packet : tone_packets(5)) samples = decode_audio_packet(decoder.get(), packet, scratch);
    ASSERT_TRUE(samples);
    // The tone has amplitude 0.25: a sine's RMS is about 0.18.
    EXPECT_GT(rms(*samples), 0.1);
    // Samples alternate between left and right, so each step of two compares one frame's channels.
    // The tolerance leaves room for lossy coding.
    for (std::size_t i = 0; i + 1 < samples->size(); i += 2) ASSERT_NEAR((*samples)[i], (*samples)[i + 1], 0.05) << i;
}

TEST(OpusErrorText, NamesTheCallAndMapsUnknownCodes) {
    // The error codes of libopus run from -1 to -7. Everything else here, including 0, which
    // opus_strerror itself calls success, must give the text for an unknown code.
    const std::pair<int, std::string> cases[] = {
        {OPUS_BAD_ARG, opus_strerror(OPUS_BAD_ARG)},
        {OPUS_INVALID_PACKET, opus_strerror(OPUS_INVALID_PACKET)},
        {OPUS_ALLOC_FAIL, opus_strerror(OPUS_ALLOC_FAIL)},
        {-8, opus_strerror(-8)},
        {-9, opus_strerror(-8)},
        {0, opus_strerror(-8)},
        {3, opus_strerror(-8)},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(session::opus_error_text("opus_decode_float", code), "opus_decode_float: " + text) << code;
    }
    // Without this difference the table could not tell a real mapping from one that gives the
    // unknown text for every code.
    EXPECT_NE(std::string(opus_strerror(-8)), opus_strerror(OPUS_BAD_ARG));
}

}  // namespace
}  // namespace kestrolan::desktop::session
