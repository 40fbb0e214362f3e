#include "media/reassembler.h"

#include <algorithm>
#include <cstring>

namespace kestrolan::media {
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

constexpr std::size_t kMaxSpareFrames = 24;
// The rebuild's lists keep their storage only up to the size of a GF(2^8)
// block, so that one huge block does not pin it.
constexpr std::size_t kMaxKeptEntries = 256;
constexpr std::size_t kMaxKeptRebuildBytes = std::size_t{1} << 20;

template <class T>
void clear_and_trim(std::vector<T>& list, std::size_t max_capacity) {
    list.clear();
    if (list.capacity() > max_capacity) list = {};
}

// A kept shard, carved from its frame's arena: the next shard of its block,
// its index in the block, then the payload, packed without padding, so that
// a 2-byte shard does not pay more for alignment than for its bytes.
namespace kept_shard {
constexpr std::size_t kIndexAt = sizeof(std::uint8_t*);
constexpr std::size_t kPayloadAt = kIndexAt + sizeof(std::uint16_t);

std::uint8_t* next(const std::uint8_t* shard) {
    std::uint8_t* n = nullptr;
    std::memcpy(&n, shard, sizeof n);
    return n;
}
void set_next(std::uint8_t* shard, std::uint8_t* n) { std::memcpy(shard, &n, sizeof n); }
std::uint16_t index(const std::uint8_t* shard) {
    std::uint16_t i = 0;
    std::memcpy(&i, shard + kIndexAt, sizeof i);
    return i;
}
void set_index(std::uint8_t* shard, std::uint16_t i) { std::memcpy(shard + kIndexAt, &i, sizeof i); }
std::uint8_t* payload(std::uint8_t* shard) { return shard + kPayloadAt; }
}  // namespace kept_shard

}  // namespace

std::size_t recovery_for(std::size_t data, std::uint8_t recovery_pct) {
    const std::size_t scaled = data * recovery_pct;
    return scaled / 100 + (scaled % 100 != 0 ? 1 : 0);
}

Reassembler::Reassembler(ReassemblerLimits limits) : limits_(limits), max_held_bytes_(limits.max_held_bytes) {
    if (max_held_bytes_ == 0) {
        // A frame of the largest shape with every block in: per shard, the
        // kept shard and its part of the block's index list (which grows by
        // doubling, the lists it outgrew staying in the arena until the
        // frame goes: under four entries per shard); per block, its map node.
        // The tails of the largest chunks take up to a quarter more; the
        // growing chunks before them, their tails and the last chunk, which
        // may be nearly empty, no more than two of the largest.
        const std::size_t shard = kept_shard::kPayloadAt + limits_.shard_size + 4 * sizeof(std::uint16_t);
        const std::size_t node = sizeof(std::pair<const std::uint16_t, BlockBuf>) + 4 * sizeof(void*);
        const std::size_t content = (node + shard * limits_.max_data_per_block) * limits_.max_blocks_per_frame;
        const std::size_t frame = heap_block_cost(sizeof(PartialFrame)) + content + content / 4 + 2 * kLargestChunk;
        max_held_bytes_ = 2 * frame;
    }
}

Reassembler::~Reassembler() {
    // Before the chunk cache they give their chunks back to.
    frames_.clear();
    spare_frames_.clear();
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

void Reassembler::recount(PartialFrame& frame) {
    const std::size_t now = heap_block_cost(sizeof(PartialFrame)) + frame.arena.held_bytes();
    held_bytes_ = held_bytes_ - frame.held + now;
    frame.held = now;
}

Reassembler::BlockBuf& Reassembler::add_block(PartialFrame& frame, const MediaHeader& header) {
    BlockBuf& block = frame.blocks.try_emplace(header.block_idx).first->second;
    block.data = header.data_shards;
    block.recovery = header.recovery_shards;
    return block;
}

void Reassembler::keep_shard(PartialFrame& frame, BlockBuf& block, std::uint16_t index,
                             std::span<const std::uint8_t> payload) {
    auto* shard = static_cast<std::uint8_t*>(frame.arena.allocate(kept_shard::kPayloadAt + payload.size(), 1));
    kept_shard::set_next(shard, nullptr);
    kept_shard::set_index(shard, index);
    std::memcpy(kept_shard::payload(shard), payload.data(), payload.size());
    if (block.last == nullptr) {
        block.first = shard;
    } else {
        kept_shard::set_next(block.last, shard);
    }
    block.last = shard;
    if (index < block.data) ++block.data_present;
}

Reassembler::PartialFrame& Reassembler::start_frame(const MediaHeader& header) {
    std::unique_ptr<PartialFrame> frame;
    if (spare_frames_.empty()) {
        frame = std::make_unique<PartialFrame>(*chunks_);
    } else {
        frame = std::move(spare_frames_.back());
        spare_frames_.pop_back();
    }
    frame->frame_id = header.frame_id;
    frame->frame_len = header.frame_len;
    frame->block_count = header.block_count;
    frame->timestamp = header.timestamp;
    frame->flags = header.flags;
    frame->finished_blocks = 0;
    frame->held = 0;
    frames_.push_back(std::move(frame));
    recount(*frames_.back());
    return *frames_.back();
}

void Reassembler::retire_frame(std::size_t index) {
    std::unique_ptr<PartialFrame> frame = std::move(frames_[index]);
    if (index + 1 != frames_.size()) frames_[index] = std::move(frames_.back());
    frames_.pop_back();
    held_bytes_ -= frame->held;
    // The map's nodes live in the arena: it is emptied first.
    frame->blocks.clear();
    frame->arena.release();
    if (spare_frames_.size() < kMaxSpareFrames) spare_frames_.push_back(std::move(frame));
}

void Reassembler::enforce_cap(SessionStats& stats) {
    std::uint64_t evicted = 0;
    while (held_bytes_ > max_held_bytes_ && !frames_.empty()) {
        const std::uint32_t newest = *newest_;
        const auto oldest =
            std::ranges::max_element(frames_, {}, [newest](const auto& frame) { return newest - frame->frame_id; });
        retire_frame(static_cast<std::size_t>(oldest - frames_.begin()));
        ++evicted;
    }
    if (evicted != 0) stats.frames_evicted.fetch_add(evicted, std::memory_order_relaxed);
}

bool Reassembler::rebuild(BlockBuf& block, const fec::ErasureCoder& coder, SessionStats& stats) {
    block.done = true;
    const std::size_t data = block.data;
    const std::size_t shard_size = limits_.shard_size;
    const std::size_t lost = data - block.data_present;
    // A shape the code cannot rebuild is refused on its counts, before any
    // of the decode is prepared.
    if (lost != 0 && !coder.can_rebuild(data, block.recovery)) {
        stats.datagrams_rejected.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    by_index_.assign(data, nullptr);
    recovery_kept_.clear();
    for (std::uint8_t* shard = block.first; shard != nullptr; shard = kept_shard::next(shard)) {
        const std::uint16_t index = kept_shard::index(shard);
        if (index < data) {
            by_index_[index] = shard;
        } else {
            recovery_kept_.push_back(shard);
        }
    }
    // Every data shard arrived: the coder would hand them back unchanged
    // (they all have the session's shard size), so it is not asked.
    if (lost != 0) {
        // D shards are in, so views of D + R (at most a few times D by the
        // shape checks) are paid for by the datagrams received.
        views_.assign(data + block.recovery, {});
        for (std::size_t i = 0; i < data; ++i) {
            if (by_index_[i] != nullptr) views_[i] = {kept_shard::payload(by_index_[i]), shard_size};
        }
        for (std::uint8_t* shard : recovery_kept_)
            views_[kept_shard::index(shard)] = {kept_shard::payload(shard), shard_size};
        rebuilt_.resize(lost * shard_size);
        restored_.clear();
        for (std::size_t j = 0; j < lost; ++j) restored_.emplace_back(rebuilt_.data() + j * shard_size, shard_size);
        if (!workspace_) workspace_ = coder.make_workspace();
        const auto rebuilt = coder.reconstruct_into(data, block.recovery, views_, restored_, workspace_.get());
        if (rebuilt) {
            // D shards came, so exactly as many recovery shards as lost data
            // shards are kept: each rebuilt shard takes the place of one.
            for (std::size_t i = 0, j = 0; i < data; ++i) {
                if (by_index_[i] != nullptr) continue;
                std::uint8_t* shard = recovery_kept_[j];
                std::memcpy(kept_shard::payload(shard), rebuilt_.data() + j * shard_size, shard_size);
                kept_shard::set_index(shard, static_cast<std::uint16_t>(i));
                by_index_[i] = shard;
                ++j;
            }
        }
        clear_and_trim(views_, kMaxKeptEntries);
        clear_and_trim(restored_, kMaxKeptEntries);
        clear_and_trim(rebuilt_, kMaxKeptRebuildBytes);
        if (!rebuilt) {
            clear_and_trim(by_index_, kMaxKeptEntries);
            clear_and_trim(recovery_kept_, kMaxKeptEntries);
            stats.datagrams_rejected.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        stats.shards_recovered.fetch_add(lost, std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i + 1 < data; ++i) kept_shard::set_next(by_index_[i], by_index_[i + 1]);
    kept_shard::set_next(by_index_[data - 1], nullptr);
    block.first = by_index_.front();
    block.last = by_index_.back();
    clear_and_trim(by_index_, kMaxKeptEntries);
    clear_and_trim(recovery_kept_, kMaxKeptEntries);
    block.finished = true;
    return true;
}

Frame Reassembler::finish_frame(std::size_t index) {
    PartialFrame& partial = *frames_[index];
    Frame frame;
    frame.timestamp = partial.timestamp;
    frame.frame_id = partial.frame_id;
    frame.flags = partial.flags;
    const std::size_t shard_size = limits_.shard_size;
    std::size_t joined = 0;
    for (const auto& [block_idx, block] : partial.blocks) joined += std::size_t{block.data} * shard_size;
    const std::size_t keep = std::min<std::size_t>(joined, partial.frame_len);
    // Appended rather than sized first: the buffer is written once.
    frame.data.reserve(keep);
    for (const auto& [block_idx, block] : partial.blocks) {
        for (std::uint8_t* shard = block.first; shard != nullptr && frame.data.size() < keep;
             shard = kept_shard::next(shard)) {
            const std::uint8_t* bytes = kept_shard::payload(shard);
            const std::size_t n = std::min(shard_size, keep - frame.data.size());
            frame.data.insert(frame.data.end(), bytes, bytes + n);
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
        if (out_of_window(newest, frames_[i]->frame_id)) {
            retire_frame(i);
            ++evicted;
        }
    }
    if (evicted != 0) stats.frames_evicted.fetch_add(evicted, std::memory_order_relaxed);
    std::erase_if(completed_, [newest](std::uint32_t id) { return out_of_window(newest, id); });
    count_missed(newest, stats);

    if (std::ranges::find(completed_, h.frame_id) != completed_.end()) return reject();
    if (signed_behind(newest, h.frame_id) > static_cast<std::int32_t>(kFrameWindow)) return reject();

    auto frame_it = std::ranges::find_if(frames_, [&h](const auto& f) { return f->frame_id == h.frame_id; });
    std::size_t frame_index;
    if (frame_it == frames_.end()) {
        if (std::ranges::find(started_, h.frame_id) == started_.end()) started_.push_back(h.frame_id);
        start_frame(h);
        frame_index = frames_.size() - 1;
    } else {
        frame_index = static_cast<std::size_t>(frame_it - frames_.begin());
        if ((*frame_it)->block_count != h.block_count) return reject();
    }
    PartialFrame& frame = *frames_[frame_index];
    if (frame.frame_len != h.frame_len) return reject();

    auto block_it = frame.blocks.find(h.block_idx);
    if (block_it != frame.blocks.end() && block_it->second.finished) return std::nullopt;
    if (block_it != frame.blocks.end() &&
        (block_it->second.data != h.data_shards || block_it->second.recovery != h.recovery_shards)) {
        return reject();
    }
    BlockBuf& block = block_it == frame.blocks.end() ? add_block(frame, h) : block_it->second;

    // After a failed rebuild the block can no longer finish: its late shards
    // are dropped like duplicates.
    if (block.done) return std::nullopt;
    // Shards mostly come in index order, so the insertion is at the back;
    // out of order it moves at most a block's worth of 16-bit indices.
    const auto at = std::ranges::lower_bound(block.indices, h.shard_idx);
    if (at != block.indices.end() && *at == h.shard_idx) return std::nullopt;  // duplicate
    block.indices.insert(at, h.shard_idx);
    keep_shard(frame, block, h.shard_idx, plaintext.subspan(kMediaHeaderLen, limits_.shard_size));
    recount(frame);

    if (block.indices.size() >= block.data && rebuild(block, coder, stats) &&
        ++frame.finished_blocks == frame.block_count) {
        return finish_frame(frame_index);
    }
    enforce_cap(stats);
    return std::nullopt;
}

}  // namespace kestrolan::media
