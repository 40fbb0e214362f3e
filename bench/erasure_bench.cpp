// Single-thread throughput of the erasure codes. GF(2^8) runs against ISA-L
// in the same process, on the same matrix and the same lost shards, and both
// write into the same memory: where the outputs sit relative to the inputs
// moves either library by up to a fifth on some processors (Zen 5), so
// separate output buffers would time the allocator's layout as much as the
// code. The figures are data bytes (D x shard length) per second.
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fec/gf16_codec.h"
#include "fec/gf256/reed_solomon.h"
#include "fec/gf8.h"

namespace {

using Clock = std::chrono::steady_clock;
using Shard = std::vector<std::uint8_t>;

// Seconds per call, from enough calls to fill about a fifth of a second.
double seconds_per_call(const std::function<void()>& call) {
    call();
    std::size_t calls = 1;
    for (;;) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) call();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed > 0.2) return elapsed / static_cast<double>(calls);
        calls *= 2;
    }
}

struct Pair {
    double ours_s, isal_s;
};

// Both sides timed in alternating rounds, the best round of each kept, so a
// burst of load from elsewhere on the machine cannot fall on one side only.
Pair compare(const std::function<void()>& ours, const std::function<void()>& isal) {
    constexpr int kRounds = 7;
    constexpr double kRoundSeconds = 0.04;
    auto calls_for = [&](const std::function<void()>& call) {
        const double once = seconds_per_call(call);
        return std::max<std::size_t>(1, static_cast<std::size_t>(kRoundSeconds / once));
    };
    auto round = [](const std::function<void()>& call, std::size_t calls) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) call();
        return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(calls);
    };
    const std::size_t ours_calls = calls_for(ours), isal_calls = calls_for(isal);
    Pair best{1e9, 1e9};
    for (int r = 0; r < kRounds; ++r) {
        best.ours_s = std::min(best.ours_s, round(ours, ours_calls));
        best.isal_s = std::min(best.isal_s, round(isal, isal_calls));
    }
    return best;
}

std::vector<Shard> random_shards(std::size_t count, std::size_t bytes, std::mt19937& rng) {
    std::vector<Shard> out(count, Shard(bytes));
    for (Shard& s : out)
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    return out;
}

void fail(const char* what) {
    std::fprintf(stderr, "erasure_bench: %s\n", what);
    std::exit(1);
}

void print_gf8(const char* op, std::size_t d, std::size_t p, std::size_t bytes, Pair t) {
    const double volume = static_cast<double>(d * bytes) / 1e9;
    const double ours = volume / t.ours_s;
    const double isal = volume / t.isal_s;
    std::printf("case=gf8_%s_%zux%zu_%zu ours_GBps=%.2f isal_GBps=%.2f ratio=%.2f\n", op, d, p, bytes, ours, isal,
                ours / isal);
    std::fflush(stdout);
}

void bench_gf8(std::size_t d, std::size_t p, std::size_t bytes) {
    using kestrolan::fec::gf256::Matrix;
    using kestrolan::fec::gf256::ReedSolomon;
    std::mt19937 rng(static_cast<unsigned>(d * 1000 + p));
    auto rs = ReedSolomon::create(d, p);
    if (!rs) fail("codec refused the counts");
    std::vector<Shard> shards = random_shards(d + p, bytes, rng);

    // ISA-L on the same encoding matrix.
    std::vector<unsigned char> matrix((d + p) * d);
    for (std::size_t r = 0; r < d + p; ++r)
        for (std::size_t c = 0; c < d; ++c) matrix[r * d + c] = rs->encoding_matrix().get(r, c);
    std::vector<unsigned char> enc_tables(32 * d * p);
    ec_init_tables(static_cast<int>(d), static_cast<int>(p), matrix.data() + d * d, enc_tables.data());
    std::vector<unsigned char*> data_ptrs(d), parity_ptrs(p);
    for (std::size_t i = 0; i < d; ++i) data_ptrs[i] = shards[i].data();
    for (std::size_t i = 0; i < p; ++i) parity_ptrs[i] = shards[d + i].data();
    auto clear_parity = [&] {
        for (std::size_t i = 0; i < p; ++i) std::ranges::fill(shards[d + i], 0);
    };
    auto isal_encode = [&] {
        ec_encode_data(static_cast<int>(bytes), static_cast<int>(d), static_cast<int>(p), enc_tables.data(),
                       data_ptrs.data(), parity_ptrs.data());
    };

    const Pair enc = compare(
        [&] {
            if (!rs->encode(shards)) fail("encode failed");
        },
        isal_encode);
    // Each side's parity checked from cleared buffers, ISA-L's first; ours then
    // stays in place for the decode below.
    clear_parity();
    isal_encode();
    const std::vector<Shard> isal_parity(shards.begin() + static_cast<std::ptrdiff_t>(d), shards.end());
    clear_parity();
    if (!rs->encode(shards)) fail("encode failed");
    for (std::size_t i = 0; i < p; ++i)
        if (isal_parity[i] != shards[d + i]) fail("ISA-L parity differs from ours");
    print_gf8("encode", d, p, bytes, enc);

    // Decode: the first p data shards are lost.
    std::vector<std::optional<Shard>> block(shards.begin(), shards.end());
    std::vector<std::size_t> valid;
    for (std::size_t i = p; i < d + p; ++i) valid.push_back(i);
    auto lose = [&] {
        for (std::size_t i = 0; i < p; ++i) block[i].reset();
    };
    auto isal_prepare = [&](std::vector<unsigned char>& tables) {
        std::vector<unsigned char> sub(d * d), inverse(d * d), rows(p * d);
        for (std::size_t k = 0; k < d; ++k)
            for (std::size_t c = 0; c < d; ++c) sub[k * d + c] = matrix[valid[k] * d + c];
        if (gf_invert_matrix(sub.data(), inverse.data(), static_cast<int>(d)) != 0) fail("ISA-L: singular");
        std::copy(inverse.begin(), inverse.begin() + static_cast<std::ptrdiff_t>(p * d), rows.begin());
        ec_init_tables(static_cast<int>(d), static_cast<int>(p), rows.data(), tables.data());
    };
    std::vector<unsigned char*> valid_ptrs(d), out_ptrs(p);
    for (std::size_t k = 0; k < d; ++k) valid_ptrs[k] = block[valid[k]]->data();
    std::vector<unsigned char> dec_tables(32 * d * p);
    // ISA-L reads the block our codec reads and rebuilds into the shards our
    // codec rebuilt last, wherever the allocator put them; every round runs
    // ours first, so they exist.
    auto isal_rebuild = [&] {
        for (std::size_t i = 0; i < p; ++i) out_ptrs[i] = block[i]->data();
        ec_encode_data(static_cast<int>(bytes), static_cast<int>(d), static_cast<int>(p), dec_tables.data(),
                       valid_ptrs.data(), out_ptrs.data());
    };
    auto check_rebuilt = [&](const char* what) {
        for (std::size_t i = 0; i < p; ++i)
            if (!block[i] || *block[i] != shards[i]) fail(what);
    };

    // Both sides reuse a prepared decoding: ISA-L's tables are made once here,
    // ours come out of the codec's cache. The calls still differ in work:
    // ours checks the block, looks the decoding up under the cache's lock and
    // gives every lost shard a new zero-filled buffer, after `lose` has freed
    // the ones it rebuilt last; ISA-L only sums into memory that exists. With
    // ten 1200-byte shards that allocator round trip alone costs a third to
    // a half as much as the sums, so decode_fresh below repeats the row with
    // ISA-L making the same buffers.
    isal_prepare(dec_tables);
    auto rebuild = [&] {
        lose();
        if (!rs->reconstruct_data(block)) fail("reconstruct failed");
    };
    const Pair dec = compare(rebuild, isal_rebuild);
    for (std::size_t i = 0; i < p; ++i) std::ranges::fill(*block[i], 0);
    isal_rebuild();
    check_rebuilt("ISA-L rebuilt shard differs");
    rebuild();
    check_rebuilt("our rebuilt shard differs");
    print_gf8("decode", d, p, bytes, dec);

    auto isal_rebuild_fresh = [&] {
        lose();
        for (std::size_t i = 0; i < p; ++i) block[i].emplace(bytes, 0);
        isal_rebuild();
    };
    const Pair fresh_dec = compare(rebuild, isal_rebuild_fresh);
    isal_rebuild_fresh();
    check_rebuilt("ISA-L rebuilt shard differs");
    print_gf8("decode_fresh", d, p, bytes, fresh_dec);

    // What the receiver runs: the scheme's coder rebuilds into buffers the
    // reassembler owns, keeping its workspace from block to block, so the
    // call does the work ISA-L's does, plus solving for the lost shards
    // each time (ISA-L's tables stay made once).
    const kestrolan::fec::Gf8Coder coder;
    const auto workspace = coder.make_workspace();
    std::vector<std::span<const std::uint8_t>> views(d + p);
    for (std::size_t i = p; i < d + p; ++i) views[i] = *block[i];
    std::vector<Shard> into(p, Shard(bytes, 0));
    const std::vector<std::span<std::uint8_t>> into_views(into.begin(), into.end());
    auto rebuild_into = [&] {
        if (!coder.reconstruct_into(d, p, views, into_views, workspace.get())) fail("reconstruct_into failed");
    };
    const Pair into_dec = compare(rebuild_into, isal_rebuild);
    std::ranges::fill(into, Shard(bytes, 0));
    rebuild_into();
    for (std::size_t i = 0; i < p; ++i)
        if (into[i] != shards[i]) fail("shard rebuilt in place differs");
    print_gf8("decode_into", d, p, bytes, into_dec);

    const Pair e2e = compare(
        [&] {
            auto fresh = ReedSolomon::create(d, p);
            lose();
            if (!fresh || !fresh->reconstruct_data(block)) fail("reconstruct failed");
        },
        [&] {
            isal_prepare(dec_tables);
            isal_rebuild();
        });
    print_gf8("decode_e2e", d, p, bytes, e2e);
}

void bench_gf16(std::size_t d, std::size_t r, std::size_t bytes) {
    namespace fec = kestrolan::fec;
    std::mt19937 rng(static_cast<unsigned>(d + r));
    const std::vector<Shard> data = random_shards(d, bytes, rng);
    const std::vector<std::span<const std::uint8_t>> views(data.begin(), data.end());
    std::vector<Shard> recovery;
    const double enc = seconds_per_call([&] {
        auto out = fec::encode(views, r);
        if (!out) fail("gf16 encode failed");
        recovery = std::move(*out);
    });
    // The first r data shards are lost.
    const double dec = seconds_per_call([&] {
        auto decoder = fec::Decoder::create(d, r, bytes);
        if (!decoder) fail("gf16 decoder refused");
        for (std::size_t i = r; i < d; ++i) (void)decoder->add_original(i, data[i]);
        for (std::size_t i = 0; i < r; ++i) (void)decoder->add_recovery(i, recovery[i]);
        auto restored = decoder->decode();
        if (!restored || restored->size() != r || restored->at(0) != data[0]) fail("gf16 decode failed");
    });
    const double volume = static_cast<double>(d * bytes) / 1e6;
    std::printf("case=gf16_%zux%zu_%zu encode_MBps=%.0f decode_MBps=%.0f decode_us=%.1f kernels=%s\n", d, r, bytes,
                volume / enc, volume / dec, dec * 1e6, fec::best_kernels().name.data());
    std::fflush(stdout);
}

}  // namespace

// An optional argument keeps only the geometries whose name holds it, for
// example "gf8_10x2_65536" or "gf16".
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const char* field, std::size_t d, std::size_t p, std::size_t bytes) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%zux%zu_%zu", field, d, p, bytes);
        return std::string_view(name).find(only) != std::string_view::npos;
    };
    struct Geometry {
        std::size_t data, parity;
    };
    for (const std::size_t bytes : {std::size_t{1200}, std::size_t{65536}})
        for (const Geometry g : {Geometry{10, 2}, Geometry{32, 8}, Geometry{64, 16}, Geometry{200, 54}})
            if (wanted("gf8", g.data, g.parity, bytes)) bench_gf8(g.data, g.parity, bytes);
    for (const std::size_t bytes : {std::size_t{1200}, std::size_t{65536}})
        for (const Geometry g : {Geometry{32, 8}, Geometry{1000, 200}})
            if (wanted("gf16", g.data, g.parity, bytes)) bench_gf16(g.data, g.parity, bytes);
    return 0;
}
