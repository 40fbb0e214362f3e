/*
 * Measures how far the host clock runs ahead of ours. clock_sync exchanges timestamps over the
 * control stream one round at a time, and estimate_clock then takes the offset from a single
 * sample instead of averaging, because delay on the way distorts the quickest exchange least. The
 * wall clock is passed in as a function, while the read deadlines use the steady clock.
 */
#include "engine/clock_sync.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "engine/control_messages.h"

namespace kestrolan::engine {

// Host and client timestamps come from different clocks and may be far
// apart, so the differences are taken in 128 bits where nothing can wrap.
std::uint64_t sample_rtt_ns(const ClockSample& s) {
    __extension__ using Wide = __int128;
    // Time away from the client minus the time the host held the request. With t0=100, t1=1000,
    // t2=1010 and t3=180 this is 80 - 10 = 70.
    const Wide rtt = (Wide(s.t3) - Wide(s.t0)) - (Wide(s.t2) - Wide(s.t1));
    // A clock stepping during the round can make this negative, which would become a huge unsigned
    // value without the clamp.
    return rtt < 0 ? 0 : static_cast<std::uint64_t>(rtt);
}

std::int64_t sample_offset_ns(const ClockSample& s) {
    __extension__ using Wide = __int128;
    // Each bracket is the offset plus or minus one trip, so equal trip times cancel. The sample
    // above gives (900 + 830) / 2 = 865.
    const Wide sum = (Wide(s.t1) - Wide(s.t0)) + (Wide(s.t2) - Wide(s.t3));
    return static_cast<std::int64_t>(sum / 2);  // C++ division truncates toward zero
}

std::optional<ClockEstimate> estimate_clock(std::span<const ClockSample> samples) {
    if (samples.empty()) return std::nullopt;
    std::size_t best = 0;
    std::uint64_t best_rtt = sample_rtt_ns(samples[0]);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const auto rtt = sample_rtt_ns(samples[i]);
        if (rtt < best_rtt) {
            best = i;
            best_rtt = rtt;
        }
    }
    return ClockEstimate{.offset_ns = sample_offset_ns(samples[best]),
                         .rtt_ns = best_rtt,
                         .rounds = static_cast<std::uint32_t>(samples.size())};
}

std::uint64_t wall_clock_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

asio::awaitable<std::optional<ClockEstimate>> clock_sync(ControlStream& stream, WallClock now) {
    std::vector<ClockSample> samples;
    samples.reserve(kClockSyncRounds);
    for (int round = 0; round < kClockSyncRounds; ++round) {
        const auto request = encode_clock_sync_request(now());
        if (!co_await stream.write_msg(request)) break;
        // Set anew after each write, so a slow round does not shorten the next one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        auto message = co_await stream.read_msg(deadline);
        if (!message) break;
        const auto reply = decode_clock_sync_reply(*message);
        if (!reply) break;
        samples.push_back({.t0 = reply->t0, .t1 = reply->t1, .t2 = reply->t2, .t3 = now()});
    }
    co_return estimate_clock(samples);
}

}  // namespace kestrolan::engine
