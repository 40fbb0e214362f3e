/*
 * Checks the parts of the playback and capture loops that work without a PipeWire daemon. Most of
 * it drives PlayerData::process by hand: the test queues samples, passes a fake SPA buffer, then
 * looks at the data area, the chunk fields and what is left in the jitter buffer. Each call moves
 * queued samples into the jitter buffer, picks a write size, and writes either sound or silence of
 * that size. The other tests cover the exception guard around callbacks, the log and error texts,
 * the names of stream states, and the format offered to PipeWire.
 */
#include "session/audio_player.h"

#include <gtest/gtest.h>
#include <spa/param/audio/format-utils.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "session/mic.h"
#include "testing/fake_spa_buffer.h"
#include "testing/log_capture.h"

namespace kestrolan::desktop::session {
namespace {

using testing::FakeSpaBuffer;

// Each value gives the sample's position, so a lost, repeated or reordered sample shows up. Whole
// numbers of this size are exact in a float, which makes equality checks valid.
std::vector<float> numbered(std::size_t count, std::size_t first = 0) {
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), static_cast<float>(first));
    return v;
}

// A PlayerData whose sample queue the test feeds.
struct Player {
    // Must stay declared before data: members are initialised in this order, and data takes over
    // the receiving end of this queue.
    Channel<SampleBuffer> queue = make_bounded<SampleBuffer>(kSampleQueueCapacity);
    PlayerData data{std::move(queue.receiver)};
};

TEST(PlayerData, WithoutARequestDrainsTheQueueAndFillsTheWholeDataArea) {
    Player p;
    // 6144 samples in three buffers: exactly the target of a 1024-frame buffer.
    for (std::size_t first : {0U, 2000U, 4000U}) {
        ASSERT_TRUE(p.queue.sender.try_send(numbered(first == 4000 ? 2144 : 2000, first)));
    }
    // A frame is two 4-byte floats, so 8192 bytes hold 1024 frames or 2048 samples. The target is
    // three times that, 6144 samples, and one sample fewer would give silence.
    FakeSpaBuffer buf({.max_bytes = 8192});
    p.data.process(buf.get(), 0);

    EXPECT_EQ(std::vector<float>(buf.area.begin(), buf.area.begin() + 2048), numbered(2048));
    EXPECT_EQ(buf.area[2048], FakeSpaBuffer::kUntouched);  // nothing past the data area
    EXPECT_EQ(buf.chunk.offset, 0U);
    EXPECT_EQ(buf.chunk.stride, 8);
    EXPECT_EQ(buf.chunk.size, 8192U);
    EXPECT_EQ(p.data.jitter().size(), 6144U - 2048U);
}

TEST(PlayerData, PrebufferingWritesSilenceOfTheFullSize) {
    Player p;
    ASSERT_TRUE(p.queue.sender.try_send(numbered(100)));
    FakeSpaBuffer buf({.max_bytes = 1000});  // 125 frames, no request: the whole area
    p.data.process(buf.get(), 0);
    EXPECT_TRUE(std::all_of(buf.area.begin(), buf.area.begin() + 250, [](float s) { return s == 0.0F; }));
    EXPECT_EQ(buf.chunk.size, 1000U);
    // The 100 samples are held back, not played with padding: 125 frames would need 250.
    EXPECT_EQ(p.data.jitter().size(), 100U);
}

// The write is the smallest number of whole periods that covers a 480-frame packet, capped by the
// data area. For a period of 200 frames, two make 400, which is too few, so three are written: 600
// frames. That needs 3 × 1200 = 3600 queued samples, and with only 3072 there the player writes
// silence.
TEST(PlayerData, WritesWholePeriodsCoveringAPacketCappedByTheArea) {
    struct Case {
        const char* name;
        std::uint64_t requested;
        std::size_t written_frames;
        bool plays;  // 3072 samples queued reach the target of the size written
    };
    // 1024 frames of data area; 3072 samples queued, the target of a
    // 512-frame write (3 × 1024).
    const std::array cases = {
        Case{"a default graph's period, four of them", 128, 512, true},
        Case{"a short period, twice", 256, 512, true},
        Case{"one period is one packet", 480, 480, true},
        Case{"a period that does not divide a packet", 200, 600, false},
        Case{"one period longer than a packet", 700, 700, false},
        Case{"more than the area", 5000, 1024, false},
        Case{"no suggestion", 0, 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frames_per_callback(c.requested, 1024), c.written_frames);
        Player p;
        // Numbering starts at 1 so that the first sample played cannot be mistaken for silence.
        ASSERT_TRUE(p.queue.sender.try_send(numbered(3072, 1)));
        FakeSpaBuffer buf({.max_bytes = 8192});
        p.data.process(buf.get(), c.requested);

        EXPECT_EQ(buf.chunk.size, c.written_frames * 8);
        EXPECT_EQ(buf.area[c.written_frames * 2], FakeSpaBuffer::kUntouched);
        EXPECT_EQ(buf.area[0], c.plays ? 1.0F : 0.0F);
        // With 512 frames written, index 1023 holds the value 1024: the block is filled to its end
        // without a gap.
        EXPECT_EQ(buf.area[c.written_frames * 2 - 1], c.plays ? static_cast<float>(c.written_frames * 2) : 0.0F);
        // Silence takes nothing from the jitter buffer, while 512 frames of sound leave 3072 -
        // 1024 = 2048 samples.
        EXPECT_EQ(p.data.jitter().size(), c.plays ? 3072U - c.written_frames * 2 : 3072U);
    }
}

TEST(PlayerData, BlockWithoutUsableDataAreaWritesNothing) {
    struct Case {
        const char* name;
        FakeSpaBuffer::Shape shape;
    };
    // Both shapes come to zero frames: one has no memory to write to, and the other's 7 bytes fall
    // short of an 8-byte frame.
    const std::array cases = {Case{"no data pointer", {.max_bytes = 8192, .with_data = false}},
                              Case{"smaller than one frame", {.max_bytes = 7}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Player p;
        ASSERT_TRUE(p.queue.sender.try_send(numbered(5000)));
        FakeSpaBuffer buf(c.shape);
        p.data.process(buf.get(), 0);
        EXPECT_EQ(buf.chunk.size, 0U);
        EXPECT_EQ(buf.chunk.stride, 8);
        // The queue is drained and the backlog trimmed even though nothing can be written, so a
        // run of unusable buffers does not let the delay grow.
        EXPECT_EQ(p.data.jitter().size(), 1440U);  // need 0: limit 1440
        EXPECT_EQ(buf.area[0], FakeSpaBuffer::kUntouched);
    }
}

// Neither a buffer with zero blocks nor a null one offers a place to write. The queued samples
// must still reach the jitter buffer and stay there for a later cycle.
TEST(PlayerData, BufferWithoutBlocksKeepsTheDrainedSamples) {
    Player p;
    ASSERT_TRUE(p.queue.sender.try_send(numbered(300)));
    spa_buffer empty{};
    p.data.process(&empty, 0);
    p.data.process(nullptr, 0);
    EXPECT_EQ(p.data.jitter().size(), 300U);
}

TEST(PlayerData, MissingChunkFailsBeforeConsumingSamples) {
    Player p;
    ASSERT_TRUE(p.queue.sender.try_send(numbered(7000)));
    FakeSpaBuffer buf({.max_bytes = 8192, .with_chunk = false});
    EXPECT_THROW(p.data.process(buf.get(), 512), std::runtime_error);
    // 7000 samples are well above the 3072 that a 512-frame write needs, so a normal cycle would
    // have played some. The full count shows that the exception comes before any sample is taken
    // or trimmed.
    EXPECT_EQ(p.data.jitter().size(), 7000U);
    EXPECT_EQ(buf.area[0], FakeSpaBuffer::kUntouched);
}

TEST(CallbackGuard, CatchesAndLogsOneErrorLine) {
    testing::LogCapture cap;
    bool ran = false;
    run_guarded("kestrolan_client::audio", "panic in pipewire playback callback", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(cap.lines().size(), 0U);

    run_guarded("kestrolan_client::audio", "panic in pipewire playback callback",
                [] { throw std::runtime_error("bad block"); });
    // An int does not derive from std::exception, so the guard has to catch every type, not just
    // the standard ones.
    run_guarded("kestrolan_client::audio", "panic in pipewire mic callback", [] { throw 42; });
    ASSERT_EQ(cap.lines().size(), 2U);
    EXPECT_EQ(cap.count("ERROR kestrolan_client::audio: panic in pipewire playback callback"), 1U);
    EXPECT_EQ(cap.count("ERROR kestrolan_client::audio: panic in pipewire mic callback"), 1U);
}

TEST(StreamLoopTexts, EachLoopKeepsItsOwnWording) {
    struct Case {
        const char* loop;
        const StreamLoopSpec& spec;
        // In the same order as the array made below; the two are compared by index, so a new text
        // must go at the same place in both.
        std::array<const char*, 10> texts;
    };
    const Case cases[] = {
        {"playback",
         playback_loop_spec(),
         {"pw MainLoop", "pw Context", "pw connect (is PipeWire running in this session?)", "pw Stream",
          "serialize format pod", "pod from bytes", "pw stream connect", "pipewire playback stream state",
          "panic in pipewire playback callback", "pipewire playback loop exited"}},
        {"capture",
         capture_loop_spec(),
         {"pw mic MainLoop", "pw mic Context", "pw mic connect (is PipeWire running in this session?)", "pw mic Stream",
          "serialize mic format pod", "mic pod from bytes", "pw mic stream connect",
          "pipewire mic capture stream state", "panic in pipewire mic callback", "pipewire mic capture loop exited"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loop);
        const StreamLoopTexts t = stream_loop_texts(c.spec);
        const std::array<std::string, 10> made = {
            t.main_loop_failed, t.context_failed,        t.connect_failed, t.stream_failed, t.serialize_failed,
            t.pod_failed,       t.stream_connect_failed, t.state_changed,  t.panicked,      t.exited};
        for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i], c.texts[i]);
    }
}

// The message is used for the error state alone and ignored for the others. A null message must
// give empty brackets, since building a string from a null pointer is undefined.
TEST(StreamState, DebugForms) {
    EXPECT_EQ(stream_state_debug(PW_STREAM_STATE_UNCONNECTED, nullptr), "Unconnected");
    EXPECT_EQ(stream_state_debug(PW_STREAM_STATE_CONNECTING, nullptr), "Connecting");
    EXPECT_EQ(stream_state_debug(PW_STREAM_STATE_PAUSED, nullptr), "Paused");
    EXPECT_EQ(stream_state_debug(PW_STREAM_STATE_STREAMING, "ignored"), "Streaming");
    EXPECT_EQ(stream_state_debug(PW_STREAM_STATE_ERROR, "no node"), "Error(no node)");
    EXPECT_EQ(stream_state_debug(PW_STREAM_STATE_ERROR, nullptr), "Error()");
}

TEST(FormatPod, IsAnUnpositionedStereoFloatEnumFormat) {
    std::array<std::uint8_t, 1024> storage{};
    auto pod = build_format_pod(storage, "serialize format pod", "pod from bytes");
    ASSERT_TRUE(pod) << pod.error().chain();
    const auto* param = reinterpret_cast<const spa_pod*>(pod->data());
    ASSERT_TRUE(spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format));
    // EnumFormat marks the pod as a format on offer for negotiation, as opposed to one already
    // settled.
    EXPECT_EQ(reinterpret_cast<const spa_pod_object*>(param)->body.id, SPA_PARAM_EnumFormat);

    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    ASSERT_GE(spa_format_parse(param, &media_type, &media_subtype), 0);
    EXPECT_EQ(media_type, SPA_MEDIA_TYPE_audio);
    EXPECT_EQ(media_subtype, SPA_MEDIA_SUBTYPE_raw);
    spa_audio_info_raw info{};
    ASSERT_GE(spa_format_audio_raw_parse(param, &info), 0);
    EXPECT_EQ(info.format, SPA_AUDIO_FORMAT_F32_LE);
    EXPECT_EQ(info.rate, 48000U);
    EXPECT_EQ(info.channels, 2U);
    // The SPA parser sets this flag itself when the pod has no channel positions, so the next
    // check looks for the property directly.
    EXPECT_EQ(info.flags & SPA_AUDIO_FLAG_UNPOSITIONED, SPA_AUDIO_FLAG_UNPOSITIONED);
    EXPECT_EQ(spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_position), nullptr);
}

TEST(FormatPod, TooLittleRoomIsASerialiseError) {
    // The object header alone takes 16 bytes. The 8 that remain cannot hold even one property, so
    // the builder runs out of room.
    std::array<std::uint8_t, 24> storage{};
    auto pod = build_format_pod(storage, "serialize format pod", "pod from bytes");
    ASSERT_FALSE(pod);
    // The message is the first of the two texts passed in: the failure belongs to writing the pod,
    // not to reading it back from bytes.
    EXPECT_EQ(pod.error().message, "serialize format pod");
}

}  // namespace
}  // namespace kestrolan::desktop::session
