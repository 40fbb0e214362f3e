// The worst that forged media datagrams cost. Sequences of datagrams whose
// headers pass the session's checks, or claim shapes that the checks refuse,
// go through a reassembler set up from a Welcome the way the session sets it
// up, each push timed on its own. A block is only decoded once D of its
// shards are in, so a sequence's time is spread over its datagrams; the
// bytes are what the partial frames hold at their peak, per datagram.
//
// Then the memory: forged shards of 2, 64 and 1984 bytes fill the partial
// frames to the cap and on past it, in a process of its own for each fill
// pattern, and the growth of its resident memory is set against the cap
// (the worst pattern's). And the push that completes a block of a shape the
// GF(2^16) code cannot decode, which is refused.
//
//   case=forged_datagram_cost worst_us=... worst_bytes=... worst_single_us=... at=...
//   case=forged_datagram_cost_<welcome> worst_us=... worst_bytes=... worst_single_us=... at=...
//   case=forged_rss_s<shard> rss_over_cap=... cap_mb=... rss_growth_mb=... at=<pattern> <pattern>=...
//   case=forged_refused_rebuild_<welcome> push_us=...
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fec/gf16.h"
#include "fec/gf8.h"
#include "media/media_session.h"
#include "testing/forged_fill.h"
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
    {"gf16_s1200_d32767_p100", 1200, 32767, 100, true},
    {"gf16_s2_d32767_p100", 2, 32767, 100, true},
    {"gf16_s1200_d32_p25", 1200, 32, 25, true},
    {"gf8_s1200_d200_p27", 1200, 200, 27, false},
    {"gf8_s64_d71_p255", 64, 71, 255, false},
    // Its block shape passes the session's checks, but the code cannot
    // decode it: 32768 (D rounded up to a power of two) + R > 65536.
    {"gf16_s2_d18724_p250", 2, 18724, 250, true},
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
    Run(const media::ReassemblerLimits& limits, bool gf16) : reassembler_(limits) {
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
    media::Reassembler reassembler_;
    std::unique_ptr<fec::ErasureCoder> coder_;
    media::SessionStats stats_;
    double total_us_ = 0;
    double worst_single_us_ = 0;
    std::size_t peak_bytes_ = 0;
    std::size_t datagrams_ = 0;
};

Datagram forged(const media::MediaHeader& header, std::size_t shard, std::mt19937_64& rng) {
    std::vector<std::uint8_t> payload(shard);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    return testing::media_plaintext(header, payload);
}

media::MediaHeader shape(std::uint32_t frame_id, std::uint16_t block_idx, std::uint16_t block_count, std::size_t data,
                         std::size_t recovery, std::size_t shard_idx, std::size_t shard) {
    return {.frame_id = frame_id,
            .frame_len = static_cast<std::uint32_t>(shard),
            .block_idx = block_idx,
            .block_count = block_count,
            .data_shards = static_cast<std::uint16_t>(data),
            .recovery_shards = static_cast<std::uint16_t>(recovery),
            .shard_idx = static_cast<std::uint16_t>(shard_idx),
            .payload_len = static_cast<std::uint16_t>(shard),
            .packet_type = media::kVideoShardType};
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

media::ReassemblerLimits welcome_limits(const Welcome& w, std::size_t max_frame_bytes) {
    media::Config config;
    config.shard_payload = w.shard;
    config.max_frame_bytes = max_frame_bytes;
    config.max_data_per_block = w.max_data;
    config.recovery_pct = w.recovery_pct;
    config.gf16 = w.gf16;
    return media::reassembler_limits(config).value();
}

Worst measure(const Welcome& w) {
    const media::ReassemblerLimits limits = welcome_limits(w, 64 << 20);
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
        const std::size_t recovery = media::recovery_for(data, w.recovery_pct);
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
        const std::size_t recovery = media::recovery_for(data, w.recovery_pct);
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
            const std::size_t recovery = rng() % (media::recovery_for(data, w.recovery_pct) + 3);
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

// The push that brings a block of a shape the code cannot decode to D
// shards, all of them recovery shards (the most a decode would have to
// prepare): the best of a few runs, so that a stall from elsewhere does not
// count.
void measure_refused_rebuild(const Welcome& w) {
    const media::ReassemblerLimits limits = welcome_limits(w, 64 << 20);
    const std::size_t data = w.max_data;
    const std::size_t recovery = media::recovery_for(data, w.recovery_pct);
    std::mt19937_64 rng(11);
    double best_us = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        media::Reassembler reassembler(limits);
        fec::Gf16Coder coder;
        media::SessionStats stats;
        for (std::size_t k = 1; k < data; ++k)
            reassembler.push(forged(shape(1, 0, 1, data, recovery, data + k, w.shard), w.shard, rng), coder, stats);
        const Datagram last = forged(shape(1, 0, 1, data, recovery, data, w.shard), w.shard, rng);
        const auto start = Clock::now();
        reassembler.push(last, coder, stats);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (stats.datagrams_rejected.load() != 1) {
            std::fprintf(stderr, "the block of %s was not refused\n", w.name);
            std::exit(1);
        }
        if (attempt == 0 || us < best_us) best_us = us;
    }
    std::printf("case=forged_refused_rebuild_%s push_us=%.1f\n", w.name, best_us);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Resident {
    double over_cap = 0;
    double growth_mb = 0;
    double cap_mb = 0;
};

// Fills the partial frames with `pattern` until the cap has made room a few
// times and a quarter more datagrams have come than it took to reach it;
// the resident growth over that, against the cap.
Resident fill_to_cap(const media::ReassemblerLimits& limits, testing::FillPattern pattern) {
    media::Reassembler reassembler(limits);
    fec::Gf16Coder coder;
    media::SessionStats stats;
    testing::ForgedFill fill(
        pattern, {.shard = limits.shard_size,
                  .data = static_cast<std::uint16_t>(limits.max_data_per_block),
                  .recovery = static_cast<std::uint16_t>(limits.max_shards_per_block - limits.max_data_per_block),
                  .blocks = static_cast<std::uint16_t>(limits.max_blocks_per_frame)});
    const std::size_t before = resident_bytes();
    std::size_t pushed = 0;
    std::size_t at_cap = 0;
    while (at_cap == 0 || pushed < at_cap + at_cap / 4 || stats.frames_evicted.load() < 4) {
        reassembler.push(fill.next(), coder, stats);
        ++pushed;
        if (at_cap == 0 && stats.frames_evicted.load() != 0) at_cap = pushed;
    }
    const std::size_t growth = resident_bytes() - std::min(before, resident_bytes());
    const auto cap = static_cast<double>(reassembler.max_held_bytes());
    return {static_cast<double>(growth) / cap, static_cast<double>(growth) / 1e6, cap / 1e6};
}

// Each fill runs in a child process, so that none starts on memory another
// has left to the allocator.
Resident fill_in_child(const media::ReassemblerLimits& limits, testing::FillPattern pattern) {
    int channel[2];
    if (::pipe(channel) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child < 0) std::exit(1);
    if (child == 0) {
        ::close(channel[0]);
        // What the parent freed is resident in the child too and would be
        // reused without growing it: handed back first, it counts.
        ::malloc_trim(0);
        const Resident r = fill_to_cap(limits, pattern);
        const bool sent = ::write(channel[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    Resident r;
    const bool got = ::read(channel[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the fill in a child process failed\n");
        std::exit(1);
    }
    return r;
}

// The Welcome of the GF(2^16) block shape the code cannot decode, with
// frames of 16 MiB rather than 64 so that its cap fills in seconds.
void measure_resident(std::size_t shard) {
    const Welcome w{"", shard, 18724, 250, true};
    const media::ReassemblerLimits limits = welcome_limits(w, 16 << 20);
    struct Pattern {
        const char* name;
        testing::FillPattern pattern;
    };
    const Pattern patterns[] = {
        {"lockstep", testing::FillPattern::Lockstep},
        {"in_order", testing::FillPattern::InOrder},
        {"finished_blocks", testing::FillPattern::FinishedBlocks},
    };
    Resident worst;
    std::string at;
    std::string each;
    for (const Pattern& p : patterns) {
        const Resident r = fill_in_child(limits, p.pattern);
        each += " " + std::string(p.name) + "=" + std::to_string(r.over_cap).substr(0, 5);
        if (at.empty() || r.over_cap > worst.over_cap) {
            worst = r;
            at = p.name;
        }
    }
    std::printf("case=forged_rss_s%zu rss_over_cap=%.3f cap_mb=%.1f rss_growth_mb=%.1f at=%s%s\n", shard,
                worst.over_cap, worst.cap_mb, worst.growth_mb, at.c_str(), each.c_str());
    std::fflush(stdout);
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
    std::fflush(stdout);
    for (const std::size_t shard : {std::size_t{2}, std::size_t{64}, std::size_t{1984}}) measure_resident(shard);
    measure_refused_rebuild(kWelcomes[std::size(kWelcomes) - 1]);
    return 0;
}
