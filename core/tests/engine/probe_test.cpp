/*
 * Pins the arithmetic behind loss reports and the speed-test probe to figures worked out by hand.
 * loss_ppm is checked as a plain function, and LossReporter as the thing that gives such a figure
 * for counter differences at a paced interval. ProbeState runs through a cycle: restart arms it,
 * the first record_turn stores the start counters, later turns move the live ones, and apply_reply
 * freezes them so that outcome can give rates and percentages. Time and counters are passed in as
 * values, so nothing here sleeps or needs a network.
 */
#include "engine/probe.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrolan::engine {
namespace {

// The figure is recovered * 1,000,000 / (recovered + datagrams), rounded down, plus 50,000 when a
// frame was evicted, and capped at 1,000,000. So 10 and 990 give 10,000, or 60,000 with an
// eviction. With both counts zero the ratio is 0 rather than a division by zero.
TEST(LossPpmTest, Table) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t recovered, datagrams;
        bool evicted;
        std::uint32_t ppm;
    };
    // In the last row recovered * 1,000,000 would pass the u64 maximum and stops there: kMax /
    // (kMax / 1000) is 1000, and the eviction adds 50,000.
    const Case cases[] = {
        {0, 0, false, 0},
        {0, 0, true, 50'000},
        {10, 990, false, 10'000},
        {10, 990, true, 60'000},
        {1000, 0, true, 1'000'000},
        {1000, 0, false, 1'000'000},
        {1, 2, false, 333'333},
        {0, 5000, false, 0},
        // Saturation keeps absurd counts from wrapping: the numerator stops
        // at the u64 maximum, so the ratio only shrinks.
        {kMax, kMax, false, 1},
        {kMax / 1000, 0, true, 51'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.recovered << "/" << c.datagrams << " evicted=" << c.evicted);
        EXPECT_EQ(loss_ppm(c.recovered, c.datagrams, c.evicted), c.ppm);
    }
}

TEST(LossReporterTest, ReportsEvery750msAgainstMovingBaselines) {
    using namespace std::chrono_literals;
    // The start lies 100 s past the clock's epoch, so a reporter that measured from zero instead
    // of from t0 would already report at the 749 ms turn.
    const auto t0 = LossReporter::Clock::time_point{} + 100s;
    LossReporter reporter(t0);
    EXPECT_EQ(reporter.on_turn(t0 + 749ms, {.datagrams_received = 990, .shards_recovered = 10}), std::nullopt);
    // First report: against zero baselines, over everything so far.
    EXPECT_EQ(reporter.on_turn(t0 + 750ms, {.datagrams_received = 990, .shards_recovered = 10}), 10'000u);
    // A turn inside the interval must leave the baselines alone. Had this one moved them, the
    // eviction would already be used up and the report at 1500 ms would lack its 50,000.
    EXPECT_EQ(reporter.on_turn(t0 + 1000ms, {.frames_evicted = 1, .datagrams_received = 5000}), std::nullopt);
    // Next interval: 1000 datagrams more, nothing recovered, one eviction.
    EXPECT_EQ(reporter.on_turn(t0 + 1500ms, {.frames_evicted = 1, .datagrams_received = 1990, .shards_recovered = 10}),
              50'000u);
    // A due report is made even when no counter moved: it is 0, not nullopt. The eviction was
    // counted at 1500 ms and must not count again.
    EXPECT_EQ(reporter.on_turn(t0 + 2250ms, {.frames_evicted = 1, .datagrams_received = 1990, .shards_recovered = 10}),
              0u);
}

// With 190,000 packets and 250,000,000 bytes delivered, this reply gives a loss of 10,000 /
// 200,000 = 5 % and a goodput of 250,000,000 * 8 / 2000 ms = 1,000,000 kbps. Packets the host
// dropped are measured against sent plus dropped: 10,000 / 210,000, about 4.76 %.
ProbeReply full_reply() {
    return {.host_goodput_bytes = 260'000'000,
            .aux = 9,
            .duration_ms = 2000,
            .wire_packets_sent = 200'000,
            .send_dropped = 10'000};
}

TEST(ProbeStateTest, RunningProbeRecordsStartOnceAndLiveCounts) {
    ProbeState s;
    EXPECT_FALSE(s.record_turn(5, 500)) << "idle: nothing recorded";
    s.restart();
    auto out = s.outcome();
    EXPECT_EQ(out.delivered_packets, 0u);
    EXPECT_EQ(out.goodput_kbps, 0u);
    EXPECT_EQ(out.loss_pct, 0.0f);
    EXPECT_FALSE(out.done);

    // The first turn after restart only sets the start. Delivered figures are the latest counters
    // minus that start, so the next turn gives 190,100 - 100 = 190,000 packets.
    EXPECT_TRUE(s.record_turn(100, 10'000));
    EXPECT_TRUE(s.record_turn(190'100, 250'010'000));
    out = s.outcome();
    EXPECT_EQ(out.delivered_packets, 190'000u);
    EXPECT_EQ(out.delivered_bytes, 250'000'000u);
    EXPECT_EQ(out.goodput_kbps, 0u) << "no duration before the reply";
    EXPECT_EQ(out.loss_pct, 0.0f);
}

TEST(ProbeStateTest, ReplyFreezesCountsAndGivesFigures) {
    ProbeState s;
    s.restart();
    s.record_turn(100, 10'000);
    s.record_turn(190'100, 250'010'000);
    s.apply_reply(full_reply());
    EXPECT_FALSE(s.record_turn(999'999, 999'999'999)) << "done: no more recording";
    const auto out = s.outcome();
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.delivered_packets, 190'000u);
    EXPECT_EQ(out.delivered_bytes, 250'000'000u);
    EXPECT_EQ(out.goodput_kbps, 1'000'000u);
    EXPECT_FLOAT_EQ(out.loss_pct, 5.0f);
    EXPECT_FLOAT_EQ(out.send_drop_pct, static_cast<float>(10'000.0 / 210'000.0 * 100.0));
    EXPECT_EQ(out.host_goodput_bytes, 260'000'000u);
    EXPECT_EQ(out.aux, 9u);
    EXPECT_EQ(out.duration_ms, 2000u);
    EXPECT_EQ(out.wire_packets_sent, 200'000u);
    EXPECT_EQ(out.send_dropped, 10'000u);
}

TEST(ProbeStateTest, ReplyEdgeCases) {
    {
        SCOPED_TRACE("reply without the optional counts");
        ProbeState s;
        s.restart();
        s.record_turn(0, 0);
        s.record_turn(10, 1000);
        // Without a sent count both percentages must be 0 instead of dividing by zero. Goodput
        // still works: 1000 bytes * 8 / 1000 ms = 8 kbps.
        s.apply_reply({.host_goodput_bytes = 1, .aux = 0, .duration_ms = 1000});
        const auto out = s.outcome();
        EXPECT_EQ(out.loss_pct, 0.0f);
        EXPECT_EQ(out.send_drop_pct, 0.0f);
        EXPECT_EQ(out.goodput_kbps, 8u);
    }
    {
        SCOPED_TRACE("more delivered than sent");
        ProbeState s;
        s.restart();
        s.record_turn(0, 0);
        s.record_turn(300'000, 0);
        s.apply_reply(full_reply());
        EXPECT_EQ(s.outcome().loss_pct, 0.0f);
    }
    {
        SCOPED_TRACE("reply without a request or any recorded start");
        ProbeState s;
        // With no start recorded the delivered count is 0, so all 200,000 sent packets count as
        // lost.
        s.apply_reply(full_reply());
        const auto out = s.outcome();
        EXPECT_TRUE(out.done);
        EXPECT_EQ(out.delivered_packets, 0u);
        EXPECT_EQ(out.delivered_bytes, 0u);
        EXPECT_FLOAT_EQ(out.loss_pct, 100.0f);
    }
    {
        SCOPED_TRACE("goodput saturates before dividing; 32-bit host sum wraps");
        ProbeState s;
        s.restart();
        s.record_turn(0, 0);
        s.record_turn(1, std::numeric_limits<std::uint64_t>::max());
        // Sent plus dropped is 2^32, which wraps to 0 in 32 bits; the drop percentage must then be
        // 0 rather than a division by zero.
        s.apply_reply({.duration_ms = 0xFFFFFFFF, .wire_packets_sent = 0x80000000, .send_dropped = 0x80000000});
        const auto out = s.outcome();
        // The bit count stops at the u64 maximum, and the quotient is 2^32 + 1. The cast keeps its
        // low 32 bits, so the expected goodput is 1.
        EXPECT_EQ(out.goodput_kbps, static_cast<std::uint32_t>(std::numeric_limits<std::uint64_t>::max() / 0xFFFFFFFF));
        EXPECT_EQ(out.send_drop_pct, 0.0f);
    }
    {
        SCOPED_TRACE("counters that went backwards floor at zero");
        ProbeState s;
        s.restart();
        s.record_turn(100, 100);
        s.record_turn(50, 50);
        EXPECT_EQ(s.outcome().delivered_packets, 0u);
    }
}

// The loss figure compares the host's 32-bit sent count with a delivered
// count that is a 64-bit counter difference; neither may be cast to a
// signed type on the way.
TEST(ProbeStateTest, LossAtTheCounterExtremes) {
    constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::uint64_t delivered;
        std::uint32_t sent;
        float loss_pct;
    };
    // Loss is (sent - delivered) / sent, or 0 when nothing was sent or more arrived than was sent.
    // The long literal is 2^63 + 57,897,706: read as signed it is negative, and 57,897,738 minus
    // it would be 2^63 + 32, past the signed maximum.
    const Case cases[] = {
        {0, 0, 0.0f},
        {0, 1, 100.0f},
        {0, kMax32, 100.0f},
        {1, 2, 50.0f},
        {kMax32, kMax32, 0.0f},
        {std::uint64_t{kMax32} - 1, kMax32, static_cast<float>(100.0 / kMax32)},
        {std::uint64_t{kMax32} + 1, kMax32, 0.0f},
        // Past 2^63 a signed difference overflows.
        {std::uint64_t{1} << 63, 57'897'738, 0.0f},
        {9'223'372'036'912'673'514u, 57'897'738, 0.0f},
        {kMax64, kMax32, 0.0f},
        {kMax64, 1, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "delivered " << c.delivered << " sent " << c.sent);
        ProbeState s;
        s.restart();
        s.record_turn(0, 0);
        s.record_turn(c.delivered, 0);
        s.apply_reply({.duration_ms = 1000, .wire_packets_sent = c.sent});
        const auto out = s.outcome();
        EXPECT_FLOAT_EQ(out.loss_pct, c.loss_pct);
        EXPECT_EQ(out.wire_packets_sent, c.sent);
    }
}

TEST(ProbeStateTest, SecondRequestDiscardsEverything) {
    ProbeState s;
    s.restart();
    s.record_turn(100, 1000);
    s.record_turn(200, 2000);
    s.apply_reply(full_reply());
    s.restart();
    const auto out = s.outcome();
    EXPECT_FALSE(out.done);
    EXPECT_EQ(out.delivered_packets, 0u);
    EXPECT_EQ(out.host_goodput_bytes, 0u);
    EXPECT_EQ(out.duration_ms, 0u);
    // The first turn after the second restart sets a new start of 500; the old start of 100 must
    // not survive.
    EXPECT_TRUE(s.record_turn(500, 5000));
    EXPECT_EQ(s.start_datagrams, 500u);
}

}  // namespace
}  // namespace kestrolan::engine
