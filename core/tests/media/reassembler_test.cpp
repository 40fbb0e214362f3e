/*
 * Feeds datagrams to a Reassembler and checks the frames that come back, the counters in
 * SessionStats and the bytes and partial frames still held. Most cases take real shards from
 * testing::MediaSender through frame_shards, and with_header rewrites header fields where a bad or
 * unusual shard is wanted; the later cases build whole headers by hand. Each push is given the
 * coder and the stats along with the datagram, so a test can pass a coder that counts or fails its
 * decodes. A frame is returned only by the push that completes it, so loops that push several
 * shards keep the last result and must end on the completing one.
 */
#include "media/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "fec/gf16.h"
#include "fec/gf8.h"
#include "media/media_session.h"
#include "testing/media_sender.h"

namespace kestrolan::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Datagram;

// With four data shards per block, a 32-byte frame is exactly one full block, and a 48-byte frame
// is six shards: a full block and a short one of two. Most sizes below are chosen from these two.
constexpr std::size_t kShard = 8;

// Small limits so each case is a handful of bytes: 8-byte shards, blocks of
// at most 4 data + 2 recovery shards, up to 4 blocks, frames up to 64 bytes.
constexpr ReassemblerLimits kLimits{.shard_size = kShard,
                                    .max_data_per_block = 4,
                                    .max_shards_per_block = 6,
                                    .recovery_pct = 50,
                                    .max_blocks_per_frame = 4,
                                    .max_frame_bytes = 64};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, no value
// repeats within 256 bytes, and in the small frames a swapped, missing or misplaced shard changes
// the data.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Plain copies of six counters, so that one expectation can check that a push changed exactly what
// it should. frames_missed is not among them; its test reads it directly.
struct StatsView {
    std::uint64_t completed, evicted, received, rejected, recovered, bytes;
    friend bool operator==(const StatsView&, const StatsView&) = default;
};

// Initialised by position, so the order here must follow the fields of StatsView. All members
// share one type, and swapping two would still compile.
StatsView view(const SessionStats& s) {
    return {s.frames_completed.load(),   s.frames_evicted.load(),   s.datagrams_received.load(),
            s.datagrams_rejected.load(), s.shards_recovered.load(), s.bytes_received.load()};
}

// Real shards from the host-side sender: D = 4 and R = 2 per full block.
std::vector<Datagram> frame_shards(std::uint32_t id, const Bytes& data, std::uint64_t timestamp = 0,
                                   std::uint32_t flags = 0) {
    // The tests index into the result, so its order matters. For 32 bytes, 0 to 3 are the data
    // shards and 4 and 5 the recovery shards. For 48 bytes a second block follows: 6 and 7 are
    // data, 8 is recovery.
    testing::MediaSender sender(
        testing::MediaSenderOptions{.shard_payload = kShard, .max_data_per_block = 4, .recovery_pct = 50});
    return sender.build_frame(id, data, timestamp, flags);
}

// Only for datagrams whose header can be read: value() throws when there is none.
MediaHeader header_of(const Datagram& d) { return read_media_header(d).value(); }

// Changes a copy and rewrites only its first kMediaHeaderLen bytes. Payload and total size stay as
// they were, so a changed payload_len no longer matches the bytes that follow.
Datagram with_header(const Datagram& d, const std::function<void(MediaHeader&)>& change) {
    MediaHeader h = header_of(d);
    change(h);
    Datagram out = d;
    testing::write_media_header(h, std::span<std::uint8_t, kMediaHeaderLen>(out.data(), kMediaHeaderLen));
    return out;
}

// GoogleTest builds a new fixture for each TEST_F, so the reassembler and the counters start empty
// in every test and add up only within one.
class ReassemblerTest : public ::testing::Test {
protected:
    Reassembler r{kLimits};
    fec::Gf8Coder coder;
    SessionStats stats;

    std::optional<Frame> push(const Datagram& d) { return r.push(d, coder, stats); }
    std::uint64_t rejected() const { return stats.datagrams_rejected.load(); }
    // One shard of a 32-byte one-block frame, started but not finished.
    void start(std::uint32_t id) { ASSERT_FALSE(push(frame_shards(id, pattern(32, 1))[0])); }
};

// Every case gets its own reassembler and counters, so what one bad header does cannot hide in the
// state left by another.
TEST_F(ReassemblerTest, EachBadHeaderIsRejectedOnceAndChangesNothingElse) {
    const Datagram good = frame_shards(5, pattern(32, 1))[0];
    struct Case {
        const char* name;
        Datagram datagram;
    };
    // The base shard is index 0 of a single block with D = 4 and R = 2, in a 32-byte frame. Each
    // value sits just past its limit where there is one: shard_idx 6 when 0 to 5 are valid,
    // block_count 5 against 4, frame_len 65 against 64.
    const Case cases[] = {
        {"39 bytes", Datagram(good.begin(), good.begin() + 39)},
        {"payload cut short", Datagram(good.begin(), good.end() - 1)},
        {"packet type 0xC8", with_header(good, [](MediaHeader& h) { h.packet_type = 0xC8; })},
        {"payload_len one short", with_header(good, [](MediaHeader& h) { h.payload_len = kShard - 1; })},
        {"D = 0", with_header(good, [](MediaHeader& h) { h.data_shards = 0; })},
        {"D over the limit", with_header(good,
                                         [](MediaHeader& h) {
                                             // R drops to 0 so that D + R = 5 stays within the
                                             // limit of 6; only the limit of 4 data shards is
                                             // broken.
                                             h.data_shards = 5;
                                             h.recovery_shards = 0;
                                         })},
        {"D + R over the limit", with_header(good, [](MediaHeader& h) { h.recovery_shards = 3; })},
        {"R over half of D, rounded up", with_header(good,
                                                     [](MediaHeader& h) {
                                                         // D = 2 and D + R = 4 are both within their limits.
                                                         // What fails is the recovery share: 50 % of 2 allows
                                                         // 1 recovery shard, not 2.
                                                         h.data_shards = 2;
                                                         h.recovery_shards = 2;
                                                     })},
        {"shard_idx = D + R", with_header(good, [](MediaHeader& h) { h.shard_idx = 6; })},
        {"block_count 0", with_header(good, [](MediaHeader& h) { h.block_count = 0; })},
        {"block_count over the limit", with_header(good, [](MediaHeader& h) { h.block_count = 5; })},
        {"block_idx = block_count", with_header(good, [](MediaHeader& h) { h.block_idx = 1; })},
        {"frame_len one over", with_header(good, [](MediaHeader& h) { h.frame_len = 65; })},
    };
    for (const auto& c : cases) {
        Reassembler fresh{kLimits};
        SessionStats s;
        EXPECT_FALSE(fresh.push(c.datagram, coder, s)) << c.name;
        // Only the rejected count moves. A refused datagram is counted neither as received nor in
        // the byte total.
        EXPECT_EQ(view(s), (StatsView{0, 0, 0, 1, 0, 0})) << c.name;
        // A bad header must not set the newest id either, since that id decides which frames are
        // still inside the window.
        EXPECT_EQ(fresh.newest(), std::nullopt) << c.name;
        EXPECT_EQ(fresh.partial_frames(), 0u) << c.name;
    }
}

TEST_F(ReassemblerTest, TrailingBytesAfterTheShardAreIgnored) {
    auto shards = frame_shards(1, pattern(32, 9));
    std::optional<Frame> frame;
    for (std::size_t i = 0; i < 4; ++i) {
        Datagram d = shards[i];
        // payload_len still says 8, so the five extra bytes lie outside the shard. Too few bytes
        // are rejected, as the case with the cut payload shows, but too many are not.
        d.insert(d.end(), 5, 0xEE);
        frame = push(d);
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, pattern(32, 9));
    EXPECT_EQ(rejected(), 0u);
}

TEST(ReassemblerSubsets, AnyFourOfSixCompleteTheBlockAndTheRestAreRejected) {
    const Bytes data = pattern(32, 3);
    const auto shards = frame_shards(42, data, 777, 0x8);
    ASSERT_EQ(shards.size(), 6u);
    // Bit i of the mask stands for shard i, with data in bits 0 to 3 and recovery in bits 4 and 5.
    // Of the 64 masks, 15 have four bits set, and each of those runs in two orders.
    for (unsigned mask = 0; mask < 64; ++mask) {
        if (std::popcount(mask) != 4) continue;
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < 6; ++i) {
            if (mask & (1u << i)) order.push_back(i);
        }
        // Arrival order should not matter: try it back to front too.
        for (bool reverse : {false, true}) {
            // Reverses in place, which works because false comes first: the first pass sees
            // ascending order, the second descending.
            if (reverse) std::ranges::reverse(order);
            Reassembler r{kLimits};
            fec::Gf8Coder coder;
            SessionStats stats;
            std::optional<Frame> frame;
            for (std::size_t k = 0; k < order.size(); ++k) {
                frame = r.push(shards[order[k]], coder, stats);
                // Fewer than D shards must never give a frame; only the fourth push may.
                if (k + 1 < order.size()) {
                    ASSERT_FALSE(frame) << mask;
                }
            }
            ASSERT_TRUE(frame) << mask;
            EXPECT_EQ(frame->data, data) << mask;
            EXPECT_EQ(frame->frame_id, 42u);
            EXPECT_EQ(frame->timestamp, 777u);
            EXPECT_EQ(frame->flags, 0x8u);
            // The low four mask bits are the data shards that arrived, and the rest must be
            // rebuilt. Mask 0b110011 has shards 0 and 1, so the count is 4 - 2 = 2; mask 0b001111
            // needs no rebuild and gives 0.
            const auto data_missing = static_cast<std::uint64_t>(4 - std::popcount(mask & 0xFu));
            EXPECT_EQ(stats.shards_recovered.load(), data_missing) << mask;
            // The two shards left out now arrive for an id that has already completed, so each
            // adds one rejection.
            for (std::size_t i = 0; i < 6; ++i) {
                if (!(mask & (1u << i))) {
                    EXPECT_FALSE(r.push(shards[i], coder, stats));
                }
            }
            EXPECT_EQ(stats.datagrams_rejected.load(), 2u) << mask;
            EXPECT_EQ(stats.frames_evicted.load(), 0u);
        }
    }
}

// Wraps a real coder and counts reconstructions.
template <class Coder>
class Counting : public fec::ErasureCoder {
public:
    std::uint8_t scheme() const override { return real.scheme(); }
    std::expected<std::vector<fec::Shard>, FecError> encode(std::span<const fec::Shard> data,
                                                            std::size_t recovery) const override {
        return real.encode(data, recovery);
    }
    std::expected<std::vector<fec::Shard>, FecError> reconstruct(
        std::size_t d, std::size_t rc, std::span<std::optional<fec::Shard>> s) const override {
        // Counted before the real coder runs, so an attempt that fails is counted too.
        ++calls;
        return real.reconstruct(d, rc, s);
    }
    // Must be forwarded: the base class has its own version, which FailingCoder uses, so without
    // this line the wrapper would still compile but answer with the base's rule instead of the
    // real coder's.
    bool can_rebuild(std::size_t d, std::size_t rc) const override { return real.can_rebuild(d, rc); }
    Coder real;
    // Mutable because reconstruct is const.
    mutable int calls = 0;
};
using CountingCoder = Counting<fec::Gf8Coder>;
using CountingGf16Coder = Counting<fec::Gf16Coder>;

// If the second push of shard 0 counted towards D = 4, then 0, 0, 1, 2 would look like a full
// block and start a decode with only three distinct shards. The call count staying at 0 rules that
// out.
TEST_F(ReassemblerTest, DuplicatesAreNotCountedAndDoNotRebuildAgain) {
    CountingCoder counting;
    // Two blocks: 48 bytes = 6 shards, blocks of 4 (+2) and 2 (+1).
    const Bytes data = pattern(48, 5);
    const auto shards = frame_shards(7, data);
    ASSERT_EQ(shards.size(), 9u);
    EXPECT_FALSE(r.push(shards[0], counting, stats));
    EXPECT_FALSE(r.push(shards[0], counting, stats));
    EXPECT_FALSE(r.push(shards[1], counting, stats));
    EXPECT_FALSE(r.push(shards[2], counting, stats));
    EXPECT_EQ(counting.calls, 0);
    EXPECT_FALSE(r.push(shards[5], counting, stats));  // recovery shard: block 0 rebuilt
    EXPECT_EQ(counting.calls, 1);
    // Late shards of the rebuilt block, while block 1 is still missing.
    EXPECT_FALSE(r.push(shards[3], counting, stats));
    // Block 0 already has its data, but the frame is still open, so its late shards are dropped
    // without a rejection. Once the whole frame has completed, the same shards would be rejected.
    EXPECT_FALSE(r.push(shards[4], counting, stats));
    EXPECT_FALSE(r.push(shards[5], counting, stats));
    EXPECT_EQ(counting.calls, 1);
    EXPECT_EQ(rejected(), 0u);
    // Shards 6 and 7 are both data shards of block 1, so it finishes without a decode. The only
    // rebuilt shard of the frame is shard 3 of block 0.
    EXPECT_FALSE(r.push(shards[6], counting, stats));
    auto frame = r.push(shards[7], counting, stats);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, data);
    EXPECT_EQ(stats.shards_recovered.load(), 1u);
    EXPECT_EQ(rejected(), 0u);
}

// An id stays in the window while it is at most 16 behind the newest. With 117 as the newest, 101
// is 16 behind and kept, and 100 is 17 behind and evicted.
TEST_F(ReassemblerTest, WindowEvictsFramesSeventeenBehind) {
    start(100);
    start(101);
    start(117);
    EXPECT_EQ(stats.frames_evicted.load(), 1u);
    EXPECT_EQ(r.partial_frames(), 2u);
    EXPECT_EQ(rejected(), 0u);
    // 101 is still open and completes.
    const auto shards = frame_shards(101, pattern(32, 1));
    std::optional<Frame> frame;
    for (std::size_t i = 1; i < 4; ++i) frame = push(shards[i]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, pattern(32, 1));
}

// Shards of the finished frame 100 are rejected for two different reasons. While 100 is in the
// window it is remembered as completed; after 117 arrives it is forgotten, and its age alone must
// keep it from being opened again.
TEST_F(ReassemblerTest, CompletedIdIsRejectedThenForgottenAndStale) {
    const auto shards = frame_shards(100, pattern(32, 1));
    for (std::size_t i = 0; i < 4; ++i) push(shards[i]);
    ASSERT_EQ(stats.datagrams_rejected.load(), 0u);
    EXPECT_FALSE(push(shards[4]));
    EXPECT_EQ(rejected(), 1u);
    start(117);
    EXPECT_FALSE(push(shards[5]));  // 117 - 100 = 17: stale, not a new partial frame
    EXPECT_EQ(rejected(), 2u);
    EXPECT_EQ(r.partial_frames(), 1u);
    EXPECT_EQ(stats.frames_evicted.load(), 0u);  // forgetting a completed id is not an eviction
}

// Ages are differences modulo 2^32. 4294967282 is 14 below zero, so it is 17 behind id 3 and
// leaves the window, while 4294967283 is 16 behind and stays. A plain comparison would take 3 for
// the oldest id.
TEST_F(ReassemblerTest, IdsWrapAroundZero) {
    start(4294967282u);
    start(4294967283u);
    start(4294967295u);
    EXPECT_EQ(r.newest(), 4294967295u);
    start(3);
    EXPECT_EQ(r.newest(), 3u);
    EXPECT_EQ(stats.frames_evicted.load(), 1u);  // 3 - 4294967282 = 17
    EXPECT_EQ(r.partial_frames(), 3u);
    start(4294967290u);  // behind the newest by 9: accepted, newest stays
    EXPECT_EQ(r.newest(), 3u);
    EXPECT_EQ(rejected(), 0u);
}

// All ten partial frames fall out of the window on a single push, and each must still be counted
// as an eviction.
TEST_F(ReassemblerTest, FarAheadIdMovesTheWindowAtOnce) {
    for (std::uint32_t id = 10; id < 20; ++id) start(id);
    start(1'000'000);
    EXPECT_EQ(stats.frames_evicted.load(), 10u);
    EXPECT_EQ(r.partial_frames(), 1u);
}

// A session moves its reassembler around with its partial frames in it;
// one moved over another drops the other's frames and keeps its own.
TEST(ReassemblerMoves, PartialFramesSurviveAMove) {
    fec::Gf8Coder coder;
    SessionStats stats;
    const auto kept = frame_shards(1, pattern(32, 1));
    const auto dropped = frame_shards(2, pattern(32, 2));
    Reassembler r{kLimits};
    ASSERT_FALSE(r.push(kept[0], coder, stats));
    Reassembler other{kLimits};
    ASSERT_FALSE(other.push(dropped[0], coder, stats));
    // other holds frame 2 at this point. Had the assignment kept it, partial_frames would be 2
    // below rather than 1.
    other = std::move(r);
    Reassembler moved{std::move(other)};
    EXPECT_EQ(moved.partial_frames(), 1u);
    std::optional<Frame> frame;
    for (std::size_t i = 1; i < 4; ++i) frame = moved.push(kept[i], coder, stats);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, pattern(32, 1));
    // Completing the frame gives back all its bytes, which also shows that the byte count moved
    // along with the frames.
    EXPECT_EQ(moved.held_bytes(), 0u);
}

// Frames lost whole never start a partial frame, so no eviction counts
// them; the window counts each id it moves past without a shard of it.
TEST(ReassemblerMissedFrames, IdsPassedWithoutAShardAreCountedOnce) {
    struct Step {
        std::uint32_t id;
        bool whole = true;  // every shard, or only the first (left partial)
    };
    const auto run = [](std::uint32_t from, std::uint32_t to, std::initializer_list<std::uint32_t> skip = {}) {
        std::vector<Step> steps;
        // Ends on inequality because ids may wrap: run(4294967290, 30) passes through zero, and a
        // test for less-than would stop before the first step. Both ends are included.
        for (std::uint32_t id = from; id != to + 1; ++id) {
            if (std::ranges::find(skip, id) == skip.end()) steps.push_back({id});
        }
        return steps;
    };
    const auto joined = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t evicted;
        std::uint64_t missed;
    };
    // An id is missed once it is 17 behind the newest: with 10 skipped, 26 is 16 ahead and counts
    // nothing, 27 counts one. In the last case the window starts at 999984, so 999984 ids lie
    // below it; the ten before the first frame and the ten that completed are taken off, leaving
    // 999964.
    const Case cases[] = {
        {"every frame arrives", run(1, 40), 0, 0},
        {"one lost whole", run(1, 40, {10}), 0, 1},
        {"three in a row lost whole", run(1, 40, {10, 11, 12}), 0, 3},
        {"not yet out of the window", run(1, 26, {10}), 0, 0},
        {"out of the window", run(1, 27, {10}), 0, 1},
        {"late but inside the window", joined(joined(run(1, 26, {10}), {{10}}), run(27, 40)), 0, 0},
        {"a partial frame is evicted, not missed", joined(joined(run(1, 9), {{10, false}}), run(11, 40)), 1, 0},
        {"nothing before the first frame counts", joined({{100}, {97}}, run(101, 140)), 0, 0},
        {"across the wrap", run(4294967290u, 30, {0}), 0, 1},
        {"far ahead", joined(run(10, 19), {{1'000'000, false}}), 0, 1'000'000 - 16 - 10 - 10},
    };
    fec::Gf8Coder coder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reassembler r{kLimits};
        SessionStats stats;
        for (const Step& step : c.steps) {
            const auto shards = frame_shards(step.id, pattern(32, 1));
            if (!step.whole) {
                ASSERT_FALSE(r.push(shards[0], coder, stats));
                continue;
            }
            bool completed = false;
            // push stands on the left of || so that it runs for every shard; the other way round,
            // the shards after the completing one would never be sent. Those surplus shards are
            // rejected, which this test does not look at.
            for (const auto& shard : shards) completed = r.push(shard, coder, stats).has_value() || completed;
            ASSERT_TRUE(completed) << step.id;
        }
        EXPECT_EQ(stats.frames_evicted.load(), c.evicted);
        EXPECT_EQ(stats.frames_missed.load(), c.missed);
    }
}

TEST_F(ReassemblerTest, FrameLenCutsTheJoinedBlocksButNeverPads) {
    struct Case {
        std::uint32_t frame_len;
        std::size_t expected;
    };
    // The one block always joins to 32 bytes. 30 cuts off the last two, 40 is within the 64-byte
    // limit but more than there is and still gives 32, and 0 gives a frame that is complete but
    // empty.
    for (const auto& c : {Case{30, 30}, Case{32, 32}, Case{40, 32}, Case{0, 0}}) {
        Reassembler fresh{kLimits};
        SessionStats s;
        const auto shards = frame_shards(1, pattern(32, 4));
        std::optional<Frame> frame;
        for (std::size_t i = 0; i < 4; ++i) {
            // All four shards need the same changed length, since a shard whose frame_len differs
            // from that of its frame is rejected.
            frame = fresh.push(with_header(shards[i], [&](MediaHeader& h) { h.frame_len = c.frame_len; }), coder, s);
        }
        ASSERT_TRUE(frame) << c.frame_len;
        const Bytes whole = pattern(32, 4);
        EXPECT_EQ(frame->data, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.expected)))
            << c.frame_len;
    }
}

// Shard 0 fixes two blocks and 48 bytes for the frame, and D = 4 and R = 2 for block 0. Each
// changed value is within the limits by itself, for instance D = 3 allows R = 2 when rounded up,
// so only the comparison with the first shard can refuse it.
TEST_F(ReassemblerTest, ShardsThatDisagreeWithTheirFrameOrBlockAreRejected) {
    const auto shards = frame_shards(9, pattern(48, 2));  // two blocks: 4+2 and 2+1
    ASSERT_FALSE(push(shards[0]));
    EXPECT_FALSE(push(with_header(shards[1], [](MediaHeader& h) { h.block_count = 3; })));
    EXPECT_FALSE(push(with_header(shards[1], [](MediaHeader& h) { h.frame_len = 47; })));
    EXPECT_FALSE(push(with_header(shards[1], [](MediaHeader& h) { h.recovery_shards = 1; })));
    EXPECT_FALSE(push(with_header(shards[1], [](MediaHeader& h) { h.data_shards = 3; })));
    EXPECT_EQ(rejected(), 4u);
    // The frame itself is unharmed.
    std::optional<Frame> frame;
    // Shard 1 is pushed again, this time unchanged: its rejected variants must not have marked it
    // as received. The loop stops at shard 7, which completes block 1, because a shard sent after
    // that would be rejected.
    for (std::size_t i = 1; i < shards.size() && !frame; ++i) frame = push(shards[i]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, pattern(48, 2));
}

TEST_F(ReassemblerTest, TimestampAndFlagsComeFromTheFirstAcceptedShard) {
    auto shards = frame_shards(3, pattern(32, 1), 1000, 1);
    // Same id and same bytes as the first set, so the two can be mixed. A different timestamp or
    // different flags do not get a shard rejected; they are ignored.
    auto later = frame_shards(3, pattern(32, 1), 2000, 2);
    push(shards[0]);
    push(later[1]);
    push(later[2]);
    auto frame = push(later[3]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->timestamp, 1000u);
    EXPECT_EQ(frame->flags, 1u);
}

// Both operations fail. can_rebuild is left to the base class, which lets the shape used below
// through to reconstruct, so the failure comes from the decode itself.
class FailingCoder : public fec::ErasureCoder {
public:
    std::uint8_t scheme() const override { return 0; }
    std::expected<std::vector<fec::Shard>, FecError> encode(std::span<const fec::Shard>, std::size_t) const override {
        return std::unexpected(FecError::backend("gf8 encode"));
    }
    std::expected<std::vector<fec::Shard>, FecError> reconstruct(std::size_t, std::size_t,
                                                                 std::span<std::optional<fec::Shard>>) const override {
        ++calls;
        return std::unexpected(FecError::backend("gf8 reconstruct"));
    }
    mutable int calls = 0;
};

TEST_F(ReassemblerTest, FailedRebuildIsCountedOnceAndTheFrameIsEvictedLater) {
    FailingCoder failing;
    const auto shards = frame_shards(50, pattern(32, 1));
    // Shard 4 is a recovery shard and the fourth to arrive, so it starts the decode, and the
    // failure is booked as one rejection.
    for (std::size_t i : {0, 1, 2, 4}) EXPECT_FALSE(r.push(shards[i], failing, stats));
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(rejected(), 1u);
    EXPECT_FALSE(r.push(shards[5], failing, stats));
    // Shard 3 is the data shard that was missing, yet it neither revives the block nor causes a
    // second decode. Late shards of a failed block are dropped uncounted.
    EXPECT_FALSE(r.push(shards[3], failing, stats));
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(rejected(), 1u);
    // 67 - 50 = 17 puts the stuck frame outside the window, where it is evicted like any other
    // partial frame.
    r.push(frame_shards(67, pattern(32, 1))[0], failing, stats);
    EXPECT_EQ(stats.frames_evicted.load(), 1u);
}

// The limits a session derives from its Welcome.
ReassemblerLimits session_limits(std::size_t shard, std::size_t max_data, std::uint8_t pct) {
    // The limits follow from the largest block: with 8-byte shards, 5 data shards and 50 %,
    // recovery rounds up to 3, so a block has at most 8 shards and a frame 64 * 5 * 8 = 2560
    // bytes.
    return {.shard_size = shard,
            .max_data_per_block = max_data,
            .max_shards_per_block = max_data + recovery_for(max_data, pct),
            .recovery_pct = pct,
            .max_blocks_per_frame = 64,
            .max_frame_bytes = 64 * max_data * shard};
}

// Every block shape a host following the protocol sends must pass: the last
// block of a frame is short, and its recovery count is rounded up from its
// own data count. Sent back to front, every recovery shard arrives before
// its frame completes.
TEST(ReassemblerShapes, EveryShapeAHostSendsIsAccepted) {
    for (const std::uint16_t max_data : {1, 5, 7}) {
        for (const std::uint8_t pct : {1, 10, 25, 33, 50, 99, 100, 101, 150, 255}) {
            testing::MediaSender sender(testing::MediaSenderOptions{
                .shard_payload = kShard, .max_data_per_block = max_data, .recovery_pct = pct});
            Reassembler r{session_limits(kShard, max_data, pct)};
            fec::Gf8Coder coder;
            SessionStats stats;
            std::uint32_t id = 0;
            // Running to 2 * max_data + 1 covers each short length of a first and a second block,
            // two full blocks, and a third block of one shard. With max_data 5 the last step is 11
            // shards, split as 5, 5 and 1.
            for (std::size_t shards = 1; shards <= 2u * max_data + 1; ++shards) {
                SCOPED_TRACE(::testing::Message()
                             << "max_data " << max_data << ", " << +pct << " %, " << shards << " data shards");
                // Three bytes short of full shards, so frame_len has to cut the end of the last
                // one. One shard carries 5 bytes.
                const Bytes data = pattern(shards * kShard - 3, static_cast<std::uint8_t>(shards));
                auto datagrams = sender.build_frame(++id, data);
                std::ranges::reverse(datagrams);
                const std::uint64_t rejected_before = stats.datagrams_rejected.load();
                std::optional<Frame> frame;
                std::size_t used = 0;
                while (!frame && used < datagrams.size()) frame = r.push(datagrams[used++], coder, stats);
                ASSERT_TRUE(frame);
                EXPECT_EQ(frame->data, data);
                EXPECT_EQ(stats.datagrams_rejected.load(), rejected_before);
                // Block 0 is sent last, so whatever is left over belongs to it. The frame has
                // completed by then, and each leftover must add exactly one rejection.
                for (std::size_t i = used; i < datagrams.size(); ++i) r.push(datagrams[i], coder, stats);
                EXPECT_EQ(stats.datagrams_rejected.load(), rejected_before + (datagrams.size() - used));
            }
            EXPECT_EQ(stats.frames_evicted.load(), 0u);
        }
    }
}

// A GF(2^16) session whose Welcome allows blocks of up to 32767 data and as
// many recovery shards. One datagram claiming a single data shard and 65533
// recovery shards, carrying a recovery shard, used to force a decode of the
// full size; the shape is not one the host sends for one data shard.
TEST(ReassemblerForged, RecoveryCountsBeyondTheBlocksShareAreRejectedUndecoded) {
    struct Case {
        std::size_t shard;
        std::uint16_t data, recovery, shard_idx;
        bool accepted;
    };
    // At 100 % a block may have at most as many recovery as data shards. 1 + 65533 = 65534 still
    // fits the total for a block, so only the check against the block's own D refuses it; 100 with
    // 101 is one over.
    const Case cases[] = {
        {2, 1, 65533, 1, false},   {1200, 1, 65533, 1, false}, {2, 1, 2, 2, false},
        {2, 100, 101, 100, false}, {2, 1, 1, 1, true},         {1200, 2, 2, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shard << "-byte shards, D " << c.data << ", R " << c.recovery);
        Config welcome;
        welcome.shard_payload = c.shard;
        welcome.max_frame_bytes = 64 << 20;
        welcome.max_data_per_block = 32767;
        welcome.recovery_pct = 100;
        welcome.gf16 = true;
        const auto limits = reassembler_limits(welcome);
        ASSERT_TRUE(limits);
        Reassembler r{*limits};
        CountingGf16Coder coder;
        SessionStats stats;
        MediaHeader h{.frame_id = 1,
                      .frame_len = static_cast<std::uint32_t>(c.shard),
                      .block_count = 1,
                      .data_shards = c.data,
                      .recovery_shards = c.recovery,
                      .shard_idx = c.shard_idx,
                      .payload_len = static_cast<std::uint16_t>(c.shard),
                      .packet_type = kVideoShardType};
        const Datagram forged = testing::media_plaintext(h, Bytes(c.shard, 0x5A));
        r.push(forged, coder, stats);
        EXPECT_EQ(stats.datagrams_rejected.load(), c.accepted ? 0u : 1u);
        // An accepted block with D = 1 is finished by its one recovery shard, which takes one
        // decode and leaves nothing partial. With D = 2 a single shard is not enough, so the frame
        // stays open and nothing is decoded.
        EXPECT_EQ(r.partial_frames(), c.accepted && c.data > 1 ? 1u : 0u);
        EXPECT_EQ(coder.calls, c.accepted && c.data == 1 ? 1 : 0);
        if (!c.accepted) {
            EXPECT_EQ(r.held_bytes(), 0u);
        }
    }
}

// A Welcome may allow a GF(2^16) block shape that the code cannot decode:
// D = 18724 and R = 46810 pass the session's checks (65534 shards), but the
// smallest power of two not below D, plus R, exceeds 65536. A block of that
// shape that lost a data shard is refused on its counts, without a decode
// being prepared for it; one that lost nothing still arrives.
TEST(ReassemblerForged, ShapeTheCodeCannotDecodeIsRefusedOnItsCounts) {
    Config welcome;
    welcome.shard_payload = 2;
    welcome.max_frame_bytes = 64 << 20;
    welcome.max_data_per_block = 18724;
    welcome.recovery_pct = 250;
    welcome.gf16 = true;
    const auto limits = reassembler_limits(welcome);
    ASSERT_TRUE(limits);
    constexpr std::uint16_t kData = 18724;
    const auto recovery = static_cast<std::uint16_t>(recovery_for(kData, 250));
    ASSERT_EQ(recovery, 46810);
    // The smallest power of two not below 18724 is 32768, and 32768 + 46810 = 79578, which is over
    // 65536.
    ASSERT_FALSE(fec::Gf16Coder().can_rebuild(kData, recovery));

    // The payload is the index, low byte first, so shard 300 carries 44 and 1. Every data shard is
    // therefore different, and one joined in the wrong place would show in the frame. Shards with
    // a recovery index carry no real parity, which does no harm as nothing here is decoded.
    const auto shard = [&](std::uint16_t index) {
        MediaHeader h{.frame_id = 1,
                      .frame_len = 2 * kData,
                      .block_count = 1,
                      .data_shards = kData,
                      .recovery_shards = recovery,
                      .shard_idx = index,
                      .payload_len = 2,
                      .packet_type = kVideoShardType};
        return testing::media_plaintext(h,
                                        Bytes{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)});
    };
    {
        SCOPED_TRACE("data shard 0 lost");
        Reassembler r{*limits};
        CountingGf16Coder coder;
        SessionStats stats;
        // 18723 shards, one fewer than D, so the block is not yet ready for a rebuild and nothing
        // is refused.
        for (std::uint16_t i = 1; i < kData; ++i) ASSERT_FALSE(r.push(shard(i), coder, stats));
        EXPECT_EQ(stats.datagrams_rejected.load(), 0u);
        EXPECT_FALSE(r.push(shard(kData), coder, stats));  // the D-th shard, a recovery shard
        EXPECT_EQ(stats.datagrams_rejected.load(), 1u);
        EXPECT_EQ(coder.calls, 0);
        // The block cannot finish; its late shards are dropped uncounted.
        EXPECT_FALSE(r.push(shard(0), coder, stats));
        EXPECT_EQ(stats.datagrams_rejected.load(), 1u);
        EXPECT_EQ(stats.shards_recovered.load(), 0u);
        // The refused block keeps its frame open; it is not removed at the moment of refusal.
        EXPECT_EQ(r.partial_frames(), 1u);
    }
    {
        SCOPED_TRACE("nothing lost");
        Reassembler r{*limits};
        CountingGf16Coder coder;
        SessionStats stats;
        Bytes expected;
        std::optional<Frame> frame;
        // With every data shard present the shards are simply joined, so the coder is never asked,
        // and the shape it cannot decode does not matter.
        for (std::uint16_t i = 0; i < kData; ++i) {
            const Datagram d = shard(i);
            expected.insert(expected.end(), d.begin() + kMediaHeaderLen, d.end());
            frame = r.push(d, coder, stats);
        }
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data, expected);
        EXPECT_EQ(stats.datagrams_rejected.load(), 0u);
        EXPECT_EQ(coder.calls, 0);
    }
}

// What a block in progress holds grows with the shards that came, not with
// the counts its header claims: datagrams each opening a block of the
// largest allowed shape cost a small multiple of their own size.
TEST(ReassemblerForged, HeldBytesGrowWithTheDatagramsNotTheClaimedCounts) {
    ReassemblerLimits limits = session_limits(2, 32767, 100);
    limits.max_blocks_per_frame = 65535;
    Reassembler r{limits};
    fec::Gf16Coder coder;
    SessionStats stats;
    constexpr std::size_t kDatagrams = 2000;
    // Each datagram opens a block of its own that claims 65534 shards, and delivers one. Going
    // down from the highest block and shard index means that any table sized by the largest index
    // seen would reach full size on the first datagram.
    for (std::size_t i = 0; i < kDatagrams; ++i) {
        MediaHeader h{.frame_id = 1,
                      .frame_len = 2,
                      .block_idx = static_cast<std::uint16_t>(65534 - i),  // back to front
                      .block_count = 65535,
                      .data_shards = 32767,
                      .recovery_shards = 32767,
                      .shard_idx = static_cast<std::uint16_t>(65533 - i),
                      .payload_len = 2,
                      .packet_type = kVideoShardType};
        EXPECT_FALSE(r.push(testing::media_plaintext(h, Bytes(2, 1)), coder, stats));
    }
    EXPECT_EQ(stats.datagrams_rejected.load(), 0u);
    const std::size_t datagram_bytes = kMediaHeaderLen + 2;
    // Allows six times the bytes received, bookkeeping included. Room for the claimed counts would
    // be 2000 * 65534 shards, far beyond this bound.
    EXPECT_LE(r.held_bytes(), kDatagrams * 6 * datagram_bytes);
    EXPECT_LE(r.held_bytes(), r.max_held_bytes());
}

// The default cap leaves room for two frames of the largest shape a Welcome
// allows, whatever the shard size: two such frames sent at once, shards
// interleaved and some lost and rebuilt, both complete without an eviction.
TEST(ReassemblerForged, DefaultCapHoldsTwoFramesOfTheLargestShape) {
    struct Case {
        std::size_t shard;
        std::uint16_t max_data;
        std::uint8_t pct;
        bool gf16;
        std::size_t frame_bytes;
    };
    // The shapes differ in how much bookkeeping goes with each payload byte. The first has 65536 /
    // 2 = 32768 data shards in 512 blocks; the last has 529 data shards in 17 blocks for a frame
    // sixteen times as large.
    const Case cases[] = {
        {2, 64, 25, true, 64 * 1024},
        {64, 200, 27, false, 256 * 1024},
        {1984, 32, 25, true, 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shard << "-byte shards");
        Config welcome;
        welcome.shard_payload = c.shard;
        welcome.max_frame_bytes = c.frame_bytes;
        welcome.max_data_per_block = c.max_data;
        welcome.recovery_pct = c.pct;
        welcome.gf16 = c.gf16;
        const auto limits = reassembler_limits(welcome);
        ASSERT_TRUE(limits);
        // The fixed seed is meant to keep the losses the same from run to run. Losses have to
        // leave each block at least D shards, or the frames could not both complete.
        testing::MediaSender sender(testing::MediaSenderOptions{.shard_payload = c.shard,
                                                                .max_data_per_block = c.max_data,
                                                                .recovery_pct = c.pct,
                                                                .gf16 = c.gf16,
                                                                .seed = 3,
                                                                .loss = 0.05,
                                                                .loss_within_budget = true});
        const Bytes first_data = pattern(c.frame_bytes, 1);
        const Bytes second_data = pattern(c.frame_bytes, 2);
        const auto first = sender.prepare_frame(1, first_data).datagrams;
        const auto second = sender.prepare_frame(2, second_data).datagrams;
        Reassembler r{*limits};
        std::unique_ptr<fec::ErasureCoder> coder;
        // The coder has to work in the same field as the sender, or rebuilt shards would come out
        // wrong.
        if (c.gf16) {
            coder = std::make_unique<fec::Gf16Coder>();
        } else {
            coder = std::make_unique<fec::Gf8Coder>();
        }
        SessionStats stats;
        std::vector<Frame> frames;
        // The two lists can differ in length, since shards are lost from each, so the loop runs to
        // the longer one and skips the one that has ended.
        for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
            for (const auto* datagrams : {&first, &second}) {
                if (i >= datagrams->size()) continue;
                if (auto frame = r.push((*datagrams)[i], *coder, stats)) frames.push_back(std::move(*frame));
            }
        }
        ASSERT_EQ(frames.size(), 2u);
        // Either frame may complete first, depending on which shards were lost.
        std::ranges::sort(frames, {}, &Frame::frame_id);
        EXPECT_EQ(frames[0].data, first_data);
        EXPECT_EQ(frames[1].data, second_data);
        // Makes sure that losses really led to rebuilds; without any, the test would pass without
        // trying that path.
        EXPECT_GT(stats.shards_recovered.load(), 0u);
        EXPECT_EQ(stats.frames_evicted.load(), 0u);
    }
}

// Partial frames share a byte budget: past it the oldest go first and are
// counted as evictions, and the newest can still complete.
TEST(ReassemblerForged, HeldBytesAreCappedOldestFirst) {
    fec::Gf8Coder coder;
    // Measured rather than written as a number, so the test holds when the bookkeeping for a
    // partial frame changes size.
    std::size_t one_frame = 0;
    {
        Reassembler probe{kLimits};
        SessionStats s;
        probe.push(frame_shards(1, pattern(32, 1))[0], coder, s);
        one_frame = probe.held_bytes();
    }
    ReassemblerLimits limits = kLimits;
    // Room for exactly three frames of one shard each. Frames 4, 5 and 6 each push out the oldest,
    // which gives the three evictions expected below.
    limits.max_held_bytes = 3 * one_frame;
    Reassembler r{limits};
    SessionStats stats;
    for (std::uint32_t id = 1; id <= 6; ++id) {
        EXPECT_FALSE(r.push(frame_shards(id, pattern(32, 1))[0], coder, stats));
        EXPECT_LE(r.held_bytes(), limits.max_held_bytes);
    }
    EXPECT_EQ(r.partial_frames(), 3u);
    EXPECT_EQ(stats.frames_evicted.load(), 3u);
    // Frames 1 to 3 went; 4 to 6 are still there. A late shard of frame 1
    // starts it again, and as the oldest it is the one to go.
    EXPECT_FALSE(r.push(frame_shards(1, pattern(32, 1))[1], coder, stats));
    // Frame 1 is only 5 behind the newest, so it is not stale and not rejected. It is dropped for
    // the budget alone and counts as an eviction.
    EXPECT_EQ(stats.frames_evicted.load(), 4u);
    EXPECT_EQ(r.partial_frames(), 3u);
    const auto shards = frame_shards(6, pattern(32, 1));
    std::optional<Frame> frame;
    // Shard 0 of frame 6 is already held, so 1 to 3 complete it. The added shards may push older
    // frames out on the way, and the test expects nothing about those.
    for (std::size_t i = 1; i < 4; ++i) frame = r.push(shards[i], coder, stats);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, pattern(32, 1));
    EXPECT_EQ(stats.datagrams_rejected.load(), 0u);
}

}  // namespace
}  // namespace kestrolan::media
