// The memory of one partial frame in the reassembler. Everything the frame
// keeps (its block map, the shards that came, their index lists) is carved
// from a few chunks, and nothing goes back before the whole frame does: growth
// never frees or moves what is kept, so the chunks are all that the frame
// costs the heap, and their cost is what the reassembler charges against its
// cap, whatever the shard size.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

namespace kestrolan::media {

// Chunks grow through these size classes, from 512 bytes to 64 KiB, so that
// a frame of a few shards costs little and a large one is not charged for
// much more than it holds.
inline constexpr std::size_t kChunkSizeClasses = 8;
constexpr std::size_t chunk_size(std::size_t size_class) { return std::size_t{512} << size_class; }
inline constexpr std::size_t kLargestChunk = chunk_size(kChunkSizeClasses - 1);

// What one heap block of `bytes` costs: the allocator's bookkeeping in front
// of it and the rounding of its size. glibc keeps 16-byte-aligned chunks with
// a size word in front, at least 32 bytes; this is never below that.
constexpr std::size_t heap_block_cost(std::size_t bytes) { return (bytes + 15) / 16 * 16 + 16; }

// Chunks that frames have given back, kept for the next frames. Holds at most
// kCachedChunkBytes, so that a burst of large frames does not leave memory behind
// that no frame is charged for.
class ChunkCache {
public:
    static constexpr std::size_t kCachedChunkBytes = 16 * kLargestChunk;

    ChunkCache() = default;
    ChunkCache(const ChunkCache&) = delete;
    ChunkCache& operator=(const ChunkCache&) = delete;
    ~ChunkCache();

    // A cached chunk of size class `size_class`, or nullptr.
    void* take(std::size_t size_class);
    // Keeps the chunk, or frees it when the cache is full.
    void give(std::size_t size_class, void* chunk);

private:
    std::array<void*, kChunkSizeClasses> free_{};  // per size class, linked through each chunk's first word
    std::size_t bytes_ = 0;
};

class FrameArena final : public std::pmr::memory_resource {
public:
    explicit FrameArena(ChunkCache& cache) : cache_(&cache) {}
    FrameArena(const FrameArena&) = delete;
    FrameArena& operator=(const FrameArena&) = delete;
    ~FrameArena() override { release(); }

    // The heap the frame's chunks cost, bookkeeping included.
    std::size_t held_bytes() const { return held_; }
    // Gives every chunk back, the standard ones to the cache, and starts
    // over. Whatever was carved from the arena is gone.
    void release();

private:
    struct ChunkHeader {
        ChunkHeader* next;
        std::size_t size_class;  // kOwnChunk for a chunk sized to one request
    };
    static constexpr std::size_t kOwnChunk = kChunkSizeClasses;

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    // Nothing goes back before the whole frame does.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    void* allocate_in_new_chunk(std::size_t bytes, std::size_t alignment);
    ChunkHeader* add_chunk(std::size_t size_class, std::size_t chunk_bytes);

    ChunkCache* cache_;
    ChunkHeader* chunks_ = nullptr;
    std::byte* cursor_ = nullptr;
    std::byte* end_ = nullptr;
    std::size_t next_class_ = 0;
    std::size_t held_ = 0;
};

}  // namespace kestrolan::media
