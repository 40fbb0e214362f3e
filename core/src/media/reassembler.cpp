#include "media/reassembler.h"

#include <algorithm>
#include <cstring>

namespace kestrolan {
namespace {

template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
    return value;
}

// How far `id` lies behind `newest`, as a signed distance on the wrapping
// 32-bit id circle.
std::int32_t signed_behind(std::uint32_t newest, std::uint32_t id) { return static_cast<std::int32_t>(newest - id); }

bool out_of_window(std::uint32_t newest, std::uint32_t id) { return newest - id > kFrameWindow; }

// Keeps at most this many spare shard buffers: enough for a few large frames
// in flight, without holding on to a burst forever.
constexpr std::size_t kMaxSpareShards = 8192;
constexpr std::size_t kMaxSpareFrames = 24;
constexpr std::size_t kMaxSpareBlocks = 1024;

}  // namespace

std::optional<MediaHeader> read_media_header(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kMediaHeaderLen) return std::nullopt;
    MediaHeader h;
    h.timestamp = read_le<std::uint64_t>(datagram, 0);
    h.frame_id = read_le<std::uint32_t>(datagram, 8);
    h.frame_len = read_le<std::uint32_t>(datagram, 16);
    h.flags = read_le<std::uint32_t>(datagram, 20);
    h.block_idx = read_le<std::uint16_t>(datagram, 24);
    h.block_count = read_le<std::uint16_t>(datagram, 26);
    h.data_shards = read_le<std::uint16_t>(datagram, 28);
    h.recovery_shards = read_le<std::uint16_t>(datagram, 30);
    h.shard_idx = read_le<std::uint16_t>(datagram, 32);
    h.payload_len = read_le<std::uint16_t>(datagram, 34);
    h.packet_type = datagram[36];
    return h;
}

fec::Shard Reassembler::take_shard_buffer() {
    if (spare_shards_.empty()) return fec::Shard(limits_.shard_size);
    fec::Shard shard = std::move(spare_shards_.back());
    spare_shards_.pop_back();
    shard.resize(limits_.shard_size);
    return shard;
}

void Reassembler::give_back(fec::Shard&& shard) {
    if (spare_shards_.size() < kMaxSpareShards && shard.capacity() >= limits_.shard_size) {
        spare_shards_.push_back(std::move(shard));
    }
}

void Reassembler::recycle_block(BlockBuf& block) {
    for (auto& slot : block.slots) {
        if (slot) give_back(std::move(*slot));
    }
    for (auto& shard : block.originals) give_back(std::move(shard));
    block.slots.clear();
    block.originals.clear();
}

Reassembler::BlockBuf Reassembler::take_block() {
    if (spare_blocks_.empty()) return BlockBuf{};
    BlockBuf block = std::move(spare_blocks_.back());
    spare_blocks_.pop_back();
    return block;
}

Reassembler::PartialFrame& Reassembler::start_frame(const MediaHeader& header) {
    PartialFrame frame;
    if (!spare_frames_.empty()) {
        frame = std::move(spare_frames_.back());
        spare_frames_.pop_back();
    }
    frame.frame_id = header.frame_id;
    frame.frame_len = header.frame_len;
    frame.block_count = header.block_count;
    frame.timestamp = header.timestamp;
    frame.flags = header.flags;
    frame.finished_blocks = 0;
    frame.blocks.clear();
    frames_.push_back(std::move(frame));
    return frames_.back();
}

void Reassembler::retire_frame(std::size_t index) {
    PartialFrame frame = std::move(frames_[index]);
    if (index + 1 != frames_.size()) frames_[index] = std::move(frames_.back());
    frames_.pop_back();
    for (auto& block : frame.blocks) {
        recycle_block(block);
        if (spare_blocks_.size() < kMaxSpareBlocks) spare_blocks_.push_back(std::move(block));
    }
    frame.blocks.clear();
    if (spare_frames_.size() < kMaxSpareFrames) spare_frames_.push_back(std::move(frame));
}

bool Reassembler::rebuild(BlockBuf& block, const fec::ErasureCoder& coder, SessionStats& stats) {
    block.done = true;
    const std::size_t data = block.data;
    std::size_t data_present = 0;
    for (std::size_t i = 0; i < data; ++i) data_present += block.slots[i].has_value() ? 1 : 0;

    block.originals.clear();
    if (data_present == data) {
        // Every data shard arrived: the coder would hand them back unchanged
        // (they all have the session's shard size), so skip its copies.
        for (std::size_t i = 0; i < data; ++i) block.originals.push_back(std::move(*block.slots[i]));
    } else {
        auto rebuilt = coder.reconstruct(data, block.recovery, block.slots);
        if (!rebuilt || rebuilt->size() != data) {
            stats.datagrams_rejected.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        stats.shards_recovered.fetch_add(data - data_present, std::memory_order_relaxed);
        block.originals = std::move(*rebuilt);
    }
    for (auto& slot : block.slots) {
        if (slot) give_back(std::move(*slot));
    }
    block.slots.clear();
    block.finished = true;
    return true;
}

Frame Reassembler::finish_frame(std::size_t index) {
    PartialFrame& partial = frames_[index];
    Frame frame;
    frame.timestamp = partial.timestamp;
    frame.frame_id = partial.frame_id;
    frame.flags = partial.flags;
    std::size_t joined = 0;
    for (const auto& block : partial.blocks) {
        for (const auto& shard : block.originals) joined += shard.size();
    }
    const std::size_t keep = std::min<std::size_t>(joined, partial.frame_len);
    frame.data.resize(keep);
    std::size_t at = 0;
    for (const auto& block : partial.blocks) {
        for (const auto& shard : block.originals) {
            if (at >= keep) break;
            const std::size_t n = std::min(shard.size(), keep - at);
            std::memcpy(frame.data.data() + at, shard.data(), n);
            at += n;
        }
    }
    completed_.push_back(partial.frame_id);
    retire_frame(index);
    return frame;
}

std::optional<Frame> Reassembler::push(std::span<const std::uint8_t> plaintext, const fec::ErasureCoder& coder,
                                       SessionStats& stats) {
    const auto reject = [&stats]() -> std::optional<Frame> {
        stats.datagrams_rejected.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    };

    const auto parsed = read_media_header(plaintext);
    if (!parsed) return reject();
    const MediaHeader& h = *parsed;
    const std::size_t shards_in_block = std::size_t{h.data_shards} + h.recovery_shards;
    if (h.packet_type != kVideoShardType || h.payload_len != limits_.shard_size ||
        plaintext.size() < kMediaHeaderLen + limits_.shard_size || h.data_shards < 1 ||
        h.data_shards > limits_.max_data_per_block || shards_in_block > limits_.max_shards_per_block ||
        h.shard_idx >= shards_in_block || h.block_count < 1 || h.block_count > limits_.max_blocks_per_frame ||
        h.block_idx >= h.block_count || h.frame_len > limits_.max_frame_bytes) {
        return reject();
    }

    if (!newest_ || signed_behind(h.frame_id, *newest_) >= 0) newest_ = h.frame_id;
    const std::uint32_t newest = *newest_;

    std::uint64_t evicted = 0;
    for (std::size_t i = frames_.size(); i-- > 0;) {
        if (out_of_window(newest, frames_[i].frame_id)) {
            retire_frame(i);
            ++evicted;
        }
    }
    if (evicted != 0) stats.frames_evicted.fetch_add(evicted, std::memory_order_relaxed);
    std::erase_if(completed_, [newest](std::uint32_t id) { return out_of_window(newest, id); });

    if (std::ranges::find(completed_, h.frame_id) != completed_.end()) return reject();
    if (signed_behind(newest, h.frame_id) > static_cast<std::int32_t>(kFrameWindow)) return reject();

    auto frame_it = std::ranges::find(frames_, h.frame_id, &PartialFrame::frame_id);
    std::size_t frame_index;
    if (frame_it == frames_.end()) {
        start_frame(h);
        frame_index = frames_.size() - 1;
    } else {
        frame_index = static_cast<std::size_t>(frame_it - frames_.begin());
        if (frame_it->block_count != h.block_count) return reject();
    }
    PartialFrame& frame = frames_[frame_index];
    if (frame.frame_len != h.frame_len) return reject();

    // Blocks are kept sorted by index; they mostly arrive in order, so the
    // search usually ends at the back.
    auto block_it = std::ranges::lower_bound(frame.blocks, h.block_idx, {}, &BlockBuf::index);
    if (block_it != frame.blocks.end() && block_it->index == h.block_idx && block_it->finished) return std::nullopt;
    if (block_it == frame.blocks.end() || block_it->index != h.block_idx) {
        BlockBuf fresh = take_block();
        fresh.index = h.block_idx;
        fresh.finished = false;
        fresh.done = false;
        fresh.data = h.data_shards;
        fresh.recovery = h.recovery_shards;
        fresh.present = 0;
        fresh.slots.assign(shards_in_block, std::nullopt);
        fresh.originals.clear();
        block_it = frame.blocks.insert(block_it, std::move(fresh));
    } else if (block_it->data != h.data_shards || block_it->recovery != h.recovery_shards) {
        return reject();
    }
    BlockBuf& block = *block_it;

    auto& slot = block.slots[h.shard_idx];
    if (slot) return std::nullopt;  // duplicate
    slot = take_shard_buffer();
    std::memcpy(slot->data(), plaintext.data() + kMediaHeaderLen, limits_.shard_size);
    ++block.present;

    if (block.done || block.present < block.data) return std::nullopt;
    if (!rebuild(block, coder, stats)) return std::nullopt;
    ++frame.finished_blocks;
    if (frame.finished_blocks != frame.block_count) return std::nullopt;
    return finish_frame(frame_index);
}

}  // namespace kestrolan
