/*
 * Tests the Reed-Solomon codec from its matrix up to whole rebuilds. The encoding matrix is
 * checked against its formula and hand-worked parity, then each kernel member the CPU supports is
 * compared with the scalar one. The rebuild tests encode a block, drop shards by resetting their
 * optionals, call reconstruct_data and compare with the encoded shards. The last tests look at the
 * decode matrices themselves and at the cache that keeps one per loss pattern. Random engines have
 * fixed seeds, so a given standard library repeats the same engine output on each run.
 */
#include "fec/gf256/reed_solomon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace kestrolan::fec::gf256 {
namespace {

using Shard = ReedSolomon::Shard;
using Block = std::vector<std::optional<Shard>>;

// Only the data shards get random bytes; the parity shards stay zero until encode fills them. The
// generator is taken by reference, so successive blocks from one test differ.
std::vector<Shard> random_block(std::size_t data, std::size_t parity, std::size_t bytes, std::mt19937& rng) {
    std::vector<Shard> shards(data + parity, Shard(bytes, 0));
    for (std::size_t i = 0; i < data; ++i)
        for (auto& b : shards[i]) b = static_cast<std::uint8_t>(rng());
    return shards;
}

// Copies each shard into a filled optional. Tests can then reset entries to mark them lost while
// the original shards stay whole for the comparison.
Block as_block(const std::vector<Shard>& shards) { return {shards.begin(), shards.end()}; }

TEST(ReedSolomon, CountsOutsideTheLimitsAreRefused) {
    struct Case {
        std::size_t data, parity;
        std::optional<CodecError> error;
    };
    // The sum is what counts for the upper limit: 200 + 57 = 257 is refused, while 200 + 56 and
    // 255 + 1 both reach 256 and pass. Neither side may be zero, and 1 + 1 is the smallest shape
    // accepted.
    for (const Case c : {Case{0, 4, CodecError::TooFewDataShards}, Case{4, 0, CodecError::TooFewParityShards},
                         Case{200, 57, CodecError::TooManyShards}, Case{200, 56, std::nullopt},
                         Case{1, 1, std::nullopt}, Case{255, 1, std::nullopt}}) {
        auto rs = ReedSolomon::create(c.data, c.parity);
        if (c.error) {
            ASSERT_FALSE(rs) << c.data << "/" << c.parity;
            EXPECT_EQ(rs.error(), *c.error);
        } else {
            ASSERT_TRUE(rs) << c.data << "/" << c.parity;
            EXPECT_EQ(rs->total_shard_count(), c.data + c.parity);
        }
    }
}

// Rows 0 and 1 pass the data through unchanged. Parity row i has inv(i ^ (P + j)) in column j, so
// with P = 2 row 0 holds inv(2), inv(3), and row 1 holds inv(1 ^ 2) = inv(3), inv(1 ^ 3) = inv(2).
TEST(ReedSolomon, EncodingMatrixIsIdentityOverCauchyRows) {
    auto rs = ReedSolomon::create(2, 2);
    ASSERT_TRUE(rs);
    Matrix want(4, 2);
    want.set(0, 0, 1);
    want.set(1, 1, 1);
    want.set(2, 0, 0x8e);  // inv(2)
    want.set(2, 1, 0xf4);  // inv(3)
    want.set(3, 0, 0xf4);
    want.set(3, 1, 0x8e);
    EXPECT_EQ(rs->encoding_matrix(), want);

    // At 256 shards the formula uses the whole byte range: i runs from 0 to 55 and 56 + j from 56
    // to 255. The two ranges never meet, so the XOR is never zero and each inverse exists.
    auto big = ReedSolomon::create(200, 56);
    ASSERT_TRUE(big);
    for (std::size_t i = 0; i < 56; ++i)
        for (std::size_t j = 0; j < 200; ++j)
            ASSERT_EQ(big->encoding_matrix().get(200 + i, j), inv(static_cast<std::uint8_t>(i ^ (56 + j))));
}

// Parity worked out by hand from the matrix definition (rows of inverses of
// i XOR (P + j) over GF(2^8) modulo 0x11D).
TEST(ReedSolomon, KnownAnswers) {
    struct Case {
        std::size_t data, parity;
        std::vector<Shard> shards;  // data, then the expected parity
    };
    // The first case can be followed by hand. With P = 2 its factors are inv(2) and inv(3): 0x2d
    // doubled is 0x5a, and 0x36 times 3 is 0x36 ^ 0x6c = 0x5a.
    const Case cases[] = {
        // The smallest shape a compiler that folds the matrix broadcast into
        // the AVX-512 affine instruction got wrong.
        {1, 2, {{0x5a}, {0x2d}, {0x36}}},
        {2,
         2,
         {{0x01, 0x02, 0x03, 0x04}, {0x10, 0x20, 0x30, 0x40}, {0x75, 0xea, 0x9f, 0xc9}, {0xfc, 0xe5, 0x19, 0xd7}}},
        {4,
         2,
         {{0x00, 0x01, 0xff},
          {0x11, 0x22, 0x33},
          {0x80, 0x40, 0x20},
          {0xde, 0xad, 0xbe},
          {0xe2, 0xf0, 0xce},
          {0x46, 0x3b, 0x3a}}},
    };
    for (const MulSliceMember& member : mul_slice_members()) {
        // Members this CPU cannot run are skipped, so the kernels covered depend on the machine
        // that runs the test.
        if (!member.supported(cpu_features())) continue;
        for (const Case& c : cases) {
            auto rs = ReedSolomon::create_with(c.data, c.parity, member.pair);
            ASSERT_TRUE(rs);
            std::vector<Shard> shards = c.shards;
            // Parity starts as 0xAA rather than zero, so an encode that added to the old bytes
            // instead of replacing them would fail.
            for (std::size_t i = c.data; i < shards.size(); ++i) std::ranges::fill(shards[i], 0xAA);
            ASSERT_TRUE(rs->encode(shards));
            EXPECT_EQ(shards, c.shards) << member.name;
        }
    }
}

// The vector paths sum several outputs per pass, work in slices along the
// shard and finish with overlapping or byte-wise steps; all of it must give
// the scalar member's bytes.
TEST(ReedSolomon, EveryMemberEncodesTheScalarBytes) {
    std::mt19937 rng(9);
    const MulSlicePair scalar = {mul_slice_scalar, mul_slice_xor_scalar};
    struct Case {
        std::size_t data, parity, bytes;
    };
    // The lengths sit on and around vector widths: 31 and 33 about 32, exactly 64, and 2048 + 63,
    // which leaves a long tail. A single byte leaves no room for a full vector, and 70000 makes a
    // long shard. The parity counts vary as well, so outputs are grouped in different ways.
    for (const Case c : {Case{3, 1, 1}, Case{3, 5, 31}, Case{7, 6, 33}, Case{10, 9, 100}, Case{2, 3, 64},
                         Case{200, 7, 2048 + 63}, Case{130, 2, 70000}}) {
        auto reference = ReedSolomon::create_with(c.data, c.parity, scalar);
        ASSERT_TRUE(reference);
        auto want = random_block(c.data, c.parity, c.bytes, rng);
        ASSERT_TRUE(reference->encode(want));
        for (const MulSliceMember& member : mul_slice_members()) {
            if (!member.supported(cpu_features())) continue;
            auto rs = ReedSolomon::create_with(c.data, c.parity, member.pair);
            ASSERT_TRUE(rs);
            // The copy carries the data together with the scalar parity. Only the parity is
            // overwritten before encoding, so the comparison also shows that the data shards were
            // left untouched.
            auto got = want;
            for (std::size_t i = c.data; i < got.size(); ++i) std::ranges::fill(got[i], 0x5A);
            ASSERT_TRUE(rs->encode(got));
            ASSERT_EQ(got, want) << member.name << " " << c.data << "/" << c.parity << " x " << c.bytes;
        }
    }
}

// With one data shard the only column is j = 0, so parity shard i is the data times inv(i ^ P).
// For P = 1 that is inv(1) = 1 and the parity is a plain copy; for P = 3 the factors are inv(3),
// inv(2) and inv(1).
TEST(ReedSolomon, SingleDataShardParityIsAMultiple) {
    const Shard data = {0x00, 0x01, 0x5a, 0xff};
    for (const std::size_t parity : {1, 3}) {
        auto rs = ReedSolomon::create(1, parity);
        ASSERT_TRUE(rs);
        std::vector<Shard> shards(1 + parity, Shard(data.size()));
        shards[0] = data;
        ASSERT_TRUE(rs->encode(shards));
        for (std::size_t i = 0; i < parity; ++i) {
            Shard want(data.size());
            for (std::size_t k = 0; k < data.size(); ++k)
                want[k] = mul(inv(static_cast<std::uint8_t>(i ^ parity)), data[k]);
            EXPECT_EQ(shards[1 + i], want);
        }
        if (parity == 1) {
            EXPECT_EQ(shards[1], data);
        }
    }
}

TEST(ReedSolomon, EncodeRefusesMalformedShardLists) {
    auto rs = ReedSolomon::create(2, 1);
    ASSERT_TRUE(rs);
    struct Case {
        std::vector<Shard> shards;
        CodecError error;
    };
    // Each list breaks one rule of a 2 + 1 codec: one shard too few, one too many, the right
    // number with no bytes, and the right number with one shard shorter than the others.
    const Case cases[] = {
        {{{1}, {2}}, CodecError::WrongShardCount},
        {{{1}, {2}, {0}, {0}}, CodecError::WrongShardCount},
        {{{}, {}, {}}, CodecError::EmptyShard},
        {{{1, 2}, {3}, {0, 0}}, CodecError::UnequalShardLength},
    };
    // The case is taken by value because encode needs shards it can write to and the table is
    // const.
    for (Case c : cases) {
        auto result = rs->encode(c.shards);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(ReedSolomon, ReconstructRefusesMalformedShardLists) {
    auto rs = ReedSolomon::create(2, 2);
    ASSERT_TRUE(rs);
    struct Case {
        Block shards;
        CodecError error;
    };
    // The third case keeps exactly the two shards a 2 + 2 codec needs, so only their lengths can
    // be the reason for refusal. In the last case the lengths agree, but one shard is present
    // where two are needed.
    const Case cases[] = {
        {{Shard{1}, std::nullopt, Shard{2}}, CodecError::WrongShardCount},
        {{Shard{}, std::nullopt, Shard{}, Shard{}}, CodecError::EmptyShard},
        {{Shard{1, 2}, std::nullopt, Shard{2}, std::nullopt}, CodecError::UnequalShardLength},
        {{Shard{1}, std::nullopt, std::nullopt, std::nullopt}, CodecError::TooFewShardsPresent},
    };
    for (Case c : cases) {
        auto result = rs->reconstruct_data(c.shards);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(ReedSolomon, AllDataPresentChangesNothing) {
    std::mt19937 rng(1);
    auto rs = ReedSolomon::create(4, 3);
    ASSERT_TRUE(rs);
    auto shards = random_block(4, 3, 50, rng);
    ASSERT_TRUE(rs->encode(shards));
    Block block = as_block(shards);
    // All three parity shards are dropped, leaving just the four data shards.
    for (std::size_t i = 4; i < 7; ++i) block[i].reset();
    const Block before = block;
    ASSERT_TRUE(rs->reconstruct_data(block));
    // The lost parity stays empty, because reconstruct_data restores data shards only. With no
    // data missing there is also nothing to invert, so the cache count stays at 0.
    EXPECT_EQ(block, before);
    EXPECT_EQ(rs->cached_decode_matrices(), 0u);
}

// Every way of losing P shards of a small block, with every kernel member.
TEST(ReedSolomon, AnyParityCountOfLossesRebuildsTheData) {
    std::mt19937 rng(2);
    constexpr std::size_t kData = 5, kParity = 3, kTotal = kData + kParity;
    for (const MulSliceMember& member : mul_slice_members()) {
        if (!member.supported(cpu_features())) continue;
        auto rs = ReedSolomon::create_with(kData, kParity, member.pair);
        ASSERT_TRUE(rs);
        auto shards = random_block(kData, kParity, 77, rng);
        ASSERT_TRUE(rs->encode(shards));
        // Each bit of the mask stands for one shard. Of the 256 masks over 8 shards, 56 have
        // exactly three bits set, and those are all the ways to lose as many shards as there is
        // parity.
        for (unsigned mask = 0; mask < (1u << kTotal); ++mask) {
            if (std::popcount(mask) != static_cast<int>(kParity)) continue;
            Block block = as_block(shards);
            for (std::size_t i = 0; i < kTotal; ++i)
                if (mask & (1u << i)) block[i].reset();
            ASSERT_TRUE(rs->reconstruct_data(block));
            // An optional still empty compares unequal to a shard, so this catches data that was
            // not rebuilt as well as data rebuilt wrongly.
            for (std::size_t i = 0; i < kData; ++i) ASSERT_EQ(block[i], shards[i]) << member.name << " mask " << mask;
            for (std::size_t i = kData; i < kTotal; ++i) EXPECT_EQ(block[i].has_value(), !(mask & (1u << i)));
        }
    }
}

TEST(ReedSolomon, LargeBlocksRebuildFromRandomLosses) {
    std::mt19937 rng(4);
    struct Case {
        std::size_t data, parity, bytes;
    };
    // The shapes stretch different limits: 200 + 56 uses all 256 shards, 32 + 8 has long shards,
    // and 1 + 255 must rebuild from a single survivor.
    for (const Case c : {Case{200, 56, 1200}, Case{32, 8, 70000}, Case{1, 255, 33}}) {
        auto rs = ReedSolomon::create(c.data, c.parity);
        ASSERT_TRUE(rs);
        auto shards = random_block(c.data, c.parity, c.bytes, rng);
        ASSERT_TRUE(rs->encode(shards));
        std::vector<std::size_t> order(c.data + c.parity);
        std::iota(order.begin(), order.end(), 0);
        // Shuffling the indexes and dropping the first P of them gives P distinct losses, spread
        // over data and parity. Exactly as many shards remain as there are data shards, the fewest
        // that still allow a rebuild.
        std::shuffle(order.begin(), order.end(), rng);
        Block block = as_block(shards);
        for (std::size_t i = 0; i < c.parity; ++i) block[order[i]].reset();
        ASSERT_TRUE(rs->reconstruct_data(block));
        for (std::size_t i = 0; i < c.data; ++i) ASSERT_EQ(block[i], shards[i]) << c.data << "/" << c.parity;
    }
}

TEST(ReedSolomon, CachedDecodeMatrixEqualsAFreshOne) {
    auto rs = ReedSolomon::create(6, 4);
    ASSERT_TRUE(rs);
    // Data shards 1 and 4 are lost, so parity shards 6 and 8 stand in for them and bring the list
    // to the six rows needed. Shards 7 and 9 are lost parity.
    const std::vector<std::size_t> valid = {0, 2, 3, 5, 6, 8};
    const std::vector<std::size_t> missing = {1, 4, 7, 9};
    auto first = rs->get_data_decode_matrix(valid, missing);
    ASSERT_TRUE(first);
    EXPECT_EQ(rs->cached_decode_matrices(), 1u);
    auto cached = rs->get_data_decode_matrix(valid, missing);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *first);

    // The decode matrix really inverts the rows of the valid shards.
    Matrix rows(6, 6);
    // Row k is the encoding row of valid[k], so the order of the valid list also fixes the order
    // of the decode matrix's columns. Filling the rows in another order would not give the
    // identity.
    for (std::size_t k = 0; k < 6; ++k)
        for (std::size_t c = 0; c < 6; ++c) rows.set(k, c, rs->encoding_matrix().get(valid[k], c));
    EXPECT_EQ(rows.multiply(*first), Matrix::identity(6));
}

// Rebuilds served from the cache, interleaved with another loss pattern so a
// hit must find its own entry: small decodings are copied out of the cache,
// large ones held by reference, and both must give the encoded bytes.
TEST(ReedSolomon, RebuildsFromTheCacheGiveTheEncodedData) {
    std::mt19937 rng(6);
    struct Case {
        std::size_t data, parity;
        std::vector<std::size_t> first, second;  // lost shards
    };
    std::vector<std::size_t> thirty_data(30);  // 30 rows of 40 coefficients
    std::iota(thirty_data.begin(), thirty_data.end(), 3);
    // The patterns mix the kinds of loss: data only, as in {0, 1} of 10 + 2, and data with parity,
    // as in {3, 11}, where 11 is a parity shard. Each pattern loses at least one data shard, since
    // otherwise no matrix would be needed.
    const Case cases[] = {
        {10, 2, {0, 1}, {3, 11}},
        {5, 3, {1, 4, 6}, {0, 2, 4}},
        {40, 30, thirty_data, {5, 41, 50}},
    };
    for (const Case& c : cases) {
        auto rs = ReedSolomon::create(c.data, c.parity);
        ASSERT_TRUE(rs);
        auto shards = random_block(c.data, c.parity, 333, rng);
        ASSERT_TRUE(rs->encode(shards));
        // The first two rounds each build a matrix and the next three find theirs again, so five
        // rebuilds leave two entries.
        for (const auto* lost : {&c.first, &c.second, &c.first, &c.second, &c.first}) {
            Block block = as_block(shards);
            for (const std::size_t i : *lost) block[i].reset();
            ASSERT_TRUE(rs->reconstruct_data(block));
            for (std::size_t i = 0; i < c.data; ++i) ASSERT_EQ(block[i], shards[i]) << c.data << " shard " << i;
        }
        EXPECT_EQ(rs->cached_decode_matrices(), 2u);
    }
}

// The decode matrix is built from the block's structure; it must be exactly
// the full inversion of the valid rows.
TEST(ReedSolomon, DecodeMatrixEqualsTheFullInversion) {
    std::mt19937 rng(12);
    struct Case {
        std::size_t data, parity;
    };
    for (const Case c : {Case{1, 3}, Case{10, 4}, Case{32, 8}, Case{200, 56}}) {
        auto rs = ReedSolomon::create(c.data, c.parity);
        ASSERT_TRUE(rs);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<std::size_t> order(c.data + c.parity);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            // The number of losses cycles from 0 up to P and never passes it, so enough shards
            // survive to fill the valid list. With P = 3 the 20 trials run through 0 to 3 five
            // times; with P = 56 they reach 19.
            const std::size_t lose = static_cast<std::size_t>(trial) % (c.parity + 1);
            std::vector<bool> lost(order.size(), false);
            for (std::size_t i = 0; i < lose; ++i) lost[order[i]] = true;
            std::vector<std::size_t> valid, missing;
            // Walking the indexes in order keeps both lists ascending and takes the earliest
            // survivors, so data shards come before parity. Once the valid list is full, later
            // survivors go into neither list. With no losses it is 0 to data - 1, and the rows
            // form the identity.
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (lost[i])
                    missing.push_back(i);
                else if (valid.size() < c.data)
                    valid.push_back(i);
            }
            Matrix rows(c.data, c.data);
            for (std::size_t k = 0; k < c.data; ++k)
                for (std::size_t col = 0; col < c.data; ++col)
                    rows.set(k, col, rs->encoding_matrix().get(valid[k], col));
            // This inverse comes from the general Matrix::invert and serves as the reference. An
            // inverse is unique, so any correct shortcut must give exactly the same bytes.
            auto full = rows.invert();
            ASSERT_TRUE(full);
            auto got = rs->get_data_decode_matrix(valid, missing);
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, *full) << c.data << "/" << c.parity << " trial " << trial;
        }
    }
}

TEST(ReedSolomon, CacheIsEmptiedWhenItOutgrowsItsBound) {
    auto rs = ReedSolomon::create(4, 250);
    ASSERT_TRUE(rs);
    const std::vector<std::size_t> valid = {0, 1, 2, 4};  // data 3 rebuilt from the first parity row
    std::size_t made = 0;
    // The valid list stays the same and only the second missing index changes, yet each pass adds
    // an entry, so the missing list is part of the cache key. After 254 passes the cache holds 254
    // matrices.
    for (std::size_t lost_parity = 5; made < 254; ++lost_parity, ++made) {
        const std::vector<std::size_t> missing = {3, lost_parity};
        ASSERT_TRUE(rs->get_data_decode_matrix(valid, missing));
    }
    EXPECT_EQ(rs->cached_decode_matrices(), 254u);
    // A pattern not seen before, with shard 3 alone missing, is one more than the cache holds. The
    // old entries are dropped together and only the new matrix remains, so the count falls from
    // 254 to 1.
    ASSERT_TRUE(rs->get_data_decode_matrix(valid, std::vector<std::size_t>{3}));
    EXPECT_EQ(rs->cached_decode_matrices(), 1u);
}

}  // namespace
}  // namespace kestrolan::fec::gf256
