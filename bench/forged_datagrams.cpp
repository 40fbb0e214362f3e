// The worst that forged media datagrams cost. Sequences of datagrams whose
// headers pass the session's checks, or claim shapes that the checks refuse,
// go through a reassembler set up from a Welcome the way the session sets it
// up, each push timed on its own. A block is only decoded once D of its
// shards are in, so a sequence's time is spread over its datagrams; the
// bytes are what the partial frames hold at their peak, per datagram.
//
//   case=forged_datagram_cost worst_us=... worst_bytes=... worst_single_us=... at=...
//   case=forged_datagram_cost_<welcome> worst_us=... worst_bytes=... worst_single_us=... at=...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fec/gf16.h"
#include "fec/gf8.h"
#include "media/media_session.h"
#include "testing/media_sender.h"

namespace {

using namespace kestrolan;
using Clock = std::chrono::steady_clock;
using testing::Datagram;

struct Welcome {
    const char* name;
    std::size_t shard;
    std::uint16_t max_data;
    std::uint8_t recovery_pct;
    bool gf16;
};

// The largest blocks each code allows next to everyday shapes; 2-byte shards
// make the header the whole cost of a datagram. Every Welcome here passes
// the session's checks with the engine's 64 MiB frame limit.
constexpr Welcome kWelcomes[] = {
    {"gf16_s1200_d32767_p100", 1200, 32767, 100, true}, {"gf16_s2_d32767_p100", 2, 32767, 100, true},
    {"gf16_s1200_d32_p25", 1200, 32, 25, true},         {"gf8_s1200_d200_p27", 1200, 200, 27, false},
    {"gf8_s64_d71_p255", 64, 71, 255, false},
};

// Decodes past this many data shards of 1200 bytes hold tens of megabytes
// and take seconds to feed; their cost per datagram is no higher.
constexpr std::size_t kLargestDecodedBlockBytes = 8192 * 1200;

struct Outcome {
    double per_datagram_us = 0;
    double worst_single_us = 0;
    double bytes_per_datagram = 0;
};

class Run {
public:
    Run(const ReassemblerLimits& limits, bool gf16) : reassembler_(limits) {
        if (gf16) {
            coder_ = std::make_unique<fec::Gf16Coder>();
        } else {
            coder_ = std::make_unique<fec::Gf8Coder>();
        }
    }

    void push(const Datagram& datagram) {
        const auto start = Clock::now();
        reassembler_.push(datagram, *coder_, stats_);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        total_us_ += us;
        worst_single_us_ = std::max(worst_single_us_, us);
        peak_bytes_ = std::max(peak_bytes_, reassembler_.held_bytes());
        ++datagrams_;
    }

    Outcome outcome() const {
        const auto n = static_cast<double>(std::max<std::size_t>(datagrams_, 1));
        return {total_us_ / n, worst_single_us_, static_cast<double>(peak_bytes_) / n};
    }

private:
    Reassembler reassembler_;
    std::unique_ptr<fec::ErasureCoder> coder_;
    SessionStats stats_;
    double total_us_ = 0;
    double worst_single_us_ = 0;
    std::size_t peak_bytes_ = 0;
    std::size_t datagrams_ = 0;
};

Datagram forged(const MediaHeader& header, std::size_t shard, std::mt19937_64& rng) {
    std::vector<std::uint8_t> payload(shard);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    return testing::media_plaintext(header, payload);
}

MediaHeader shape(std::uint32_t frame_id, std::uint16_t block_idx, std::uint16_t block_count, std::size_t data,
                  std::size_t recovery, std::size_t shard_idx, std::size_t shard) {
    return {.frame_id = frame_id,
            .frame_len = static_cast<std::uint32_t>(shard),
            .block_idx = block_idx,
            .block_count = block_count,
            .data_shards = static_cast<std::uint16_t>(data),
            .recovery_shards = static_cast<std::uint16_t>(recovery),
            .shard_idx = static_cast<std::uint16_t>(shard_idx),
            .payload_len = static_cast<std::uint16_t>(shard),
            .packet_type = kVideoShardType};
}

struct Worst {
    Outcome outcome;
    std::string at_us, at_bytes, at_single;

    void take(const Outcome& o, const std::string& where) {
        if (o.per_datagram_us > outcome.per_datagram_us) {
            outcome.per_datagram_us = o.per_datagram_us;
            at_us = where;
        }
        if (o.bytes_per_datagram > outcome.bytes_per_datagram) {
            outcome.bytes_per_datagram = o.bytes_per_datagram;
            at_bytes = where;
        }
        if (o.worst_single_us > outcome.worst_single_us) {
            outcome.worst_single_us = o.worst_single_us;
            at_single = where;
        }
    }
    void print(const std::string& name) const {
        std::printf("case=%s worst_us=%.2f worst_bytes=%.0f worst_single_us=%.1f at_us=%s at_bytes=%s at_single=%s\n",
                    name.c_str(), outcome.per_datagram_us, outcome.bytes_per_datagram, outcome.worst_single_us,
                    at_us.c_str(), at_bytes.c_str(), at_single.c_str());
    }
};

Worst measure(const Welcome& w) {
    Config config;
    config.shard_payload = w.shard;
    config.max_frame_bytes = 64 << 20;
    config.max_data_per_block = w.max_data;
    config.recovery_pct = w.recovery_pct;
    config.gf16 = w.gf16;
    const ReassemblerLimits limits = reassembler_limits(config).value();
    const auto block_count = static_cast<std::uint16_t>(limits.max_blocks_per_frame);
    std::mt19937_64 rng(7);
    Worst worst;
    {
        // The first decode builds the code's tables; that is no datagram's
        // cost.
        Run warm_up(limits, w.gf16);
        warm_up.push(forged(shape(1, 0, 1, 1, 1, 1, w.shard), w.shard, rng));
        warm_up.push(forged(shape(2, 0, 1, 2, 1, 2, w.shard), w.shard, rng));
        warm_up.push(forged(shape(2, 0, 1, 2, 1, 0, w.shard), w.shard, rng));
    }

    {
        // One data shard claiming the most recovery shards the header holds,
        // carrying a recovery shard: a full-size decode before the checks.
        Run run(limits, w.gf16);
        for (std::uint32_t id = 1; id <= 256; ++id)
            run.push(forged(shape(id, 0, 1, 1, 65533, 1, w.shard), w.shard, rng));
        worst.take(run.outcome(), "claimed_recovery");
    }
    {
        // Every datagram opens a new block of the largest allowed shape,
        // blocks back to front, across the whole window of frame ids.
        Run run(limits, w.gf16);
        const std::size_t data = w.max_data;
        const std::size_t recovery = recovery_for(data, w.recovery_pct);
        std::uint16_t block = block_count;
        for (std::size_t i = 0; i < 8192; ++i) {
            const auto id = static_cast<std::uint32_t>(1 + i % 17);
            if (id == 1) block = block == 0 ? static_cast<std::uint16_t>(block_count - 1) : block - 1;
            run.push(forged(shape(id, block, block_count, data, recovery, data + recovery - 1, w.shard), w.shard, rng));
        }
        worst.take(run.outcome(), "block_spray");
    }
    for (const std::size_t data : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}, std::size_t{1024},
                                   std::size_t{8192}, std::size_t{w.max_data}}) {
        // The fewest datagrams that force a decode of a block of D data
        // shards: its recovery shards first, then data shards up to D.
        if (data > w.max_data || data * w.shard > kLargestDecodedBlockBytes) continue;
        const std::size_t recovery = recovery_for(data, w.recovery_pct);
        if (recovery == 0) continue;
        // Short sequences are timed on the best of several runs, so that a
        // stall from elsewhere on the machine does not count as their cost.
        const int runs = data <= 64 ? 9 : 1;
        Outcome best;
        for (int attempt = 0; attempt < runs; ++attempt) {
            Run run(limits, w.gf16);
            const std::size_t from_recovery = std::min(recovery, data);
            for (std::size_t k = 0; k < from_recovery; ++k)
                run.push(forged(shape(1, 0, 1, data, recovery, data + k, w.shard), w.shard, rng));
            for (std::size_t k = 0; k < data - from_recovery; ++k)
                run.push(forged(shape(1, 0, 1, data, recovery, data - 1 - k, w.shard), w.shard, rng));
            const Outcome o = run.outcome();
            if (attempt == 0 || o.per_datagram_us < best.per_datagram_us) best = o;
        }
        worst.take(best, "decode_d" + std::to_string(data));
    }
    {
        // Headers drawn at random inside the limits, recovery counts a
        // little past what the checks allow.
        Run run(limits, w.gf16);
        for (std::size_t i = 0; i < 20000; ++i) {
            const std::size_t data = 1 + rng() % w.max_data;
            const std::size_t recovery = rng() % (recovery_for(data, w.recovery_pct) + 3);
            if (data + recovery > 65535) continue;
            const auto count = static_cast<std::uint16_t>(1 + rng() % block_count);
            const auto block = static_cast<std::uint16_t>(rng() % count);
            run.push(forged(shape(static_cast<std::uint32_t>(rng() % 40), block, count, data, recovery,
                                  rng() % (data + recovery), w.shard),
                            w.shard, rng));
        }
        worst.take(run.outcome(), "random_headers");
    }
    return worst;
}

}  // namespace

int main() {
    Worst overall;
    std::vector<std::pair<std::string, Worst>> each;
    for (const Welcome& w : kWelcomes) {
        Worst worst = measure(w);
        const std::string name = w.name;
        overall.take({worst.outcome.per_datagram_us, 0, 0}, name + "/" + worst.at_us);
        overall.take({0, 0, worst.outcome.bytes_per_datagram}, name + "/" + worst.at_bytes);
        overall.take({0, worst.outcome.worst_single_us, 0}, name + "/" + worst.at_single);
        each.emplace_back(name, std::move(worst));
    }
    overall.print("forged_datagram_cost");
    for (const auto& [name, worst] : each) worst.print("forged_datagram_cost_" + name);
    return 0;
}
