/*
 * Tests a growable sample queue and the playback buffer that draws on it. SampleRing is compared
 * with a plain deque and checked for stable capacity, jitter_levels is checked against a table,
 * and JitterBuffer is driven by alternating append and render calls. The state those calls share
 * is the queue plus a playing flag: render gives silence until the queue reaches the target, then
 * plays until the queue runs empty. Levels follow the size of the span passed to render, so each
 * test's buffer size fixes its expected numbers.
 */
#include "session/jitter_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

namespace kestrolan::desktop::session {
namespace {

// Samples numbered from `first`, so a test can tell which ones came out.
std::vector<float> numbered(std::size_t count, std::size_t first = 0) {
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), static_cast<float>(first));
    return v;
}

TEST(SampleRing, KeepsOrderAcrossWrapsAndGrowth) {
    SampleRing ring;
    std::deque<float> model;
    std::mt19937 rng(7);
    float next = 0;
    for (int round = 0; round < 2000; ++round) {
        // Adds average about 350 samples and pops ask for about 400, so the ring often runs empty
        // and short pops are covered too.
        const std::size_t add = rng() % 700;
        std::vector<float> chunk(add);
        for (auto& s : chunk) s = next++;
        ring.append(chunk);
        model.insert(model.end(), chunk.begin(), chunk.end());

        std::vector<float> out(rng() % 800);
        const std::size_t got = ring.pop_into(out);
        ASSERT_EQ(got, std::min(out.size(), model.size()));
        for (std::size_t i = 0; i < got; ++i) {
            ASSERT_EQ(out[i], model.front()) << "round " << round;
            model.pop_front();
        }
        if (round % 37 == 0) {
            const std::size_t drop = rng() % 300;
            // The ring gets the unclamped count and must stop at empty by itself; the deque needs
            // the clamp because erasing past its end is undefined.
            ring.drop_front(drop);
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(drop, model.size())));
        }
        ASSERT_EQ(ring.size(), model.size());
    }
}

TEST(SampleRing, SteadyTrafficReusesItsStorage) {
    SampleRing ring;
    std::vector<float> packet(1920, 0.5F);
    std::vector<float> period(2048);
    // Each round queues 3840 samples and asks for 4096, so the ring ends empty and its peak is
    // 3840.
    for (int i = 0; i < 50; ++i) {
        ring.append(packet);
        ring.append(packet);
        ring.pop_into(period);
        ring.pop_into(period);
    }
    const std::size_t warmed = ring.capacity();
    // With the extra 256, a round takes in 4096 and pops 4096. The peak becomes 4096, slightly
    // above the warm-up's, and must still fit the storage already held.
    for (int i = 0; i < 5000; ++i) {
        ring.append(packet);
        ring.append(packet);
        ring.pop_into(period);
        ring.pop_into(period);
        ring.append(std::span(packet).first(256));  // keep the fill level from drifting down
        if (ring.size() > 8192) ring.drop_front(ring.size() - 8192);
    }
    EXPECT_EQ(ring.capacity(), warmed);
}

// Input counts stereo frames, while the expected levels count single samples.
struct LevelsCase {
    std::size_t frames;
    JitterLevels want;
};

class JitterLevelsTest : public testing::TestWithParam<LevelsCase> {};

TEST_P(JitterLevelsTest, FollowBufferSize) {
    const auto& c = GetParam();
    const JitterLevels got = jitter_levels(c.frames);
    EXPECT_EQ(got.need, c.want.need);
    EXPECT_EQ(got.target, c.want.target);
    EXPECT_EQ(got.limit, c.want.limit);
}

// Need is two samples per frame, target is three times need held within 1440 to 19200, and limit
// is target plus need. For 128 frames: need 256, target 768 raised to 1440, limit 1696.
INSTANTIATE_TEST_SUITE_P(Table, JitterLevelsTest,
                         testing::Values(LevelsCase{1024, {2048, 6144, 8192}},
                                         LevelsCase{128, {256, 1440, 1696}},       // target raised to 15 ms
                                         LevelsCase{8192, {16384, 19200, 35584}},  // target capped at 200 ms
                                         LevelsCase{240, {480, 1440, 1920}},       // the 5 ms quantum
                                         LevelsCase{0, {0, 1440, 1440}}));

TEST(JitterBuffer, PrebuffersUntilTargetThenPlaysInOrder) {
    JitterBuffer buffer;
    std::vector<float> out(2048, 9.0F);  // 1024 frames: target 6144

    buffer.append(numbered(6000));
    // The result is in bytes: 2048 floats of four bytes, reported even when the output is all
    // silence. The 9.0 fill shows that the zeros were really written.
    EXPECT_EQ(buffer.render(out), 8192U);
    EXPECT_EQ(out, std::vector<float>(2048, 0.0F));
    EXPECT_EQ(buffer.size(), 6000U);
    EXPECT_FALSE(buffer.playing());

    // This brings the queue to exactly 6144; reaching the target is enough to start.
    buffer.append(numbered(144, 6000));
    buffer.render(out);
    EXPECT_TRUE(buffer.playing());
    EXPECT_EQ(out, numbered(2048));
    EXPECT_EQ(buffer.size(), 6144U - 2048U);

    // Only 4096 samples are queued now, below the target, which no longer matters once playing.
    buffer.render(out);
    EXPECT_EQ(out, numbered(2048, 2048));
}

TEST(JitterBuffer, UnderrunPadsWithSilenceAndPrebuffersAgain) {
    JitterBuffer buffer;
    std::vector<float> out(2048);
    buffer.append(numbered(6144 + 1000));
    for (int i = 0; i < 3; ++i) buffer.render(out);
    ASSERT_EQ(buffer.size(), 1000U);
    ASSERT_TRUE(buffer.playing());

    buffer.render(out);
    const std::vector<float> expected_head = numbered(1000, 6144);
    EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 1000, out.end(), [](float s) { return s == 0.0F; }));
    EXPECT_FALSE(buffer.playing());

    // Back to prebuffering: a little new audio is held, not trickled out.
    buffer.append(numbered(2048));
    // 2048 samples would fill this buffer, but restarting takes the full target of 6144.
    buffer.render(out);
    EXPECT_EQ(out, std::vector<float>(2048, 0.0F));
    EXPECT_EQ(buffer.size(), 2048U);
}

TEST(JitterBuffer, ConsumingExactlyTheLastSampleStopsPlaying) {
    JitterBuffer buffer;
    std::vector<float> out(2048);
    buffer.append(numbered(6144));
    buffer.render(out);
    buffer.render(out);
    EXPECT_TRUE(buffer.playing());
    // The last 2048 samples fill the output without padding, yet an emptied queue still ends
    // playing.
    buffer.render(out);
    EXPECT_EQ(out, numbered(2048, 4096));
    EXPECT_EQ(buffer.size(), 0U);
    EXPECT_FALSE(buffer.playing());
}

TEST(JitterBuffer, OverlongQueueLosesItsOldestSamples) {
    JitterBuffer buffer;
    std::vector<float> out(2048);
    buffer.append(numbered(20000));
    buffer.render(out);  // limit 8192: 11808 dropped, then 2048 played
    EXPECT_EQ(out, numbered(2048, 11808));
    EXPECT_EQ(buffer.size(), 8192U - 2048U);
}

TEST(JitterBuffer, NoDataAreaOnlyTrimsTheQueue) {
    JitterBuffer buffer;
    buffer.append(numbered(20000));
    // An empty span counts as zero frames, where target and limit are both 1440, so 18560 old
    // samples go.
    EXPECT_EQ(buffer.render({}), 0U);
    EXPECT_EQ(buffer.size(), 1440U);

    // What is left is the newest 1440, in order.
    std::vector<float> out(2880);  // 1440 frames: need 2880 > queue, all of it plays
    buffer.render(out);
    const std::vector<float> expected = numbered(1440, 20000 - 1440);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
}

}  // namespace
}  // namespace kestrolan::desktop::session
