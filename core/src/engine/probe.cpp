/*
 * Turns running counters into two kinds of figures: the result of a speed test and a loss value
 * per interval. A probe begins with restart(), takes its baselines from the first record_turn()
 * after that and follows the totals until apply_reply() freezes the delivered counts; outcome()
 * can be called at any stage. LossReporter works apart from the probe state and compares the
 * current totals with those of its last report.
 */
#include "engine/probe.h"

#include <algorithm>
#include <limits>

namespace kestrolan::engine {
namespace {

std::uint64_t floored_difference(std::uint64_t latest, const std::optional<std::uint64_t>& start) {
    // A missing baseline, or a total below it, counts as nothing, so the unsigned subtraction
    // cannot wrap.
    if (!start || latest < *start) return 0;
    return latest - *start;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace

void ProbeState::restart() {
    *this = ProbeState{};
    active = true;
}

bool ProbeState::record_turn(std::uint64_t datagrams_received, std::uint64_t bytes_received) {
    if (!active || done) return false;
    latest_datagrams = datagrams_received;
    latest_bytes = bytes_received;
    // The first turn only sets the baselines: totals of 1,000 and then 1,400 datagrams give 400
    // live packets.
    if (!start_datagrams) start_datagrams = datagrams_received;
    if (!start_bytes) start_bytes = bytes_received;
    return true;
}

std::uint64_t ProbeState::live_packets() const { return floored_difference(latest_datagrams, start_datagrams); }
std::uint64_t ProbeState::live_bytes() const { return floored_difference(latest_bytes, start_bytes); }

// Once done is set, record_turn() refuses further totals, so a second reply finds the same
// delivered counts and replaces only the host's figures. Without baselines both delivered counts
// are 0.
void ProbeState::apply_reply(const ProbeReply& reply) {
    delivered_packets = live_packets();
    delivered_bytes = live_bytes();
    host_goodput_bytes = reply.host_goodput_bytes;
    aux = reply.aux;
    duration_ms = reply.duration_ms;
    wire_packets_sent = reply.wire_packets_sent;
    send_dropped = reply.send_dropped;
    done = true;
}

ProbeOutcome ProbeState::outcome() const {
    const std::uint64_t packets = done ? delivered_packets : live_packets();
    const std::uint64_t bytes = done ? delivered_bytes : live_bytes();

    ProbeOutcome out;
    out.delivered_bytes = bytes;
    out.host_goodput_bytes = host_goodput_bytes;
    out.delivered_packets = static_cast<std::uint32_t>(packets);
    out.aux = aux;
    out.duration_ms = duration_ms;
    // Bytes times 8 over milliseconds is kilobits per second: 1,250,000 bytes in 1,000 ms give
    // 10,000. Until a reply brings a duration this stays 0.
    out.goodput_kbps = duration_ms == 0 ? 0 : static_cast<std::uint32_t>(saturating_mul(bytes, 8) / duration_ms);
    if (wire_packets_sent != 0) {
        // Both counts stay unsigned: the delivered one is 64 bits wide and
        // would not survive a cast to a signed type.
        const std::uint64_t sent = wire_packets_sent;
        // More delivered than sent counts as no loss; 1,000 sent and 950 delivered give 5 percent.
        const std::uint64_t missing = sent > packets ? sent - packets : 0;
        out.loss_pct = static_cast<float>(static_cast<double>(missing) / wire_packets_sent * 100.0);
    }
    // The host's two counts are added in 32 bits, as the host sums them.
    const std::uint32_t attempted = send_dropped + wire_packets_sent;
    if (attempted != 0) out.send_drop_pct = static_cast<float>(static_cast<double>(send_dropped) / attempted * 100.0);
    out.wire_packets_sent = wire_packets_sent;
    out.send_dropped = send_dropped;
    out.done = done;
    return out;
}

std::uint32_t loss_ppm(std::uint64_t d_recovered, std::uint64_t d_datagrams, bool frames_evicted) {
    const std::uint64_t denominator = saturating_add(d_datagrams, d_recovered);
    const std::uint64_t numerator = saturating_mul(d_recovered, 1'000'000);
    // The quotient fits 32 bits because the denominator is never below d_recovered. 5 recovered
    // shards beside 95 datagrams give 5,000,000 / 100 = 50,000 ppm, which an eviction raises to
    // 100,000.
    std::uint32_t ppm = denominator == 0 ? 0 : static_cast<std::uint32_t>(numerator / denominator);
    if (frames_evicted) {
        std::uint32_t penalised = 0;
        ppm = __builtin_add_overflow(ppm, 50'000u, &penalised) ? std::numeric_limits<std::uint32_t>::max() : penalised;
    }
    return std::min<std::uint32_t>(ppm, 1'000'000);
}

std::optional<std::uint32_t> LossReporter::on_turn(Clock::time_point now, const LossCounters& c) {
    // An early call leaves the baselines alone, so its counts go into the next report.
    if (now - last_report_ < kInterval) return std::nullopt;
    const std::uint64_t d_recovered = c.shards_recovered - prev_.shards_recovered;
    const std::uint64_t d_datagrams = c.datagrams_received - prev_.datagrams_received;
    // Any change in the eviction count adds the same flat penalty, however many frames it covers.
    const auto ppm = loss_ppm(d_recovered, d_datagrams, c.frames_evicted != prev_.frames_evicted);
    last_report_ = now;
    prev_ = c;
    return ppm;
}

}  // namespace kestrolan::engine
