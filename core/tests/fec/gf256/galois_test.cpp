/*
 * Tests GF(2^8) arithmetic in layers. slow_mul computes products bit by bit and is the yardstick
 * for the lookup tables, the inverse and the GFNI matrices. The scalar slice functions, in turn,
 * are the yardstick for the vector members the processor supports. The last two tests fix how the
 * scalar functions treat slices of unequal length and which member detection picks.
 */
#include "fec/gf256/galois.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kestrolan::fec::gf256 {
namespace {

// Carry-less multiplication modulo 0x11D, independent of the tables.
std::uint8_t slow_mul(unsigned a, unsigned b) {
    // Adds a shifted copy of a for each set bit of b, reducing after each shift so that a stays
    // below 0x100 and the result fits a byte. For 0x80 times 2, the shift gives 0x100, which
    // reduces to 0x1D.
    unsigned r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) r ^= a;
        a <<= 1;
        if (a & 0x100) a ^= 0x11D;
    }
    return static_cast<std::uint8_t>(r);
}

TEST(Galois, TablesAgreeWithTheField) {
    // The powers repeat after 255 entries, so the sum of two logarithms, at most 254 + 254 = 508,
    // can index the table without a reduction.
    for (unsigned i = 0; i < 510; ++i) ASSERT_EQ(kTables.exp_table[i], kTables.exp_table[i % 255]);
    EXPECT_EQ(kTables.exp_table[1], 2);
    // Starts at 1 because zero is no power of the generator and has no logarithm.
    for (unsigned x = 1; x < 256; ++x) ASSERT_EQ(kTables.exp_table[kTables.log_table[x]], x);
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned x = 0; x < 256; ++x)
            ASSERT_EQ(mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x)), slow_mul(c, x));
        // The split tables cover one nibble each, and a product is the XOR of two lookups: for x =
        // 0x53, low entry 3 and high entry 5.
        for (unsigned n = 0; n < 16; ++n) {
            ASSERT_EQ(kTables.mul_table_low[c][n], slow_mul(c, n));
            ASSERT_EQ(kTables.mul_table_high[c][n], slow_mul(c, n << 4));
        }
    }
    EXPECT_EQ(inv(1), 1);
    for (unsigned x = 1; x < 256; ++x) ASSERT_EQ(slow_mul(x, inv(static_cast<std::uint8_t>(x))), 1) << x;
}

TEST(Galois, GfniMatrixRowsFollowTheInstructionLayout) {
    // Applying the bit matrix by hand, as GF2P8AFFINEQB does, gives c*x.
    for (unsigned c = 0; c < 256; ++c) {
        const std::uint64_t word = kTables.gfni_table[c];
        for (unsigned x = 0; x < 256; ++x) {
            unsigned y = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                // Output bit 0 takes its row from the top byte of the word and bit 7 from the
                // lowest. For c = 1 the matrix must be the identity, so the top byte is 0x01 and
                // the lowest 0x80.
                const unsigned row = (word >> (8 * (7 - bit))) & 0xff;
                // A matrix row times x over GF(2) is the parity of the bits they share.
                y |= (__builtin_popcount(row & x) & 1u) << bit;
            }
            ASSERT_EQ(y, slow_mul(c, x)) << c << "*" << x;
        }
    }
}

TEST(Galois, EveryAvailableMemberMatchesTheScalarOne) {
    const CpuFeatures features = cpu_features();
    std::string skipped;
    std::mt19937 rng(3);
    for (const MulSliceMember& member : mul_slice_members()) {
        if (!member.supported(features)) {
            skipped += " " + std::string(member.name);
            continue;
        }
        // Lengths on both sides of 16 and 32 reach whole registers as well as leftover tails, and
        // 0 must leave nothing to do.
        for (const std::size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
            std::vector<std::uint8_t> input(len);
            std::vector<std::uint8_t> start(len);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
            // With zero outputs, overwriting and accumulating would give the same bytes, and a
            // mix-up of the two would pass.
            for (auto& b : start) b = static_cast<std::uint8_t>(rng() | 1);  // non-zero outputs
            for (const unsigned c : {0u, 1u, 2u, 0x53u, 0x8eu, 0xffu}) {
                const auto coef = static_cast<std::uint8_t>(c);
                std::vector<std::uint8_t> want = start, got = start;
                mul_slice_scalar(coef, input, want);
                member.pair.mul(coef, input, got);
                ASSERT_EQ(got, want) << member.name << " multiply len " << len << " c " << c;
                // The multiply calls overwrote both buffers, so accumulation must begin again from
                // the same starting bytes.
                want = start;
                got = start;
                mul_slice_xor_scalar(coef, input, want);
                member.pair.mul_xor(coef, input, got);
                ASSERT_EQ(got, want) << member.name << " accumulate len " << len << " c " << c;
            }
        }
    }
    std::printf("GF(2^8) kernel members not available on this processor:%s\n",
                skipped.empty() ? " none" : skipped.c_str());
}

TEST(Galois, ScalarMembersStopAtTheShorterSlice) {
    const std::vector<std::uint8_t> input = {1, 2, 3, 4};
    std::vector<std::uint8_t> output = {9, 9};
    mul_slice_scalar(2, input, output);
    EXPECT_EQ(output, (std::vector<std::uint8_t>{2, 4}));
    // Here the input is the shorter one: the fifth byte has no partner and stays 7, while the
    // others become 1^1, 1^2, 1^3 and 1^4.
    std::vector<std::uint8_t> longer = {1, 1, 1, 1, 7};
    mul_slice_xor_scalar(1, input, longer);
    EXPECT_EQ(longer, (std::vector<std::uint8_t>{0, 3, 2, 5, 7}));
}

TEST(Galois, DetectionPrefersTheWidestMemberTheProcessorHas) {
    const CpuFeatures f = cpu_features();
    const MulSlicePair chosen = detect_mul_slice();
    // The order of the branches is the rule under test: AVX2 is asked before GFNI alone, so the
    // SSE form of GFNI is expected just where AVX2 is absent. The comparison is on the mul
    // pointer.
    MulSliceFn want = mul_slice_scalar;
    if (f.gfni && f.avx2)
        want = wrap_mul_slice_gfni_avx2;
    else if (f.avx2)
        want = wrap_mul_slice_avx2;
    else if (f.gfni)
        want = wrap_mul_slice_gfni_sse;
    else if (f.ssse3)
        want = wrap_mul_slice_ssse3;
    EXPECT_EQ(chosen.mul, want);
}

}  // namespace
}  // namespace kestrolan::fec::gf256
