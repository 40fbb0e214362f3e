/*
 * Checks the clock offset arithmetic on fixed samples, then the request and reply exchange over a
 * fake stream. In the exchange tests the clock_sync coroutine runs on the test's thread, while a
 * second thread takes its requests from the fake connection and answers them through a callback.
 * The client's clock is a counter, so round-trip times and offsets come out exact.
 */
#include "engine/clock_sync.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "engine/control_messages.h"
#include "testing/engine_fakes.h"

namespace kestrolan::engine {
namespace {

constexpr std::uint64_t kSec = 1'000'000'000;

// The round trip leaves out the host's own time: (t3 - t0) - (t2 - t1) = 300 ms - 100 ms = 200 ms.
// The offset is the mean of both directions: ((t1 - t0) + (t2 - t3)) / 2 = (600 ms + 400 ms) / 2 =
// 500 ms.
TEST(ClockArithmeticTest, WorkedExampleHostHalfASecondAhead) {
    const ClockSample s{.t0 = 1 * kSec, .t1 = 1'600'000'000, .t2 = 1'700'000'000, .t3 = 1'300'000'000};
    EXPECT_EQ(sample_rtt_ns(s), 200'000'000u);
    EXPECT_EQ(sample_offset_ns(s), 500'000'000);
}

// A round trip that would be negative is expected as 0: host_time_exceeds_rtt has 50 - 100 = -50.
// Its offset is still (0 + 50) / 2 = 25, so the clamp must not leak into the offset.
TEST(ClockArithmeticTest, EdgeValues) {
    struct Case {
        const char* name;
        ClockSample sample;
        std::uint64_t rtt;
        std::int64_t offset;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        // (t1 - t0) + (t2 - t3) = -3 truncates toward zero.
        {"negative_odd_sum", {.t0 = 10, .t1 = 8, .t2 = 9, .t3 = 10}, 0, -1},
        {"host_time_exceeds_rtt", {.t0 = 0, .t1 = 0, .t2 = 100, .t3 = 50}, 0, 25},
        // Host far ahead of the client: the differences do not fit 64 bits
        // signed; the exact result, kMax - 20, is then taken as i64.
        {"huge_positive_offset", {.t0 = 0, .t1 = kMax - 10, .t2 = kMax - 10, .t3 = 20}, 20, -21},
        {"huge_rtt", {.t0 = 0, .t1 = 0, .t2 = 0, .t3 = kMax}, kMax, static_cast<std::int64_t>(-(kMax / 2))},
        {"host_clock_behind",
         {.t0 = 5 * kSec, .t1 = 1 * kSec, .t2 = 1 * kSec, .t3 = 5 * kSec + 2000},
         2000,
         -static_cast<std::int64_t>(4 * kSec + 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sample_rtt_ns(c.sample), c.rtt);
        EXPECT_EQ(sample_offset_ns(c.sample), c.offset);
    }
}

TEST(ClockArithmeticTest, SmallestRttWinsAndEarliestAmongEquals) {
    EXPECT_EQ(estimate_clock({}), std::nullopt);
    const std::vector<ClockSample> samples{
        {.t0 = 0, .t1 = 100, .t2 = 100, .t3 = 50},  // rtt 50, offset 75
        {.t0 = 0, .t1 = 300, .t2 = 300, .t3 = 20},  // rtt 20, offset 290
        {.t0 = 0, .t1 = 500, .t2 = 500, .t3 = 20},  // rtt 20 again, later: loses
        {.t0 = 0, .t1 = 700, .t2 = 700, .t3 = 30},  // rtt 30
    };
    // The winner's offset is (300 + 280) / 2 = 290, while rounds counts all four samples, not just
    // the one chosen.
    EXPECT_EQ(estimate_clock(samples), (ClockEstimate{.offset_ns = 290, .rtt_ns = 20, .rounds = 4}));
}

// Plays the host side of the exchange on the fake stream.
class ClockSyncExchangeTest : public ::testing::Test {
protected:
    // Can run once per test, because it destroys the stream. The stream must go before the join,
    // or the host thread would stay blocked in recv. The join also orders that thread's writes to
    // requests before the test reads the count.
    std::optional<ClockEstimate> run(std::function<void(std::vector<std::uint8_t>)> host_answers) {
        asio::io_context io;
        auto result = asio::co_spawn(io, clock_sync(*conn.stream, [this] { return ++fake_now; }), asio::use_future);
        std::thread host([&] {
            while (auto request = conn.control_from_client.recv()) {
                ++requests;
                host_answers(std::move(*request));
            }
        });
        io.run();
        conn.stream.reset();  // ends the host thread's loop
        host.join();
        return result.get();
    }

    // Sends t1 as t2 as well, so the host appears to take no time and the round trip is simply t3
    // - t0. The reply has 5 + 8 + 16 = 29 bytes.
    static std::vector<std::uint8_t> reply_to(const std::vector<std::uint8_t>& request, std::uint64_t t1) {
        std::vector<std::uint8_t> out{'K', 'S', 'L', 'c', 0x31};
        out.insert(out.end(), request.begin() + 5, request.end());  // t0 echoed
        for (int i = 0; i < 2; ++i)
            for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(t1 >> (8 * b)));
        return out;
    }

    testing::FakeConnection conn;
    std::uint64_t fake_now = 1000;
    int requests = 0;
};

TEST_F(ClockSyncExchangeTest, EightAnsweredRoundsStopAtEight) {
    const auto estimate = run([&](auto request) { conn.control_to_client.send(reply_to(request, 5000)); });
    ASSERT_TRUE(estimate);
    EXPECT_EQ(requests, 8);
    EXPECT_EQ(estimate->rounds, 8u);
    // Each round reads the fake clock twice (t0 = n, t3 = n + 1): rtt 1, offset from the first sample.
    EXPECT_EQ(estimate->rtt_ns, 1u);
    // The counter's first two readings are 1001 and 1002, so this is (3999 + 3998) / 2 = 3998
    // after truncation. Later rounds tie at rtt 1 with smaller offsets, so a wrong tie-break would
    // show here.
    EXPECT_EQ(estimate->offset_ns, ((5000 - 1001) + (5000 - 1002)) / 2);
}

TEST_F(ClockSyncExchangeTest, JunkAfterThreeRepliesKeepsThree) {
    const auto estimate = run([&](auto request) {
        if (requests <= 3)
            conn.control_to_client.send(reply_to(request, 5000));
        else
            conn.control_to_client.send(std::vector<std::uint8_t>(30, 0));
    });
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->rounds, 3u);
    // The fourth request drew the junk, and no fifth follows it.
    EXPECT_EQ(requests, 4);
}

TEST_F(ClockSyncExchangeTest, StreamEndingBeforeAnyReplyGivesNothing) {
    // Drops the host's sending side instead of answering, so the client's wait for its first reply
    // meets the end of the stream.
    const auto estimate = run([&](auto) { conn.control_to_client.reset(); });
    EXPECT_EQ(estimate, std::nullopt);
    EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace kestrolan::engine
