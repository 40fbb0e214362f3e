// Forged media datagrams that fill a reassembler's memory without ever
// completing a frame, as anyone who can reach an unencrypted session's media
// port (or the host) could send them. Every header passes the session's
// checks for the shape given; the patterns differ in how the shards spread
// over frames and blocks, which is what decides how a receiver's storage
// grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrolan::testing {

enum class FillPattern {
    Lockstep,        // shard k of every block of 17 frames, then shard k + 1: every list grows at once
    InOrder,         // block after block, frame after frame, each block one data shard short
    FinishedBlocks,  // every data shard of each block but a frame's last, which never comes
    RebuiltBlocks,   // as FinishedBlocks, with a few data shards replaced by recovery shards
};

struct FillShape {
    std::size_t shard = 0;       // the session's shard payload
    std::uint16_t data = 0;      // D of every block, at least 2
    std::uint16_t recovery = 0;  // R of every block
    std::uint16_t blocks = 1;    // blocks of every frame
};

class ForgedFill {
public:
    ForgedFill(FillPattern pattern, FillShape shape);

    // The next datagram, valid until the next call; made without allocating.
    std::span<const std::uint8_t> next();

private:
    void write_header(std::uint32_t frame_id, std::uint16_t block, std::uint16_t shard_idx);
    std::span<const std::uint8_t> next_lockstep();
    std::span<const std::uint8_t> next_in_order();
    std::span<const std::uint8_t> next_whole_blocks(std::size_t lost);

    FillPattern pattern_;
    FillShape shape_;
    std::vector<std::uint8_t> datagram_;
    // Where the pattern stands: the frame (or, in lockstep, a generation of
    // 17 frames), the block, the shard within the block.
    std::uint32_t frame_ = 0;
    std::uint32_t generation_ = 0;
    std::uint16_t block_ = 0;
    std::size_t shard_ = 0;
};

}  // namespace kestrolan::testing
