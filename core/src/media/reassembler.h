// The 40-byte media header in front of every shard, and the reassembler that
// collects shards into blocks, rebuilds lost data shards and hands out whole
// frames. Partial frames live only in a window of 17 frame ids ending at the
// newest one seen, and only while the memory they hold stays under a cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "fec/erasure_coder.h"
#include "media/frame.h"
#include "media/frame_arena.h"
#include "media/session_stats.h"

namespace kestrolan::media {

inline constexpr std::size_t kMediaHeaderLen = 40;
inline constexpr std::uint8_t kVideoShardType = 0xC9;
// Partial frames and completed ids older than newest - kFrameWindow go.
inline constexpr std::uint32_t kFrameWindow = 16;

// Little-endian on the wire; the fields the client does not read are left
// out.
struct MediaHeader {
    std::uint64_t timestamp = 0;  // offset 0
    std::uint32_t frame_id = 0;   // 8
    std::uint32_t frame_len = 0;  // 16
    std::uint32_t flags = 0;      // 20
    std::uint16_t block_idx = 0;  // 24
    std::uint16_t block_count = 0;
    std::uint16_t data_shards = 0;
    std::uint16_t recovery_shards = 0;
    std::uint16_t shard_idx = 0;
    std::uint16_t payload_len = 0;
    std::uint8_t packet_type = 0;  // 36

    friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

// Reads the header fields; nothing when fewer than 40 bytes are given.
std::optional<MediaHeader> read_media_header(std::span<const std::uint8_t> datagram);

// The recovery shards a host sends with a block of `data` shards: the
// session's percentage of them, rounded up.
std::size_t recovery_for(std::size_t data, std::uint8_t recovery_pct);

struct ReassemblerLimits {
    std::size_t shard_size = 0;
    std::size_t max_data_per_block = 0;
    std::size_t max_shards_per_block = 0;
    // A block of D data shards carries at most recovery_for(D, recovery_pct)
    // recovery shards; a larger count would only buy a forger a costlier
    // decode.
    std::uint8_t recovery_pct = 0;
    std::size_t max_blocks_per_frame = 0;
    std::size_t max_frame_bytes = 0;
    // Heap bytes the partial frames may hold together before the oldest
    // goes; 0 leaves room for two frames of the largest shape the limits
    // allow.
    std::size_t max_held_bytes = 0;
};

class Reassembler {
public:
    explicit Reassembler(ReassemblerLimits limits);
    Reassembler(Reassembler&&) noexcept = default;
    Reassembler& operator=(Reassembler&&) noexcept = default;
    ~Reassembler();

    // Takes the plaintext of one datagram. Never fails: refusals are counted
    // in `stats`, duplicates and shards of finished blocks are dropped.
    std::optional<Frame> push(std::span<const std::uint8_t> plaintext, const fec::ErasureCoder& coder,
                              SessionStats& stats);

    const ReassemblerLimits& limits() const { return limits_; }
    std::optional<std::uint32_t> newest() const { return newest_; }
    std::size_t partial_frames() const { return frames_.size(); }
    // The heap the partial frames hold, allocator bookkeeping included: what
    // is counted against the cap.
    std::size_t held_bytes() const { return held_bytes_; }
    std::size_t max_held_bytes() const { return max_held_bytes_; }

private:
    // A block keeps the shards that came as a list through its frame's arena
    // (see kept_shard in the .cpp), so that what it holds grows with the
    // datagrams received, not with the counts a header claims.
    struct BlockBuf {
        using allocator_type = std::pmr::polymorphic_allocator<>;
        explicit BlockBuf(const allocator_type& alloc) : indices(alloc) {}

        bool finished = false;
        bool done = false;  // a reconstruction was attempted
        std::uint16_t data = 0;
        std::uint16_t recovery = 0;
        std::uint16_t data_present = 0;  // kept shards with a data index
        // Arrival order until the block is finished, then its D data shards
        // in index order.
        std::uint8_t* first = nullptr;
        std::uint8_t* last = nullptr;
        std::pmr::vector<std::uint16_t> indices;  // of the kept shards, sorted, for duplicates
    };
    struct PartialFrame {
        explicit PartialFrame(ChunkCache& cache) : arena(cache) {}

        std::uint32_t frame_id = 0;
        std::uint32_t frame_len = 0;
        std::uint16_t block_count = 0;
        std::uint64_t timestamp = 0;
        std::uint32_t flags = 0;
        std::size_t finished_blocks = 0;
        std::size_t held = 0;
        FrameArena arena;
        std::pmr::map<std::uint16_t, BlockBuf> blocks{&arena};  // after the arena, so it goes first
    };

    PartialFrame& start_frame(const MediaHeader& header);
    void retire_frame(std::size_t index);
    BlockBuf& add_block(PartialFrame& frame, const MediaHeader& header);
    void keep_shard(PartialFrame& frame, BlockBuf& block, std::uint16_t index, std::span<const std::uint8_t> payload);
    void recount(PartialFrame& frame);
    // Evicts the oldest partial frames until the held bytes fit the cap.
    void enforce_cap(SessionStats& stats);
    // Puts the block's D data shards in index order, rebuilding the lost
    // ones; false when the coder cannot or failed.
    bool rebuild(BlockBuf& block, const fec::ErasureCoder& coder, SessionStats& stats);
    Frame finish_frame(std::size_t index);
    // Counts the ids the window has just moved past that never started a
    // partial frame.
    void count_missed(std::uint32_t newest, SessionStats& stats);

    ReassemblerLimits limits_;
    std::size_t max_held_bytes_ = 0;
    std::size_t held_bytes_ = 0;
    std::optional<std::uint32_t> newest_;
    // Both lists hold at most the 17 ids of the window, so a linear scan is
    // the cheapest lookup. A frame stays at one address: its containers
    // point into its arena.
    std::vector<std::unique_ptr<PartialFrame>> frames_;
    std::vector<std::uint32_t> completed_;
    // For the frames missed whole: the oldest id not yet past the window
    // (none before the first shard), and the ids inside it that started a
    // partial frame.
    std::optional<std::uint32_t> unaccounted_from_;
    std::vector<std::uint32_t> started_;
    std::vector<std::unique_ptr<PartialFrame>> spare_frames_;
    // The frames give their chunks back to it when they go, so it goes last
    // (see the destructor) and is assigned after them; behind a pointer, so
    // that their arenas still find it after a move.
    std::unique_ptr<ChunkCache> chunks_ = std::make_unique<ChunkCache>();
    // The coder's working memory and the lists a rebuild works with, kept
    // from block to block.
    std::unique_ptr<fec::CoderWorkspace> workspace_;
    std::vector<std::span<const std::uint8_t>> views_;
    std::vector<std::span<std::uint8_t>> restored_;
    std::vector<std::uint8_t*> by_index_;
    std::vector<std::uint8_t*> recovery_kept_;
    std::vector<std::uint8_t> rebuilt_;
};

}  // namespace kestrolan::media
