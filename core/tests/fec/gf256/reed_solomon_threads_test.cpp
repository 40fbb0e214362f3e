#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "fec/gf256/reed_solomon.h"

namespace kestrolan::fec::gf256 {
namespace {

// One codec shared by threads that rebuild blocks with overlapping loss
// patterns: they race on the decode-matrix cache (misses, inserts of the same
// key) and must still rebuild every block exactly.
TEST(ReedSolomonThreads, SharedCodecRebuildsEveryBlock) {
    constexpr std::size_t kData = 8, kParity = 4;
    auto codec = ReedSolomon::create(kData, kParity);
    ASSERT_TRUE(codec);
    std::mt19937 rng(21);
    std::vector<ReedSolomon::Shard> shards(kData + kParity, ReedSolomon::Shard(256));
    for (std::size_t i = 0; i < kData; ++i)
        for (auto& b : shards[i]) b = static_cast<std::uint8_t>(rng());
    ASSERT_TRUE(codec->encode(shards));

    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 300; ++round) {
                std::vector<std::optional<ReedSolomon::Shard>> block(shards.begin(), shards.end());
                block[(round + t) % kData].reset();
                block[(round * 7 + 3) % (kData + kParity)].reset();
                if (!codec->reconstruct_data(block)) {
                    ++failures[t];
                    continue;
                }
                for (std::size_t i = 0; i < kData; ++i)
                    if (block[i] != shards[i]) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const int f : failures) EXPECT_EQ(f, 0);
    EXPECT_LE(codec->cached_decode_matrices(), 254u);
}

}  // namespace
}  // namespace kestrolan::fec::gf256
