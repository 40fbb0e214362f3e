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
// A spare block keeps its lists' storage only up to the size of a GF(2^8)
// block, so that the spares cannot pin the storage of huge blocks.
constexpr std::size_t kMaxSpareEntries = 256;

// The map node around a block, an estimate: a red-black tree node carries
// three pointers and a colour.
constexpr std::size_t kNodeOverhead = 4 * sizeof(void*);

}  // namespace

std::size_t recovery_for(std::size_t data, std::uint8_t recovery_pct) {
    const std::size_t scaled = data * recovery_pct;
    return scaled / 100 + (scaled % 100 != 0 ? 1 : 0);
}

Reassembler::Reassembler(ReassemblerLimits limits) : limits_(limits), max_held_bytes_(limits.max_held_bytes) {
    if (max_held_bytes_ == 0) {
        // A block holds at most its D data shards: shards stop being kept once
        // D have come, and the finished block keeps only the data.
        const std::size_t shard_bytes =
            limits_.shard_size + std::max(sizeof(Arrived) + sizeof(std::uint16_t), sizeof(fec::Shard));
        const std::size_t block = sizeof(BlockBuf) + kNodeOverhead + shard_bytes * limits_.max_data_per_block;
        max_held_bytes_ = 2 * (sizeof(PartialFrame) + block * limits_.max_blocks_per_frame);
    }
}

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
    for (auto& arrived : block.arrived) give_back(std::move(arrived.shard));
    for (auto& shard : block.originals) give_back(std::move(shard));
    block.arrived.clear();
    block.originals.clear();
    block.indices.clear();
    if (block.arrived.capacity() > kMaxSpareEntries) block.arrived = {};
    if (block.originals.capacity() > kMaxSpareEntries) block.originals = {};
    if (block.indices.capacity() > kMaxSpareEntries) block.indices = {};
    block.held = 0;
}

std::size_t Reassembler::block_bytes(const BlockBuf& block) const {
    return sizeof(BlockBuf) + kNodeOverhead + sizeof(std::uint16_t) * block.indices.size() +
           (sizeof(Arrived) + limits_.shard_size) * block.arrived.size() +
           (sizeof(fec::Shard) + limits_.shard_size) * block.originals.size();
}

void Reassembler::recount(PartialFrame& frame, BlockBuf& block) {
    const std::size_t now = block_bytes(block);
    frame.held = frame.held - block.held + now;
    held_bytes_ = held_bytes_ - block.held + now;
    block.held = now;
}

Reassembler::BlockMap::iterator Reassembler::add_block(PartialFrame& frame, const MediaHeader& header) {
    BlockMap::iterator it;
    if (spare_blocks_.empty()) {
        it = frame.blocks.try_emplace(header.block_idx).first;
    } else {
        BlockMap::node_type node = std::move(spare_blocks_.back());
        spare_blocks_.pop_back();
        node.key() = header.block_idx;
        it = frame.blocks.insert(std::move(node)).position;
    }
    BlockBuf& block = it->second;
    block.finished = false;
    block.done = false;
    block.data = header.data_shards;
    block.recovery = header.recovery_shards;
    block.indices.clear();
    block.arrived.clear();
    block.originals.clear();
    block.held = 0;
    recount(frame, block);
    return it;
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
    frame.held = sizeof(PartialFrame);
    frame.blocks.clear();
    held_bytes_ += frame.held;
    frames_.push_back(std::move(frame));
    return frames_.back();
}

void Reassembler::retire_frame(std::size_t index) {
    PartialFrame frame = std::move(frames_[index]);
    if (index + 1 != frames_.size()) frames_[index] = std::move(frames_.back());
    frames_.pop_back();
    held_bytes_ -= frame.held;
    while (!frame.blocks.empty()) {
        BlockMap::node_type node = frame.blocks.extract(frame.blocks.begin());
        recycle_block(node.mapped());
        if (spare_blocks_.size() < kMaxSpareBlocks) spare_blocks_.push_back(std::move(node));
    }
    if (spare_frames_.size() < kMaxSpareFrames) spare_frames_.push_back(std::move(frame));
}

void Reassembler::enforce_cap(SessionStats& stats) {
    std::uint64_t evicted = 0;
    while (held_bytes_ > max_held_bytes_ && !frames_.empty()) {
        const std::uint32_t newest = *newest_;
        const auto oldest = std::ranges::max_element(
            frames_, {}, [newest](const PartialFrame& frame) { return newest - frame.frame_id; });
        retire_frame(static_cast<std::size_t>(oldest - frames_.begin()));
        ++evicted;
    }
    if (evicted != 0) stats.frames_evicted.fetch_add(evicted, std::memory_order_relaxed);
}

bool Reassembler::rebuild(BlockBuf& block, const fec::ErasureCoder& coder, SessionStats& stats) {
    block.done = true;
    const std::size_t data = block.data;
    std::size_t data_present = 0;
    for (const auto& arrived : block.arrived) data_present += arrived.index < data ? 1 : 0;

    block.originals.clear();
    block.originals.resize(data);
    // Every data shard arrived: the coder would hand them back unchanged
    // (they all have the session's shard size), so it is not asked.
    if (data_present != data) {
        // D shards are in, so views of D + R (at most a few times D by the
        // shape checks) are paid for by the datagrams received. The lost
        // data shards are rebuilt straight into pooled buffers.
        views_.assign(data + block.recovery, {});
        for (const auto& arrived : block.arrived) views_[arrived.index] = arrived.shard;
        restored_.clear();
        for (std::size_t i = 0; i < data; ++i) {
            if (!views_[i].empty()) continue;
            block.originals[i] = take_shard_buffer();
            restored_.emplace_back(block.originals[i]);
        }
        if (!workspace_) workspace_ = coder.make_workspace();
        const auto rebuilt = coder.reconstruct_into(data, block.recovery, views_, restored_, workspace_.get());
        views_.clear();
        restored_.clear();
        // Like the spare blocks' lists, these keep no more than a GF(2^8)
        // block's worth.
        if (views_.capacity() > kMaxSpareEntries) views_ = {};
        if (restored_.capacity() > kMaxSpareEntries) restored_ = {};
        if (!rebuilt) {
            for (auto& shard : block.originals) give_back(std::move(shard));
            for (auto& arrived : block.arrived) give_back(std::move(arrived.shard));
            block.originals.clear();
            block.arrived.clear();
            block.indices.clear();
            stats.datagrams_rejected.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        stats.shards_recovered.fetch_add(data - data_present, std::memory_order_relaxed);
    }
    for (auto& arrived : block.arrived) {
        if (arrived.index < data) {
            block.originals[arrived.index] = std::move(arrived.shard);
        } else {
            give_back(std::move(arrived.shard));
        }
    }
    block.arrived.clear();
    block.indices.clear();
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
    for (const auto& [block_idx, block] : partial.blocks) {
        for (const auto& shard : block.originals) joined += shard.size();
    }
    const std::size_t keep = std::min<std::size_t>(joined, partial.frame_len);
    // Appended rather than sized first: the buffer is written once.
    frame.data.reserve(keep);
    for (const auto& [block_idx, block] : partial.blocks) {
        for (const auto& shard : block.originals) {
            if (frame.data.size() >= keep) break;
            const std::size_t n = std::min(shard.size(), keep - frame.data.size());
            frame.data.insert(frame.data.end(), shard.begin(), shard.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    completed_.push_back(partial.frame_id);
    retire_frame(index);
    return frame;
}

void Reassembler::count_missed(std::uint32_t newest, SessionStats& stats) {
    // Counting starts at the first frame seen: nothing before it belongs to
    // this stream.
    if (!unaccounted_from_) unaccounted_from_ = newest;
    const std::uint32_t window_start = newest - kFrameWindow;
    const std::uint32_t passing = window_start - *unaccounted_from_;
    if (static_cast<std::int32_t>(passing) <= 0) return;
    // Every id in [unaccounted_from_, window_start) leaves the window now;
    // those that never started a partial frame were lost whole.
    const std::uint32_t from = *unaccounted_from_;
    std::uint32_t started = 0;
    std::erase_if(started_, [&](std::uint32_t id) {
        if (!out_of_window(newest, id)) return false;
        started += id - from < passing ? 1 : 0;
        return true;
    });
    stats.frames_missed.fetch_add(passing - started, std::memory_order_relaxed);
    unaccounted_from_ = window_start;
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
        h.recovery_shards > recovery_for(h.data_shards, limits_.recovery_pct) || h.shard_idx >= shards_in_block ||
        h.block_count < 1 || h.block_count > limits_.max_blocks_per_frame || h.block_idx >= h.block_count ||
        h.frame_len > limits_.max_frame_bytes) {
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
    count_missed(newest, stats);

    if (std::ranges::find(completed_, h.frame_id) != completed_.end()) return reject();
    if (signed_behind(newest, h.frame_id) > static_cast<std::int32_t>(kFrameWindow)) return reject();

    auto frame_it = std::ranges::find(frames_, h.frame_id, &PartialFrame::frame_id);
    std::size_t frame_index;
    if (frame_it == frames_.end()) {
        if (std::ranges::find(started_, h.frame_id) == started_.end()) started_.push_back(h.frame_id);
        start_frame(h);
        frame_index = frames_.size() - 1;
    } else {
        frame_index = static_cast<std::size_t>(frame_it - frames_.begin());
        if (frame_it->block_count != h.block_count) return reject();
    }
    PartialFrame& frame = frames_[frame_index];
    if (frame.frame_len != h.frame_len) return reject();

    auto block_it = frame.blocks.find(h.block_idx);
    if (block_it != frame.blocks.end() && block_it->second.finished) return std::nullopt;
    if (block_it == frame.blocks.end()) {
        block_it = add_block(frame, h);
    } else if (block_it->second.data != h.data_shards || block_it->second.recovery != h.recovery_shards) {
        return reject();
    }
    BlockBuf& block = block_it->second;

    // After a failed rebuild the block can no longer finish: its late shards
    // are dropped like duplicates.
    if (block.done) return std::nullopt;
    // Shards mostly come in index order, so the insertion is at the back;
    // out of order it moves at most a block's worth of 16-bit indices.
    const auto at = std::ranges::lower_bound(block.indices, h.shard_idx);
    if (at != block.indices.end() && *at == h.shard_idx) return std::nullopt;  // duplicate
    block.indices.insert(at, h.shard_idx);

    fec::Shard shard = take_shard_buffer();
    std::memcpy(shard.data(), plaintext.data() + kMediaHeaderLen, limits_.shard_size);
    block.arrived.push_back({h.shard_idx, std::move(shard)});
    recount(frame, block);

    if (block.arrived.size() >= block.data) {
        const bool rebuilt = rebuild(block, coder, stats);
        recount(frame, block);
        if (rebuilt && ++frame.finished_blocks == frame.block_count) return finish_frame(frame_index);
    }
    enforce_cap(stats);
    return std::nullopt;
}

}  // namespace kestrolan
