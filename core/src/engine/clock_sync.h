// Estimating the offset between the host clock and ours from a few request /
// reply rounds on the control stream, keeping the round with the smallest
// round-trip time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "engine/links.h"

namespace kestrolan::engine {

inline constexpr int kClockSyncRounds = 8;

struct ClockSample {
    std::uint64_t t0 = 0;  // client, request sent (as echoed by the host)
    std::uint64_t t1 = 0;  // host, request arrived
    std::uint64_t t2 = 0;  // host, reply sent
    std::uint64_t t3 = 0;  // client, reply accepted
};

struct ClockEstimate {
    std::int64_t offset_ns = 0;  // host minus client
    std::uint64_t rtt_ns = 0;
    std::uint32_t rounds = 0;
    friend bool operator==(const ClockEstimate&, const ClockEstimate&) = default;
};

std::uint64_t sample_rtt_ns(const ClockSample& s);
std::int64_t sample_offset_ns(const ClockSample& s);

// nullopt without samples; among equal round-trip times the earliest wins.
std::optional<ClockEstimate> estimate_clock(std::span<const ClockSample> samples);

// Nanoseconds since the Unix epoch from the real-time clock, wrapping at
// 2^64; 0 for a clock set before the epoch.
std::uint64_t wall_clock_ns();

using WallClock = std::function<std::uint64_t()>;

// Runs up to kClockSyncRounds rounds; any failure (write error, a reply
// that is late or not a reply) ends the exchange with what it has.
asio::awaitable<std::optional<ClockEstimate>> clock_sync(ControlStream& stream, WallClock now = wall_clock_ns);

}  // namespace kestrolan::engine
