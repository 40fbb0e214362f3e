// The heap the reassembler holds for partial frames, against what it charges
// for them under its cap. A program of its own: it replaces the global
// operator new to count every heap block, which the other test programs must
// not do (the sanitizer checks their news and deletes in pairs).
//
// Each heap block counts as glibc's malloc keeps it, or a little more: its
// size rounded up to 16 bytes, plus 16 bytes of bookkeeping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "fec/gf8.h"
#include "media/reassembler.h"
#include "testing/forged_fill.h"

namespace {

thread_local bool g_counting = false;
thread_local std::int64_t g_heap = 0;  // the cost of the blocks made while counting, still alive

constexpr std::size_t kPrefix = 16;  // keeps the block's size and whether it was counted
constexpr std::size_t block_cost(std::size_t size) { return (size + 15) / 16 * 16 + 16; }

}  // namespace

namespace {

void* counted_new(std::size_t size) noexcept {
    auto* block = static_cast<std::size_t*>(std::malloc(kPrefix + size));
    if (block == nullptr) return nullptr;
    block[0] = size;
    block[1] = g_counting ? 1 : 0;
    if (g_counting) g_heap += static_cast<std::int64_t>(block_cost(size));
    return reinterpret_cast<char*>(block) + kPrefix;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kPrefix);
    if (block[1] != 0) g_heap -= static_cast<std::int64_t>(block_cost(block[0]));
    std::free(block);
}

void* counted_new_or_throw(std::size_t size) {
    if (void* p = counted_new(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every form without an alignment is replaced: a sanitizer's runtime brings
// its own of each, which would not know the prefix. The replacements pair
// malloc with free on purpose; GCC cannot see that they replace the global
// pairs and warns about a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return counted_new_or_throw(size); }
void* operator new[](std::size_t size) { return counted_new_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
#pragma GCC diagnostic pop

namespace kestrolan::media {
namespace {

using testing::FillPattern;

// Bookkeeping the reassembler does not charge to any frame: its lists of
// frame ids, spare frame objects, the lists and the coder memory a rebuild
// works with.
constexpr std::int64_t kBookkeeping = 32 * 1024;
constexpr std::size_t kCap = std::size_t{4} << 20;

// Forged shards of 2, 64 and 1984 bytes fill the partial frames up to the cap
// and past it, in each pattern. Until the first frame goes, every heap block
// the reassembler holds belongs to a partial frame, and what it charges must
// be what those blocks cost; after that, the chunks it keeps for reuse come
// on top, never more than ChunkCache::kCachedChunkBytes.
TEST(ReassemblerHeap, TheChargeIsTheHeapThePartialFramesHold) {
    struct Pattern {
        const char* name;
        FillPattern pattern;
    };
    const Pattern patterns[] = {
        {"lockstep", FillPattern::Lockstep},
        {"in order", FillPattern::InOrder},
        {"finished blocks", FillPattern::FinishedBlocks},
        {"rebuilt blocks", FillPattern::RebuiltBlocks},
    };
    constexpr std::uint16_t kData = 64;
    constexpr std::uint16_t kRecovery = 16;
    for (const std::size_t shard : {std::size_t{2}, std::size_t{64}, std::size_t{1984}}) {
        // A frame full to one shard short of every block holds about a
        // quarter of the cap.
        const auto blocks = static_cast<std::uint16_t>(std::max<std::size_t>(kCap / 4 / (kData * (shard + 16)), 2));
        const ReassemblerLimits limits{.shard_size = shard,
                                       .max_data_per_block = kData,
                                       .max_shards_per_block = kData + kRecovery,
                                       .recovery_pct = 25,
                                       .max_blocks_per_frame = blocks,
                                       .max_frame_bytes = std::size_t{kData} * shard * blocks,
                                       .max_held_bytes = kCap};
        for (const Pattern& p : patterns) {
            SCOPED_TRACE(::testing::Message() << shard << "-byte shards, " << p.name);
            Reassembler r{limits};
            fec::Gf8Coder coder;
            SessionStats stats;
            testing::ForgedFill fill(p.pattern,
                                     {.shard = shard, .data = kData, .recovery = kRecovery, .blocks = blocks});
            g_heap = 0;
            g_counting = true;
            std::size_t pushed = 0;
            std::size_t completed = 0;
            bool within = true;
            while (within && stats.frames_evicted.load() < 4 && pushed < 4'000'000) {
                completed += r.push(fill.next(), coder, stats).has_value() ? 1 : 0;
                ++pushed;
                const auto held = static_cast<std::int64_t>(r.held_bytes());
                if (stats.frames_evicted.load() == 0) {
                    within = g_heap >= held && g_heap <= held + kBookkeeping;
                } else {
                    within = g_heap <= held + kBookkeeping + static_cast<std::int64_t>(ChunkCache::kCachedChunkBytes);
                }
                within = within && r.held_bytes() <= kCap;
            }
            g_counting = false;
            EXPECT_TRUE(within) << "after " << pushed << " datagrams the partial frames hold " << r.held_bytes()
                                << " bytes by the charge and " << g_heap << " bytes of heap";
            EXPECT_GE(stats.frames_evicted.load(), 4u) << "the cap was never reached";
            EXPECT_EQ(stats.datagrams_rejected.load(), 0u);
            EXPECT_EQ(completed, 0u);
        }
    }
}

}  // namespace
}  // namespace kestrolan::media
