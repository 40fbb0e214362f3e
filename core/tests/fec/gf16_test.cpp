/*
 * Checks the GF(2^16) erasure code from three sides: against a slow model built from the
 * definitions, between the kernel sets the processor offers, and by losing shards and rebuilding
 * them. Reference works on one column of 16-bit symbols, and reference_encode repeats that for
 * each symbol position and scatters the results into shard bytes. The restore test feeds the same
 * losses to a Decoder and to restore() with one DecodeScratch kept throughout. Random data comes
 * from generators with fixed seeds, so a failing case repeats with the same bytes.
 */
#include "fec/gf16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "fec/gf16_codec.h"
#include "fec/gf16_field.h"

namespace kestrolan::fec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- A slow reference straight from the definitions ------------------------
// Elements are 16-bit words in the Cantor basis: bit i stands for basis value
// i of the polynomial-basis field modulo 0x1002D. The codeword of D data
// symbols is built by solving for polynomial coefficients in the novel basis
// X_k(x) = prod over the bits j of k of W_j(x) / W_j(2^j), with
// W_j(x) = prod over a < 2^j of (x + a), and evaluating at the points the
// rate form names.
class Reference {
public:
    // Fills the inverse of to_poly by walking the whole field. The counter is wider than 16 bits
    // because a 16-bit one would wrap before reaching 65536 and the loop would not end.
    Reference() : from_poly_(65536) {
        for (unsigned v = 0; v < 65536; ++v)
            from_poly_[to_poly(static_cast<std::uint16_t>(v))] = static_cast<std::uint16_t>(v);
    }

    // Moves both factors to the polynomial basis, multiplies without carries, reduces, and looks
    // the result up in from_poly_. The detour is needed because shifting a Cantor-basis word does
    // not multiply it by x.
    std::uint16_t mul(std::uint16_t a, std::uint16_t b) const {
        std::uint32_t x = to_poly(a), y = to_poly(b), r = 0;
        for (int i = 0; i < 16; ++i)
            if (y & (1u << i)) r ^= x << i;
        // Two 16-bit factors give a product of at most bit 30, and clearing from the top down lets
        // lower bits set by one step be cleared by a later one. For example 0x8000 times 2 gives
        // 0x10000, which one XOR with 0x1002D reduces to 0x2D.
        for (int bit = 31; bit >= 16; --bit)
            if (r & (1u << bit)) r ^= kPolynomial << (bit - 16);
        return from_poly_[r];
    }
    // Square-and-multiply. Bit 0 of 65534 is clear, so the first factor taken is a^2. Zero maps to
    // zero, so callers must not rely on this to detect a division by zero.
    std::uint16_t inverse(std::uint16_t a) const {  // a^(2^16 - 2)
        std::uint16_t result = 1, base = a;
        for (unsigned e = 65534; e != 0; e >>= 1) {
            if (e & 1) result = mul(result, base);
            base = mul(base, base);
        }
        return result;
    }
    // Field addition is plain XOR in this basis too, so x ^ a is the factor (x + a). The result is
    // zero whenever x < 2^j, because one factor is then x ^ x. The cost is 2^j multiplications.
    std::uint16_t w(unsigned j, std::uint16_t x) const {
        std::uint16_t p = 1;
        for (unsigned a = 0; a < (1u << j); ++a) p = mul(p, static_cast<std::uint16_t>(x ^ a));
        return p;
    }
    // Multiplies one normalised factor per set bit of k, so k = 5 gives W_0(x)/W_0(1) times
    // W_2(x)/W_2(4). For k = 0 the loop does not run and the result is the constant 1. Dividing by
    // W_j(2^j) is possible because 2^j lies outside the points 0 to 2^j - 1 where W_j vanishes.
    std::uint16_t basis(unsigned k, std::uint16_t x) const {
        std::uint16_t p = 1;
        for (unsigned j = 0; (1u << j) <= k; ++j)
            if (k & (1u << j)) p = mul(p, mul(w(j, x), inverse(w(j, static_cast<std::uint16_t>(1u << j)))));
        return p;
    }
    std::uint16_t evaluate(const std::vector<std::uint16_t>& coeffs, std::uint16_t x) const {
        std::uint16_t sum = 0;
        for (unsigned k = 0; k < coeffs.size(); ++k) sum ^= mul(coeffs[k], basis(k, x));
        return sum;
    }
    // The coefficients of the polynomial of degree < values.size() taking
    // values[i] at point (offset + i).
    std::vector<std::uint16_t> interpolate(const std::vector<std::uint16_t>& values, unsigned offset) const {
        // Gauss-Jordan elimination on an m by m + 1 matrix: row i holds the basis values at point
        // offset + i, and the last column holds the wanted value. The work is cubic in m, so this
        // suits small shapes.
        const std::size_t m = values.size();
        std::vector<std::vector<std::uint16_t>> a(m, std::vector<std::uint16_t>(m + 1));
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t k = 0; k < m; ++k)
                a[i][k] = basis(static_cast<unsigned>(k), static_cast<std::uint16_t>(offset + i));
            a[i][m] = values[i];
        }
        for (std::size_t c = 0; c < m; ++c) {
            // The pivot search has no bound check. It ends because the points are distinct and X_k
            // has degree k, which makes the matrix invertible, so a non-zero entry exists at or
            // below row c.
            std::size_t p = c;
            while (a[p][c] == 0) ++p;
            std::swap(a[p], a[c]);
            // The scale is taken before the row is changed, since the loop below turns a[c][c]
            // itself into 1.
            const std::uint16_t scale = inverse(a[c][c]);
            for (auto& cell : a[c]) cell = mul(cell, scale);
            for (std::size_t r = 0; r < m; ++r) {
                if (r == c || a[r][c] == 0) continue;
                // Copied out first: the XOR loop clears a[r][c] when k reaches c, and the later
                // columns still need the old factor.
                const std::uint16_t f = a[r][c];
                for (std::size_t k = 0; k <= m; ++k) a[r][k] ^= mul(f, a[c][k]);
            }
        }
        std::vector<std::uint16_t> out(m);
        for (std::size_t i = 0; i < m; ++i) out[i] = a[i][m];
        return out;
    }

    // Recovery symbols for one symbol position.
    std::vector<std::uint16_t> recovery(const std::vector<std::uint16_t>& data, std::size_t r) const {
        // Takes one symbol from each data shard and returns one for each of the r recovery shards.
        // use_high_rate picks which side is rounded up to a power of two and which points the data
        // occupies.
        const std::size_t d = data.size();
        std::vector<std::uint16_t> out(r);
        if (use_high_rate(d, r)) {
            // High rate puts the recovery at points 0 to r - 1 and the data from point m on. With
            // 5 data and 3 recovery symbols, m is 4, the first chunk sits at points 4 to 7, and
            // the second holds one symbol and three zeros at points 8 to 11.
            const std::size_t m = std::bit_ceil(r);
            std::vector<std::uint16_t> sum(m, 0);
            for (std::size_t first = 0; first < d; first += m) {
                std::vector<std::uint16_t> chunk(m, 0);
                for (std::size_t i = 0; i < m && first + i < d; ++i) chunk[i] = data[first + i];
                const auto coeffs = interpolate(chunk, static_cast<unsigned>(m + first));
                // Adding coefficients adds the chunk polynomials, so a single evaluation per
                // recovery point covers the whole data set.
                for (std::size_t i = 0; i < m; ++i) sum[i] ^= coeffs[i];
            }
            for (std::size_t i = 0; i < r; ++i) out[i] = evaluate(sum, static_cast<std::uint16_t>(i));
        } else {
            // Low rate swaps the sides: data padded with zeros fills points 0 to m - 1 and
            // recovery follows from m. With 3 data and 5 recovery symbols, m is 4, point 3 is
            // zero, and the recovery is read at points 4 to 8.
            const std::size_t m = std::bit_ceil(d);
            std::vector<std::uint16_t> padded(m, 0);
            std::copy(data.begin(), data.end(), padded.begin());
            const auto coeffs = interpolate(padded, 0);
            for (std::size_t i = 0; i < r; ++i) out[i] = evaluate(coeffs, static_cast<std::uint16_t>(m + i));
        }
        return out;
    }

private:
    // XORs together the basis values the set bits select. The map is linear, which is why XOR
    // means addition in both representations.
    static std::uint16_t to_poly(std::uint16_t v) {
        std::uint16_t p = 0;
        for (unsigned i = 0; i < 16; ++i)
            if (v & (1u << i)) p ^= kCantorBasis[i];
        return p;
    }
    // Indexed by a polynomial-basis word, gives the Cantor-basis word. It has an entry for each of
    // the 65536 field elements.
    std::vector<std::uint16_t> from_poly_;
};

// Byte offsets of the low and high byte of symbol k in a shard of s bytes.
std::pair<std::size_t, std::size_t> symbol_bytes(std::size_t s, std::size_t k) {
    // Shards are laid out in 64-byte pieces of 32 symbols, low bytes in the first half and high
    // bytes in the second. A shorter last piece is halved the same way: with 70 bytes, symbol 32
    // has piece = 64 and t = 6, so its bytes are at 64 and 67. The shard size must be even.
    const std::size_t piece = k / 32 * 64;
    const std::size_t within = k % 32;
    const std::size_t t = std::min<std::size_t>(64, s - piece);
    return {piece + within, piece + t / 2 + within};
}

// Needs at least one data shard, and shards of equal size, because the length is read from the
// first. Symbol positions are independent codewords, so each is gathered, encoded and scattered on
// its own.
std::vector<Bytes> reference_encode(const Reference& ref, const std::vector<Bytes>& data, std::size_t r) {
    const std::size_t s = data[0].size();
    std::vector<Bytes> out(r, Bytes(s));
    for (std::size_t k = 0; k < s / 2; ++k) {
        const auto [lo, hi] = symbol_bytes(s, k);
        std::vector<std::uint16_t> symbols;
        for (const Bytes& shard : data) symbols.push_back(static_cast<std::uint16_t>(shard[lo] | (shard[hi] << 8)));
        const auto rec = ref.recovery(symbols, r);
        for (std::size_t i = 0; i < r; ++i) {
            out[i][lo] = static_cast<std::uint8_t>(rec[i]);
            out[i][hi] = static_cast<std::uint8_t>(rec[i] >> 8);
        }
    }
    return out;
}

std::vector<Bytes> random_shards(std::size_t count, std::size_t bytes, std::mt19937& rng) {
    std::vector<Bytes> out(count, Bytes(bytes));
    for (Bytes& s : out)
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    return out;
}

// The spans borrow the shards' storage, so the shards must outlive the returned vector.
std::vector<std::span<const std::uint8_t>> views(const std::vector<Bytes>& shards) {
    return {shards.begin(), shards.end()};
}

TEST(Gf16Field, ArithmeticMatchesThePolynomialBasis) {
    const Reference ref;
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const auto a = static_cast<std::uint16_t>(rng());
        const auto b = static_cast<std::uint16_t>(rng());
        ASSERT_EQ(mul(a, b), ref.mul(a, b)) << a << " * " << b;
    }
    // Random pairs rarely hit zero or one, so these are pinned here. Zero has no logarithm, and
    // its table entry has to hold kModulus instead.
    EXPECT_EQ(mul(0, 0x1234), 0);
    EXPECT_EQ(mul(1, 0x1234), 0x1234);
    EXPECT_EQ(tables().log[0], kModulus);
}

struct Geometry {
    std::size_t data;
    std::size_t recovery;
    bool high_rate;
};

class Gf16Reference : public testing::TestWithParam<Geometry> {};

// Shards of 70 bytes: one whole piece and a partial piece of 3 symbols.
TEST_P(Gf16Reference, EveryKernelSetEncodesAsTheDefinitionSays) {
    const Geometry g = GetParam();
    // Stops the case if the shape selects the other rate form, since the comparison would then
    // pass without exercising the form it was listed for.
    ASSERT_EQ(use_high_rate(g.data, g.recovery), g.high_rate);
    // Building the reference walks the whole field, so the parameter cases share one instance.
    static const Reference ref;
    std::mt19937 rng(static_cast<unsigned>(g.data * 100 + g.recovery));
    const auto data = random_shards(g.data, 70, rng);
    const auto expected = reference_encode(ref, data, g.recovery);
    for (const Kernels& kernels : available_kernels()) {
        auto got = encode(views(data), g.recovery, kernels);
        ASSERT_TRUE(got) << kernels.name;
        EXPECT_EQ(*got, expected) << kernels.name;
    }
}

// The shapes include chunked data with a short last chunk (9 data, 2 recovery) and padded data (3
// data, 5 recovery). With one data shard m is 1, the polynomial is a constant, and the recovery
// shards equal the data.
INSTANTIATE_TEST_SUITE_P(RateForms, Gf16Reference,
                         testing::Values(Geometry{3, 3, true}, Geometry{5, 3, true}, Geometry{1, 1, true},
                                         Geometry{9, 2, true}, Geometry{3, 5, false}, Geometry{6, 5, false},
                                         Geometry{2, 7, false}, Geometry{1, 4, false}));

TEST(Gf16Kernels, OutputDoesNotDependOnThePath) {
    const auto kernels = available_kernels();
    std::printf("GF(2^16) kernel sets on this processor:");
    for (const auto& k : kernels) std::printf(" %s", k.name.data());
    std::printf("\n");
    std::mt19937 rng(11);
    struct Case {
        std::size_t data, recovery, bytes;
    };
    // The sizes vary the tail after whole 64-byte pieces: 4298 bytes is 67 pieces and 10 bytes
    // over, 6 bytes is a lone partial piece, and 9000 bytes is 140 pieces and 40 bytes over.
    for (const Case c : {Case{32, 8, 4096 + 64 * 3 + 10}, Case{20, 40, 6}, Case{100, 20, 9000}}) {
        const auto data = random_shards(c.data, c.bytes, rng);
        // The last kernel set serves as the yardstick, so the test depends on available_kernels()
        // listing the scalar one at the end.
        const auto scalar = encode(views(data), c.recovery, kernels.back());
        ASSERT_TRUE(scalar);
        for (const auto& k : kernels) {
            const auto got = encode(views(data), c.recovery, k);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *scalar) << k.name << " " << c.data << "/" << c.recovery;
        }
    }
}

// One scratch carried from block to block, through every kernel set and
// through transforms that grow and shrink, restores what a fresh decoder
// restores; nothing left from an earlier block may reach a later one.
TEST(Gf16Restore, KeptScratchGivesTheDecodersBytes) {
    struct Case {
        std::size_t data, recovery, bytes;
        // Shard numbers run through the data first and then the recovery: with 32 data shards, 33
        // means recovery shard 1. Entries are kept ascending because the results are later matched
        // by position.
        std::vector<std::size_t> lost;
    };
    const Case cases[] = {
        {32, 8, 1200, {3, 33}},
        {100, 20, 9000, {0, 50, 99, 110}},
        {32, 8, 1200, {0, 1, 2, 3, 4, 5, 6, 7}},
        {3, 5, 70, {0, 1, 2, 3}},
        {1, 1, 2, {0}},
        {200, 1000, 64, {5, 150, 199, 1199}},
        {32, 8, 1200, {31}},
    };
    std::mt19937 rng(23);
    DecodeScratch scratch;
    // The second round lets the first kernel set and case start with scratch left by the last
    // ones.
    for (int round = 0; round < 2; ++round) {
        for (const Kernels& kernels : available_kernels()) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << kernels.name << " " << c.data << "/" << c.recovery);
                const auto data = random_shards(c.data, c.bytes, rng);
                // Random recovery shards: what is restored from them is
                // still fixed by the code, and a stale byte would show.
                const auto recovery = random_shards(c.recovery, c.bytes, rng);
                auto decoder = Decoder::create(c.data, c.recovery, c.bytes, kernels);
                ASSERT_TRUE(decoder);
                std::vector<std::span<const std::uint8_t>> originals = views(data);
                std::vector<std::span<const std::uint8_t>> recoveries = views(recovery);
                for (const std::size_t i : c.lost) {
                    if (i < c.data) {
                        // An empty span marks a missing shard. The same arrays drive the decoder,
                        // which is simply not given those shards, and restore(), which receives
                        // the gaps.
                        originals[i] = {};
                    } else {
                        recoveries[i - c.data] = {};
                    }
                }
                for (std::size_t i = 0; i < c.data; ++i) {
                    if (!originals[i].empty()) {
                        ASSERT_TRUE(decoder->add_original(i, originals[i]));
                    }
                }
                for (std::size_t i = 0; i < c.recovery; ++i) {
                    if (!recoveries[i].empty()) {
                        ASSERT_TRUE(decoder->add_recovery(i, recoveries[i]));
                    }
                }
                const auto expected = decoder->decode();
                ASSERT_TRUE(expected);

                std::vector<Bytes> out;
                for (const std::size_t i : c.lost) {
                    // One output buffer per lost data shard; lost recovery shards get none. The
                    // filler makes bytes that restore() fails to write stand out in the
                    // comparison.
                    if (i < c.data) out.emplace_back(c.bytes, std::uint8_t{0x5A});
                }
                std::vector<std::span<std::uint8_t>> restored(out.begin(), out.end());
                ASSERT_TRUE(restore(originals, recoveries, c.bytes, restored, scratch, kernels));
                ASSERT_EQ(out.size(), expected->size());
                // Buffers are paired with the decoder's results by position, so this relies on the
                // result iterating in the ascending order of the lost list.
                std::size_t next = 0;
                for (const auto& [index, shard] : *expected) EXPECT_EQ(out[next++], shard) << "shard " << index;
            }
        }
    }
}

struct RoundTrip {
    std::size_t data;
    std::size_t recovery;
    std::size_t bytes;
};

class Gf16RoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(Gf16RoundTrip, RandomLossesRebuildTheData) {
    const RoundTrip g = GetParam();
    std::mt19937 rng(static_cast<unsigned>(g.data * 31 + g.recovery * 7 + g.bytes));
    const auto data = random_shards(g.data, g.bytes, rng);
    // Encoding happens once through the coder, so each kernel set below decodes the same recovery
    // shards.
    const Gf16Coder coder;
    auto recovery = coder.encode(data, g.recovery);
    ASSERT_TRUE(recovery) << recovery.error().debug_string();

    for (const Kernels& kernels : available_kernels()) {
        for (int trial = 0; trial < 4; ++trial) {
            // Lose exactly `recovery` shards (all of them from the data when it can).
            std::vector<std::size_t> order(g.data + g.recovery);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            // Trial 0 goes back to the unshuffled order, so the loss starts at shard 0: 32 data
            // and 8 recovery shards lose data 0 to 7, while 3 and 5 lose all the data and recovery
            // 0 and 1. What survives is exactly as many shards as there were data shards, the
            // least that can determine the data.
            if (trial == 0) std::iota(order.begin(), order.end(), 0);
            std::vector<bool> lost(order.size(), false);
            for (std::size_t i = 0; i < g.recovery; ++i) lost[order[i]] = true;

            auto decoder = Decoder::create(g.data, g.recovery, g.bytes, kernels);
            ASSERT_TRUE(decoder);
            for (std::size_t i = 0; i < g.data; ++i) {
                if (!lost[i]) {
                    ASSERT_TRUE(decoder->add_original(i, data[i]));
                }
            }
            for (std::size_t i = 0; i < g.recovery; ++i) {
                if (!lost[g.data + i]) {
                    ASSERT_TRUE(decoder->add_recovery(i, (*recovery)[i]));
                }
            }
            auto restored = decoder->decode();
            ASSERT_TRUE(restored) << kernels.name;
            for (std::size_t i = 0; i < g.data; ++i) {
                // Decoding is checked for lost data shards; lost recovery shards are not looked
                // up.
                if (!lost[i]) continue;
                ASSERT_TRUE(restored->contains(i));
                ASSERT_EQ(restored->at(i), data[i]) << kernels.name << " trial " << trial << " shard " << i;
            }
        }
    }
}

// Sizes are even because a symbol takes two bytes, down to a single symbol at 2 bytes. Shapes such
// as 1000 data and 200 recovery shards would be very slow for Reference, and here the original
// data is the yardstick instead.
INSTANTIATE_TEST_SUITE_P(Geometries, Gf16RoundTrip,
                         testing::Values(RoundTrip{3, 3, 64}, RoundTrip{5, 3, 128}, RoundTrip{3, 5, 70},
                                         RoundTrip{32, 8, 1200}, RoundTrip{1000, 200, 130}, RoundTrip{200, 1000, 64},
                                         RoundTrip{4, 2, 6}, RoundTrip{1, 1, 2}, RoundTrip{7, 1, 300},
                                         RoundTrip{1, 9, 10}, RoundTrip{6, 5, 20000}));

}  // namespace
}  // namespace kestrolan::fec
