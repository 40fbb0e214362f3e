#include "testing/forged_fill.h"

#include <algorithm>

#include "media/reassembler.h"
#include "testing/media_sender.h"

namespace kestrolan::testing {
namespace {

constexpr std::uint32_t kWindowFrames = media::kFrameWindow + 1;
// Data shards a rebuilt block loses (fewer when R is smaller).
constexpr std::size_t kLostPerBlock = 4;

}  // namespace

ForgedFill::ForgedFill(FillPattern pattern, FillShape shape)
    : pattern_(pattern), shape_(shape), datagram_(media::kMediaHeaderLen + shape.shard) {
    for (std::size_t i = media::kMediaHeaderLen; i < datagram_.size(); ++i)
        datagram_[i] = static_cast<std::uint8_t>(i * 37);
}

void ForgedFill::write_header(std::uint32_t frame_id, std::uint16_t block, std::uint16_t shard_idx) {
    const media::MediaHeader h{.frame_id = frame_id,
                               .frame_len = static_cast<std::uint32_t>(shape_.shard),
                               .block_idx = block,
                               .block_count = shape_.blocks,
                               .data_shards = shape_.data,
                               .recovery_shards = shape_.recovery,
                               .shard_idx = shard_idx,
                               .payload_len = static_cast<std::uint16_t>(shape_.shard),
                               .packet_type = media::kVideoShardType};
    write_media_header(h, std::span<std::uint8_t, media::kMediaHeaderLen>(datagram_.data(), media::kMediaHeaderLen));
    // Payloads differ from shard to shard, so that nothing could share them.
    datagram_[media::kMediaHeaderLen] = static_cast<std::uint8_t>(frame_id + block + shard_idx);
}

std::span<const std::uint8_t> ForgedFill::next() {
    switch (pattern_) {
        case FillPattern::Lockstep: return next_lockstep();
        case FillPattern::InOrder: return next_in_order();
        case FillPattern::FinishedBlocks: return next_whole_blocks(0);
        case FillPattern::RebuiltBlocks:
            return next_whole_blocks(std::min<std::size_t>(kLostPerBlock, shape_.recovery));
    }
    return {};
}

std::span<const std::uint8_t> ForgedFill::next_lockstep() {
    write_header(1 + generation_ * kWindowFrames + frame_, block_, static_cast<std::uint16_t>(shard_));
    if (++block_ == shape_.blocks) {
        block_ = 0;
        if (++frame_ == kWindowFrames) {
            frame_ = 0;
            // Each block stops one data shard short of a rebuild; then a new
            // generation of frames pushes the old one out of the window.
            if (++shard_ + 1 == shape_.data) {
                shard_ = 0;
                ++generation_;
            }
        }
    }
    return datagram_;
}

std::span<const std::uint8_t> ForgedFill::next_in_order() {
    write_header(1 + frame_, block_, static_cast<std::uint16_t>(shard_));
    if (++shard_ + 1 == shape_.data) {
        shard_ = 0;
        if (++block_ == shape_.blocks) {
            block_ = 0;
            ++frame_;
        }
    }
    return datagram_;
}

std::span<const std::uint8_t> ForgedFill::next_whole_blocks(std::size_t lost) {
    // Data shards from `lost` on, then the first `lost` recovery shards.
    const std::size_t index = shard_ + lost;
    write_header(1 + frame_, block_, static_cast<std::uint16_t>(index));
    // A frame of one block gets only that one, and no block of it finishes.
    const std::uint16_t filled = std::max<std::uint16_t>(shape_.blocks - 1, 1);
    if (++shard_ == shape_.data || (shape_.blocks == 1 && shard_ + 1 == shape_.data)) {
        shard_ = 0;
        if (++block_ == filled) {
            block_ = 0;
            ++frame_;
        }
    }
    return datagram_;
}

}  // namespace kestrolan::testing
