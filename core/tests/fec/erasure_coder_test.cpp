#include "fec/erasure_coder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "fec/gf16.h"
#include "fec/gf8.h"

namespace kestrolan::fec {
namespace {

using Block = std::vector<std::optional<Shard>>;

const Gf8Coder kGf8;
const Gf16Coder kGf16;
const ErasureCoder* const kCoders[] = {&kGf8, &kGf16};

std::vector<Shard> random_data(std::size_t count, std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Shard> out(count, Shard(bytes));
    for (Shard& s : out)
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    return out;
}

Block block_of(const std::vector<Shard>& data, const std::vector<Shard>& recovery) {
    Block b(data.begin(), data.end());
    b.insert(b.end(), recovery.begin(), recovery.end());
    return b;
}

TEST(ErasureCoder, SchemesNumberTheCodes) {
    EXPECT_EQ(kGf8.scheme(), 0);
    EXPECT_EQ(kGf16.scheme(), 1);
}

TEST(ErasureCoder, CollectOriginalsNeedsEveryDataShard) {
    const Block full = {Shard{1}, Shard{2}, std::nullopt};
    auto got = collect_originals(full, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<Shard>{{1}, {2}}));
    const Block holed = {Shard{1}, std::nullopt, Shard{3}};
    auto missing = collect_originals(holed, 2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), FecError::backend("reconstruction left an original missing"));
}

// Checks every coder makes on a received block, in order, with the same texts.
TEST(ErasureCoder, ReconstructChecksComeInOrder) {
    struct Case {
        const char* name;
        std::size_t data, recovery;
        Block shards;
        FecError error;
    };
    const Case cases[] = {
        {"count", 2, 1, {Shard{1, 2}, Shard{3, 4}}, FecError::config("received length must equal data + recovery")},
        // Unequal lengths win over too few shards.
        {"lengths",
         3,
         2,
         {Shard{1, 2}, std::nullopt, std::nullopt, Shard{1, 2, 3, 4}, std::nullopt},
         FecError::config("shards in a block must be equal length")},
        {"too few",
         3,
         2,
         {Shard{1, 2}, std::nullopt, Shard{5, 6}, std::nullopt, std::nullopt},
         FecError::too_few_shards(2, 3)},
        {"nothing", 2, 2, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, FecError::too_few_shards(0, 2)},
    };
    for (const ErasureCoder* coder : kCoders) {
        for (const Case& c : cases) {
            Block shards = c.shards;
            auto result = coder->reconstruct(c.data, c.recovery, shards);
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << "scheme " << int(coder->scheme()) << " " << c.name;
        }
    }
}

TEST(ErasureCoder, EncodeChecks) {
    struct Case {
        const char* name;
        std::vector<Shard> data;
        std::size_t recovery;
        FecError gf8, gf16;
    };
    const Case cases[] = {
        {"no data", {}, 2, FecError::config("no data shards"), FecError::config("no data shards")},
        {"lengths",
         {{1, 2}, {3}},
         1,
         FecError::config("data shards must be equal length"),
         FecError::config("data shards must be equal length")},
        {"empty", {{}, {}}, 1, FecError::backend("gf8 encode"), FecError::backend("gf16 encode")},
        {"counts", std::vector<Shard>(200, Shard(4)), 100, FecError::config("invalid GF(2^8) shard counts"),
         FecError::config("invalid GF(2^8) shard counts")},
    };
    for (const Case& c : cases) {
        auto gf8 = kGf8.encode(c.data, c.recovery);
        ASSERT_FALSE(gf8) << c.name;
        EXPECT_EQ(gf8.error(), c.gf8) << c.name;
        if (std::string_view(c.name) == "counts") continue;  // 300 shards is fine for GF(2^16)
        auto gf16 = kGf16.encode(c.data, c.recovery);
        ASSERT_FALSE(gf16) << c.name;
        EXPECT_EQ(gf16.error(), c.gf16) << c.name;
    }
    for (const ErasureCoder* coder : kCoders) {
        auto none = coder->encode(random_data(3, 8, 1), 0);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
}

TEST(ErasureCoder, AllDataPresentIsReturnedAsIs) {
    // Odd-length shards would stop a GF(2^16) decoder: none may be built.
    const auto data = random_data(3, 5, 2);
    for (const ErasureCoder* coder : kCoders) {
        Block shards = block_of(data, {Shard(5, 0), Shard(5, 1)});
        shards[3].reset();
        auto got = coder->reconstruct(3, 2, shards);
        ASSERT_TRUE(got) << int(coder->scheme());
        EXPECT_EQ(*got, data);
    }
    // Nor for counts beyond the GF(2^16) limits.
    Block many(70000, Shard(2, 7));
    auto got = kGf16.reconstruct(40000, 30000, many);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 40000u);
}

TEST(ErasureCoder, NoRecoveryShardsReturnsTheData) {
    const auto data = random_data(2, 4, 3);
    for (const ErasureCoder* coder : kCoders) {
        Block shards = block_of(data, {});
        auto got = coder->reconstruct(2, 0, shards);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, data);
    }
}

TEST(ErasureCoder, LostShardsAreRebuilt) {
    struct Case {
        std::size_t data, recovery, bytes;
        std::vector<std::size_t> lost;
    };
    const Case cases[] = {
        {4, 2, 10, {1, 3}},
        {3, 2, 6, {0, 4}},
        {10, 4, 1200, {0, 1, 2, 13}},
        {1, 1, 2, {0}},
    };
    for (const ErasureCoder* coder : kCoders) {
        for (const Case& c : cases) {
            const auto data = random_data(c.data, c.bytes, static_cast<unsigned>(c.data));
            auto recovery = coder->encode(data, c.recovery);
            ASSERT_TRUE(recovery);
            ASSERT_EQ(recovery->size(), c.recovery);
            Block shards = block_of(data, *recovery);
            for (const std::size_t i : c.lost) shards[i].reset();
            auto got = coder->reconstruct(c.data, c.recovery, shards);
            ASSERT_TRUE(got) << got.error().debug_string();
            EXPECT_EQ(*got, data) << "scheme " << int(coder->scheme()) << " " << c.data << "/" << c.recovery;
        }
    }
}

// Shards 1 and 3 of a 4+2 block rebuilt from parity made by hand with the
// matrix rows (inv(2), inv(3), inv(4), inv(5)) and (inv(3), inv(2), inv(5), inv(4)).
TEST(Gf8Coder, RebuildsAgainstHostParity) {
    const std::vector<Shard> data = {{0x00, 0x01, 0xff}, {0x11, 0x22, 0x33}, {0x80, 0x40, 0x20}, {0xde, 0xad, 0xbe}};
    Block shards = {data[0], std::nullopt, data[2], std::nullopt, Shard{0xe2, 0xf0, 0xce}, Shard{0x46, 0x3b, 0x3a}};
    auto got = kGf8.reconstruct(4, 2, shards);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
}

TEST(Gf8Coder, RefusesMoreThan256Shards) {
    Block shards(300, Shard(4, 0));
    auto got = kGf8.reconstruct(200, 100, shards);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FecError::config("invalid GF(2^8) shard counts"));
}

TEST(Gf8Coder, EmptyPresentShardIsABackendFailure) {
    Block shards = {Shard{}, std::nullopt, Shard{}};
    auto got = kGf8.reconstruct(2, 1, shards);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FecError::backend("gf8 reconstruct"));
}

TEST(Gf16Coder, BadShardLengthsAndCounts) {
    auto odd = kGf16.encode(random_data(2, 5, 4), 1);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), FecError::config("GF(2^16) shard length must be even"));

    struct Case {
        const char* name;
        std::size_t data, recovery;
        Block shards;
    };
    const Case cases[] = {
        {"odd", 2, 1, {Shard(5, 1), std::nullopt, Shard(5, 2)}},
        {"empty", 2, 1, {Shard{}, std::nullopt, Shard{}}},
        {"counts", 40000, 30000, {}},
    };
    for (const Case& c : cases) {
        Block shards = c.shards;
        if (shards.empty()) {
            shards.assign(c.data + c.recovery, std::nullopt);
            for (std::size_t i = 1; i < shards.size(); ++i) shards[i] = Shard(2, 0);
        }
        auto got = kGf16.reconstruct(c.data, c.recovery, shards);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), FecError::backend("gf16 decode")) << c.name;
    }
    auto too_many = kGf16.encode(std::vector<Shard>(40000, Shard(2)), 30000);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), FecError::backend("gf16 encode"));
}

}  // namespace
}  // namespace kestrolan::fec
