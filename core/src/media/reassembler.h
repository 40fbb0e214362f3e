// The 40-byte media header in front of every shard, and the reassembler that
// collects shards into blocks, rebuilds lost data shards and hands out whole
// frames. Partial frames live only in a window of 17 frame ids ending at the
// newest one seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fec/erasure_coder.h"
#include "media/frame.h"
#include "media/session_stats.h"

namespace kestrolan {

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

struct ReassemblerLimits {
    std::size_t shard_size = 0;
    std::size_t max_data_per_block = 0;
    std::size_t max_shards_per_block = 0;
    std::size_t max_blocks_per_frame = 0;
    std::size_t max_frame_bytes = 0;
};

class Reassembler {
public:
    explicit Reassembler(ReassemblerLimits limits) : limits_(limits) {}

    // Takes the plaintext of one datagram. Never fails: refusals are counted
    // in `stats`, duplicates and shards of finished blocks are dropped.
    std::optional<Frame> push(std::span<const std::uint8_t> plaintext, const fec::ErasureCoder& coder,
                              SessionStats& stats);

    const ReassemblerLimits& limits() const { return limits_; }
    std::optional<std::uint32_t> newest() const { return newest_; }
    std::size_t partial_frames() const { return frames_.size(); }

private:
    struct BlockBuf {
        std::uint16_t index = 0;
        bool finished = false;
        bool done = false;  // a reconstruction was attempted
        std::uint16_t data = 0;
        std::uint16_t recovery = 0;
        std::size_t present = 0;
        std::vector<std::optional<fec::Shard>> slots;
        std::vector<fec::Shard> originals;  // the D data shards once finished
    };
    struct PartialFrame {
        std::uint32_t frame_id = 0;
        std::uint32_t frame_len = 0;
        std::uint16_t block_count = 0;
        std::uint64_t timestamp = 0;
        std::uint32_t flags = 0;
        std::size_t finished_blocks = 0;
        std::vector<BlockBuf> blocks;  // indexed by block_idx
    };

    PartialFrame& start_frame(const MediaHeader& header);
    void retire_frame(std::size_t index);
    void recycle_block(BlockBuf& block);
    BlockBuf take_block();
    fec::Shard take_shard_buffer();
    void give_back(fec::Shard&& shard);
    // Moves the block's data shards into `originals`; false when the coder
    // failed.
    bool rebuild(BlockBuf& block, const fec::ErasureCoder& coder, SessionStats& stats);
    Frame finish_frame(std::size_t index);

    ReassemblerLimits limits_;
    std::optional<std::uint32_t> newest_;
    // Both lists hold at most the 17 ids of the window, so a linear scan is
    // the cheapest lookup.
    std::vector<PartialFrame> frames_;
    std::vector<std::uint32_t> completed_;
    // Reused storage, so that the steady state allocates per frame, not per
    // datagram.
    std::vector<PartialFrame> spare_frames_;
    std::vector<BlockBuf> spare_blocks_;
    std::vector<fec::Shard> spare_shards_;
};

}  // namespace kestrolan
