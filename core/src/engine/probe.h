// The speed-test probe's shared state and the loss-report arithmetic of the
// media loop. Pure bookkeeping: the callers hold the lock and read clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/control_messages.h"

namespace kestrolan::engine {

// Speed-test figures; what NativeClient::probe_result reports.
struct ProbeOutcome {
    std::uint64_t delivered_bytes = 0;
    std::uint64_t host_goodput_bytes = 0;
    std::uint32_t delivered_packets = 0;
    std::uint32_t aux = 0;
    std::uint32_t duration_ms = 0;
    std::uint32_t goodput_kbps = 0;
    float loss_pct = 0;
    float send_drop_pct = 0;
    std::uint32_t wire_packets_sent = 0;
    std::uint32_t send_dropped = 0;
    bool done = false;
};

// One per engine object, always used under its lock.
struct ProbeState {
    std::optional<std::uint64_t> start_datagrams;
    std::optional<std::uint64_t> start_bytes;
    std::uint64_t latest_datagrams = 0;
    std::uint64_t latest_bytes = 0;
    std::uint64_t delivered_packets = 0;
    std::uint64_t delivered_bytes = 0;
    std::uint64_t host_goodput_bytes = 0;
    std::uint32_t aux = 0;
    std::uint32_t wire_packets_sent = 0;
    std::uint32_t send_dropped = 0;
    std::uint32_t duration_ms = 0;
    bool active = false;
    bool done = false;

    // request_probe: forget everything, a probe is now running.
    void restart();
    // A media-loop turn; true while a probe runs (and so no loss report is due).
    bool record_turn(std::uint64_t datagrams_received, std::uint64_t bytes_received);
    // The host's answer freezes the delivered counts, whether or not a probe was requested.
    void apply_reply(const ProbeReply& reply);
    ProbeOutcome outcome() const;

private:
    std::uint64_t live_packets() const;
    std::uint64_t live_bytes() const;
};

struct LossCounters {
    std::uint64_t frames_evicted = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t shards_recovered = 0;
};

// Parts per million to report for one interval, capped at 1,000,000.
std::uint32_t loss_ppm(std::uint64_t d_recovered, std::uint64_t d_datagrams, bool frames_evicted);

// The media loop's loss-report clock and baselines.
class LossReporter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kInterval = std::chrono::milliseconds(750);

    explicit LossReporter(Clock::time_point start) : last_report_(start) {}

    // The ppm to report when an interval is complete; the baselines move on
    // whether or not the caller manages to deliver it.
    std::optional<std::uint32_t> on_turn(Clock::time_point now, const LossCounters& counters);

private:
    Clock::time_point last_report_;
    LossCounters prev_;
};

}  // namespace kestrolan::engine
