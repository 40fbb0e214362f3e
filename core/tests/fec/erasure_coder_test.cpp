/*
 * Holds the GF(2^8) and GF(2^16) erasure coders to one contract: the same checks in the same
 * order, the same error texts where they share them, and the same bytes from both ways of
 * rebuilding. Blocks list the data shards first and the recovery shards after them, with an empty
 * optional for a lost one. Most tests encode seeded random data, remove shards and rebuild. One
 * instead uses parity fixed in the test, since a round trip alone cannot show that the matrix is
 * the agreed one.
 */
#include "fec/erasure_coder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <span>

#include "fec/gf16.h"
#include "fec/gf8.h"

namespace kestrolan::fec {
namespace {

using Block = std::vector<std::optional<Shard>>;

const Gf8Coder kGf8;
const Gf16Coder kGf16;
const ErasureCoder* const kCoders[] = {&kGf8, &kGf16};

// The seed makes a failure repeatable: the standard fixes the number sequence of mt19937, so the
// same call gives the same bytes on every platform.
std::vector<Shard> random_data(std::size_t count, std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Shard> out(count, Shard(bytes));
    for (Shard& s : out)
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Recovery shard j lands at index data.size() + j. The tables of lost shards count this way: in a
// 10 + 4 block, index 13 is the last recovery shard.
Block block_of(const std::vector<Shard>& data, const std::vector<Shard>& recovery) {
    Block b(data.begin(), data.end());
    b.insert(b.end(), recovery.begin(), recovery.end());
    return b;
}

// Wraps a coder without passing on its buffer-owning form, so that the
// interface's own form (through reconstruct) runs.
class ThroughReconstruct final : public ErasureCoder {
public:
    explicit ThroughReconstruct(const ErasureCoder& real) : real_(real) {}
    std::uint8_t scheme() const override { return real_.scheme(); }
    std::expected<std::vector<Shard>, FecError> encode(std::span<const Shard> data,
                                                       std::size_t recovery) const override {
        return real_.encode(data, recovery);
    }
    std::expected<std::vector<Shard>, FecError> reconstruct(std::size_t data, std::size_t recovery,
                                                            std::span<std::optional<Shard>> shards) const override {
        return real_.reconstruct(data, recovery, shards);
    }

private:
    // Held by reference, so the wrapped coder must outlive the wrapper.
    const ErasureCoder& real_;
};

// reconstruct_into on `shards`, its lost data shards written into buffers
// of `bytes`; what reconstruct would return for the same block.
std::expected<std::vector<Shard>, FecError> rebuild_into(const ErasureCoder& coder, std::size_t data,
                                                         std::size_t recovery, const Block& shards, std::size_t bytes,
                                                         CoderWorkspace* workspace) {
    // In this form an empty view stands for a lost shard, so a shard that is present but has no
    // bytes looks lost as well.
    std::vector<std::span<const std::uint8_t>> views;
    for (const auto& s : shards)
        views.push_back(s ? std::span<const std::uint8_t>(*s) : std::span<const std::uint8_t>());
    // Sized once, before any span is taken. The spans in restored point into these shards'
    // buffers, so no shard may be resized again before reconstruct_into has written to it.
    std::vector<Shard> out(data);
    std::vector<std::span<std::uint8_t>> restored;
    // The second bound matters for blocks that are deliberately too short; the coder has to see
    // them and refuse them, not this loop.
    for (std::size_t i = 0; i < data && i < shards.size(); ++i) {
        if (shards[i]) {
            out[i] = *shards[i];
        } else {
            out[i].assign(bytes, 0xA5);  // stale bytes, as a pooled buffer has
            // Only lost data shards get a buffer, in rising index order. With shards 1 and 3 lost,
            // restored[0] is shard 1 and restored[1] is shard 3; lost recovery shards get none.
            restored.emplace_back(out[i]);
        }
    }
    auto done = coder.reconstruct_into(data, recovery, views, restored, workspace);
    if (!done) return std::unexpected(done.error());
    return out;
}

TEST(ErasureCoder, SchemesNumberTheCodes) {
    EXPECT_EQ(kGf8.scheme(), 0);
    EXPECT_EQ(kGf16.scheme(), 1);
}

TEST(ErasureCoder, CollectOriginalsNeedsEveryDataShard) {
    // The hole is at index 2, past the two data shards, so it must not matter.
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
    // Each block breaks a rule that both coders check alike. In the last two, the error carries
    // the number of shards present and the number needed, which is the data count.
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
            // reconstruct takes a span it may write to, so each coder gets a copy and the table
            // stays as written.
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
    // Encoding has its own wording for unequal lengths. Shards of zero length pass the shared
    // checks and fail inside each coder, which is why the expected errors are kept per coder.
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
    // Asking for no recovery shards is a success with an empty list, not an error.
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
        // Index 3 is the first recovery shard. The block is incomplete, but all three data shards
        // are there, so nothing needs decoding.
        shards[3].reset();
        auto got = coder->reconstruct(3, 2, shards);
        ASSERT_TRUE(got) << int(coder->scheme());
        EXPECT_EQ(*got, data);
    }
    // Nor for counts beyond the GF(2^16) limits.
    Block many(70000, Shard(2, 7));
    // 70,000 shards are more than GF(2^16) can decode, yet the call succeeds because the complete
    // data is returned before those limits are looked at.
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
    // Each case loses exactly as many shards as there are recovery shards, the most a block can
    // bear: 3 + 2 without shards 0 and 4 leaves just the three needed. All lengths are even, as
    // GF(2^16) demands.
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
            // Shards are removed only after encoding, so data stays whole as the reference for the
            // comparison.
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
    // The coefficient for recovery shard r and data shard i is inv(r xor (2 + i)), where 2 is the
    // recovery count: the row for r = 1 starts with 1 xor 2 = 3, then 1 xor 3 = 2. Encoding and
    // decoding with some other matrix would agree with each other and pass the round trips, but
    // not match this parity.
    const std::vector<Shard> data = {{0x00, 0x01, 0xff}, {0x11, 0x22, 0x33}, {0x80, 0x40, 0x20}, {0xde, 0xad, 0xbe}};
    Block shards = {data[0], std::nullopt, data[2], std::nullopt, Shard{0xe2, 0xf0, 0xce}, Shard{0x46, 0x3b, 0x3a}};
    auto got = kGf8.reconstruct(4, 2, shards);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
}

TEST(Gf8Coder, RefusesMoreThan256Shards) {
    // Every data shard is present and the call must still fail. Here GF(2^8) differs from
    // GF(2^16), which returns complete data whatever the counts.
    Block shards(300, Shard(4, 0));
    auto got = kGf8.reconstruct(200, 100, shards);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FecError::config("invalid GF(2^8) shard counts"));
}

TEST(Gf8Coder, EmptyPresentShardIsABackendFailure) {
    // Two of the two needed shards are present and their lengths agree at zero, so the shared
    // checks pass and the failure comes from the coder itself.
    Block shards = {Shard{}, std::nullopt, Shard{}};
    auto got = kGf8.reconstruct(2, 1, shards);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FecError::backend("gf8 reconstruct"));
}

TEST(Gf16Coder, BadShardLengthsAndCounts) {
    // Encoding names the odd length in a config error, while rebuilding reports the same fault
    // only as a general "gf16 decode" failure, as the table below expects.
    auto odd = kGf16.encode(random_data(2, 5, 4), 1);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), FecError::config("GF(2^16) shard length must be even"));

    struct Case {
        const char* name;
        std::size_t data, recovery;
        Block shards;
    };
    // Each block lacks a data shard. With complete data the call would return early and never
    // reach the decoder's limits.
    const Case cases[] = {
        {"odd", 2, 1, {Shard(5, 1), std::nullopt, Shard(5, 2)}},
        {"empty", 2, 1, {Shard{}, std::nullopt, Shard{}}},
        {"counts", 40000, 30000, {}},
    };
    for (const Case& c : cases) {
        Block shards = c.shards;
        // An empty block in the table stands for one to be built here: 70,000 shards with only
        // data shard 0 lost, too long to write out.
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

// A receiver asks can_rebuild before it prepares a decode: it must say no
// exactly where the rebuild itself would refuse the counts, with the error
// the rebuild gives.
TEST(ErasureCoder, CanRebuildAnswersAsTheRebuildDoes) {
    struct Case {
        const ErasureCoder* coder;
        std::size_t data, recovery;
        std::optional<FecError> refusal;
    };
    const FecError gf8_counts = FecError::config("invalid GF(2^8) shard counts");
    const FecError gf16_counts = FecError::backend("gf16 decode");
    // GF(2^8) takes up to 256 shards in all, so 200 + 56 passes and 200 + 57 does not. For 16385
    // and 32769 the smaller count rounds up to 32768, and 32768 + 32769 = 65537 is one too many.
    // Testing the plain sum would not do: it is only 49154 there, and 65534 for 18724 and 46810.
    const Case cases[] = {
        {&kGf8, 4, 2, std::nullopt},
        {&kGf8, 200, 56, std::nullopt},
        {&kGf8, 200, 57, gf8_counts},
        {&kGf16, 3, 5, std::nullopt},
        {&kGf16, 32, 8, std::nullopt},
        // The smallest power of two not below min(D, R), plus max(D, R),
        // must not exceed 65536.
        {&kGf16, 16385, 32769, gf16_counts},
        {&kGf16, 18724, 46810, gf16_counts},
        {&kGf16, 40000, 30000, gf16_counts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scheme " << int(c.coder->scheme()) << ", D " << c.data << ", R "
                                        << c.recovery);
        EXPECT_EQ(c.coder->can_rebuild(c.data, c.recovery), !c.refusal.has_value());
        // Data shard 0 lost, every other shard present.
        Block shards(c.data + c.recovery, Shard(2, 7));
        // Losing a data shard forces a real rebuild, without which GF(2^16) would accept any
        // counts. The filler need not be a codeword, since only success or the error is checked.
        shards[0].reset();
        const auto got = rebuild_into(*c.coder, c.data, c.recovery, shards, 2, nullptr);
        if (c.refusal) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.refusal);
        } else {
            EXPECT_TRUE(got);
        }
    }
}

// The buffer-owning form gives what reconstruct gives, bytes and errors
// alike, whatever the workspace: one kept across blocks of changing shapes,
// none, or the other coder's. Recovery shards that are no codeword (as a
// forger sends) must come out as the same bytes too.
TEST(ErasureCoder, ReconstructIntoMatchesReconstruct) {
    struct Case {
        const char* name;
        std::size_t data, recovery, bytes;
        std::vector<std::size_t> lost;
        bool forged = false;  // random recovery shards
    };
    // The order of the rows matters, because one workspace is kept across all of them. Shapes
    // change, then a shape repeats with the same loss, with another data shard lost and with
    // another parity shard lost; in a 32 + 8 block, indices 31 and 33 are the last data shard and
    // the second recovery shard. The rows that must fail come last: a short block, 3 shards left
    // of 4 needed, and an odd length, which GF(2^16) refuses. The row after them shows that a
    // failure does not spoil the workspace.
    const Case cases[] = {
        {"two data", 4, 2, 10, {1, 3}},
        {"data and parity", 3, 2, 6, {0, 4}},
        {"four", 10, 4, 1200, {0, 1, 2, 13}},
        {"one", 1, 1, 2, {0}},
        {"no loss", 5, 2, 8, {}},
        {"parity only", 5, 3, 8, {5, 7}},
        {"session block", 32, 8, 1200, {7, 31, 33}},
        // Blocks of one shape in a row, as a session sends them: a kept
        // workspace must not answer one loss with what it solved for another.
        {"same shape, same loss again", 32, 8, 1200, {7, 31, 33}},
        {"same shape, other data lost", 32, 8, 1200, {6, 31, 33}},
        {"same shape, other parity lost", 32, 8, 1200, {6, 31, 32}},
        {"many", 40, 60, 64, {0, 2, 3, 5, 8, 13, 21, 34, 38, 39, 40, 41, 99}},
        {"forged", 32, 8, 1200, {3, 4, 17}, true},
        {"forged wide", 20, 30, 130, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true},
        {"count", 3, 2, 4, {}},
        {"too few", 4, 2, 4, {0, 1, 2}},
        {"odd length", 3, 2, 5, {1}},
        {"no recovery", 3, 0, 4, {}},
    };
    const ThroughReconstruct plain8(kGf8);
    const ThroughReconstruct plain16(kGf16);
    // Each coder is paired with another whose workspace it will be handed. The wrapped coders do
    // not forward make_workspace, so for them the pair also puts the real coder's workspace
    // against the interface's own.
    const std::pair<const ErasureCoder*, const ErasureCoder*> coders[] = {
        {&kGf8, &kGf16}, {&kGf16, &kGf8}, {&plain8, &kGf8}, {&plain16, &kGf16}};
    for (const auto& [coder, other] : coders) {
        // Made once per coder, outside the case loop, so that anything left over from one block
        // could show up in the next.
        const auto kept = coder->make_workspace();
        const auto foreign = other->make_workspace();
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "scheme " << int(coder->scheme()) << " " << c.name);
            const auto data = random_data(c.data, c.bytes, static_cast<unsigned>(c.data + c.bytes));
            // Where the coder cannot make the recovery shards (odd lengths
            // for GF(2^16)), filler bytes stand in for them.
            std::expected<std::vector<Shard>, FecError> made = std::unexpected(FecError::backend("forged"));
            // Forged cases skip the encoder and keep the error set above, so they take the filler
            // path below just like a failed encode.
            if (!c.forged) made = coder->encode(data, c.recovery);
            // Only true recovery shards lead back to the original data. With filler the two forms
            // must still agree with each other, but their result cannot be compared with data.
            const bool codeword = made.has_value();
            const std::vector<Shard> recovery = codeword ? *made : random_data(c.recovery, c.bytes, 99);
            Block shards = block_of(data, recovery);
            for (const std::size_t i : c.lost) shards[i].reset();
            // One shard short of data + recovery, to reach the check on the block's length.
            if (std::string_view(c.name) == "count") shards.pop_back();

            // reconstruct works on a copy, so that shards keeps its holes for the three rebuilds
            // that follow.
            Block copy = shards;
            const auto expected = coder->reconstruct(c.data, c.recovery, copy);
            // A null workspace is a valid argument and must change nothing but where the scratch
            // memory comes from; a workspace of the wrong kind must neither be misread nor cause
            // an error.
            for (CoderWorkspace* workspace : {kept.get(), static_cast<CoderWorkspace*>(nullptr), foreign.get()}) {
                const auto got = rebuild_into(*coder, c.data, c.recovery, shards, c.bytes, workspace);
                // Has to stop the test on a mismatch, because the branches below read the value or
                // the error of both results on the strength of expected alone.
                ASSERT_EQ(got.has_value(), expected.has_value());
                if (expected) {
                    EXPECT_EQ(*got, *expected);
                    if (codeword) {
                        EXPECT_EQ(*got, data);
                    }
                } else {
                    EXPECT_EQ(got.error(), expected.error());
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrolan::fec
