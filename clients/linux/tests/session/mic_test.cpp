/*
 * Tests the microphone uplink, from captured buffers to numbered Opus packets. MicData takes
 * samples through push or process, collects them until a 20 ms frame is full, and hands each frame
 * to an encoder callback. After a successful encode it reads the clock and passes sequence number,
 * stamp and packet to the sink; leftover samples stay pending for the next call. Most tests use a
 * real encoder through Uplink, while the failure test scripts the encoder to control its results.
 */
#include "session/mic.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fake_spa_buffer.h"
#include "testing/log_capture.h"
#include "testing/tone.h"

namespace kestrolan::desktop::session {
namespace {

using testing::FakeSpaBuffer;

struct Sent {
    std::uint32_t seq;
    std::uint64_t stamp;
    std::vector<std::uint8_t> packet;
};

// A MicData with a real Opus encoder, a counting clock and a recording sink.
struct Uplink {
    // The callbacks given to data reach sent and now through this, so an Uplink must stay where it
    // was constructed. Declaring data last also means both exist before it and outlive it.
    std::vector<Sent> sent;
    std::uint64_t now = 1000;
    MicData data;

    explicit Uplink(std::uint32_t first_seq = 0)
        : data([this](std::uint32_t seq, std::uint64_t stamp,
                      std::vector<std::uint8_t> packet) { sent.push_back({seq, stamp, std::move(packet)}); },
               opus_frame_encoder(*make_mic_encoder()), [this] { return now++; }, first_seq) {}
};

TEST(MicEncoder, UsesVoipAt64kbits) {
    auto encoder = make_mic_encoder();
    // The encoder arrives in a result that may hold an error, so this must pass before it is
    // dereferenced below.
    ASSERT_TRUE(encoder) << encoder.error().message;
    opus_int32 value = 0;
    ASSERT_EQ(opus_encoder_ctl(encoder->get(), OPUS_GET_BITRATE(&value)), OPUS_OK);
    EXPECT_EQ(value, 64000);
    ASSERT_EQ(opus_encoder_ctl(encoder->get(), OPUS_GET_APPLICATION(&value)), OPUS_OK);
    EXPECT_EQ(value, OPUS_APPLICATION_VOIP);
}

TEST(MicData, CutsCaptureIntoTwentyMillisecondFrames) {
    // Sizes count interleaved stereo samples; a frame is 960 per channel, 1920 in all. With 2048
    // per buffer, the first push sends one packet and leaves 128, and the second makes 2176,
    // sending another and leaving 256.
    struct Case {
        const char* name;
        std::size_t buffer_samples;
        std::array<std::size_t, 2> packets_after;  // total after each of two buffers
        std::array<std::size_t, 2> pending_after;
    };
    const std::array cases = {Case{"1024 frames", 2048, {1, 2}, {128, 256}},
                              Case{"4096 frames", 8192, {4, 8}, {512, 1024}},
                              Case{"short buffers", 1000, {0, 1}, {1000, 80}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Uplink per case restarts the sequence at 0 and the clock at 1000.
        Uplink up;
        const auto tone = testing::make_tone(440, 0.3, c.buffer_samples / 2);
        for (std::size_t i = 0; i < 2; ++i) {
            up.data.push(tone);
            EXPECT_EQ(up.sent.size(), c.packets_after[i]);
            EXPECT_EQ(up.data.pending(), c.pending_after[i]);
        }
        for (std::size_t i = 0; i < up.sent.size(); ++i) {
            EXPECT_EQ(up.sent[i].seq, i);
            EXPECT_EQ(up.sent[i].stamp, 1000 + i);  // one clock reading per packet
            EXPECT_FALSE(up.sent[i].packet.empty());
            EXPECT_LE(up.sent[i].packet.size(), kMicPacketRoom);
        }
    }
}

TEST(MicData, PacketsDecodeBackToTheTone) {
    Uplink up;
    up.data.push(testing::make_tone(700, 0.4, 48000));  // 1 s: 50 packets
    ASSERT_EQ(up.sent.size(), 50U);

    int status = 0;
    opus::DecoderPtr decoder(opus_decoder_create(48000, 2, &status));
    ASSERT_EQ(status, OPUS_OK);
    std::vector<float> decoded;
    // 5760 samples per channel is 120 ms, the longest an Opus packet can hold; the factor two is
    // for the channels.
    std::vector<float> pcm(5760 * 2);
    for (const auto& s : up.sent) {
        const int n = opus_decode_float(decoder.get(), s.packet.data(), static_cast<opus_int32>(s.packet.size()),
                                        pcm.data(), 5760, 0);
        ASSERT_EQ(n, 960);
        decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + n * 2);
    }
    // The 9600 samples skipped are 100 ms of stereo, the first five packets.
    const auto mono = testing::first_channel(std::span(decoded).subspan(9600));  // past the encoder's start-up
    const auto scan = testing::dominant_frequency(mono);
    EXPECT_NEAR(scan.frequency_hz, 700, 5);
    EXPECT_GT(scan.power * 2, scan.total_power * 0.8);  // a sine's mean square is twice its tone power
}

TEST(MicData, FailedEncodeUsesNoSequenceNumber) {
    testing::LogCapture cap("debug");
    std::vector<std::string> order;
    std::vector<Sent> sent;
    int frame = 0;
    MicData data([&](std::uint32_t seq, std::uint64_t stamp,
                     std::vector<std::uint8_t> packet) { sent.push_back({seq, stamp, std::move(packet)}); },
                 [&](std::span<const float> in, std::span<std::uint8_t> out) -> int {
                     order.push_back("encode");
                     EXPECT_EQ(in.size(), kMicFrameSamples);
                     EXPECT_EQ(out.size(), kMicPacketRoom);
                     // The second of four frames fails; the later ones must still be encoded in
                     // the same push.
                     if (++frame == 2) return OPUS_INTERNAL_ERROR;
                     // The frame number in the first byte shows which frame a packet came from,
                     // whatever its sequence number.
                     out[0] = static_cast<std::uint8_t>(frame);
                     out[1] = 0xAB;
                     out[2] = 0xCD;
                     return 3;
                 },
                 [&] {
                     order.push_back("clock");
                     return std::uint64_t{77};
                 },
                 4294967294U);
    // Starting two below the 32-bit wrap, the three good frames get 4294967294, 4294967295 and 0.
    data.push(std::vector<float>(kMicFrameSamples * 4));

    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0].seq, 4294967294U);
    EXPECT_EQ(sent[1].seq, 4294967295U);  // after the failed frame, and wrapping next
    EXPECT_EQ(sent[2].seq, 0U);
    EXPECT_EQ(sent[1].packet, (std::vector<std::uint8_t>{3, 0xAB, 0xCD}));  // exactly the packet's length
    // The two encodes in a row are the failed frame and its successor: no clock reading is spent
    // on a failure.
    EXPECT_EQ(order, (std::vector<std::string>{"encode", "clock", "encode", "encode", "clock", "encode", "clock"}));
    EXPECT_EQ(cap.count(std::string("DEBUG kestrolan_client::audio: opus mic encode error=opus_encode_float: ") +
                        opus_strerror(OPUS_INTERNAL_ERROR)),
              1U);
}

TEST(MicData, CapturedSamplesOfABlock) {
    struct Case {
        std::uint32_t max_size;
        std::uint32_t chunk_size;
        std::size_t want;
    };
    // The smaller of the two byte sizes counts, at four bytes per float: 9000 is cut to 8192,
    // giving 2048. Leftover bytes are dropped, so 4003 gives 1000 and a 3-byte block gives none.
    for (const auto& c : {Case{8192, 8192, 2048}, Case{8192, 9000, 2048} /* chunk beyond the block */,
                          Case{8192, 4000, 1000}, Case{8192, 4003, 1000}, Case{3, 8, 0}, Case{8192, 0, 0}}) {
        EXPECT_EQ(captured_samples(c.max_size, c.chunk_size), c.want) << c.max_size << "/" << c.chunk_size;
    }
}

TEST(MicData, ProcessTakesTheBlockFromItsStart) {
    Uplink up;
    // The chunk claims 400 bytes more than the block holds, so 8192 bytes are read: 2048 samples,
    // one packet and 128 pending.
    FakeSpaBuffer buf({.max_bytes = 1024 * 8, .chunk_bytes = 1024 * 8 + 400});
    up.data.process(buf.get(), 0);
    EXPECT_EQ(up.data.pending(), 2048U - 1920U);
    EXPECT_EQ(up.sent.size(), 1U);

    // A block without data and a buffer without blocks are both skipped quietly, leaving the 128
    // pending samples alone.
    FakeSpaBuffer no_data({.max_bytes = 8192, .with_data = false, .chunk_bytes = 8192});
    up.data.process(no_data.get(), 0);
    spa_buffer no_blocks{};
    up.data.process(&no_blocks, 0);
    EXPECT_EQ(up.data.pending(), 128U);
}

TEST(MicData, MissingChunkFailsAndKeepsPending) {
    Uplink up;
    // 500 samples are less than a frame, so they stay pending and nothing is sent before the
    // failing call.
    up.data.push(std::vector<float>(500, 0.1F));
    FakeSpaBuffer buf({.max_bytes = 8192, .with_chunk = false});
    // Unlike missing data, a missing chunk throws, and it must do so before pending samples are
    // touched.
    EXPECT_THROW(up.data.process(buf.get(), 0), std::runtime_error);
    EXPECT_EQ(up.data.pending(), 500U);
    EXPECT_TRUE(up.sent.empty());
}

}  // namespace
}  // namespace kestrolan::desktop::session
