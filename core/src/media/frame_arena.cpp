#include "media/frame_arena.h"

#include <cstdint>
#include <new>

namespace kestrolan::media {
namespace {

std::byte* align_up(std::byte* at, std::size_t alignment) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    return at + ((alignment - address % alignment) % alignment);
}

}  // namespace

ChunkCache::~ChunkCache() {
    for (std::size_t size_class = 0; size_class < kChunkSizeClasses; ++size_class) {
        while (void* chunk = take(size_class)) ::operator delete(chunk, chunk_size(size_class));
    }
}

void* ChunkCache::take(std::size_t size_class) {
    void* chunk = free_[size_class];
    if (chunk == nullptr) return nullptr;
    free_[size_class] = *static_cast<void**>(chunk);
    bytes_ -= chunk_size(size_class);
    return chunk;
}

void ChunkCache::give(std::size_t size_class, void* chunk) {
    const std::size_t size = chunk_size(size_class);
    if (bytes_ + size > kCachedChunkBytes) {
        ::operator delete(chunk, size);
        return;
    }
    ::new (chunk) void*(free_[size_class]);
    free_[size_class] = chunk;
    bytes_ += size;
}

void FrameArena::release() {
    while (chunks_ != nullptr) {
        ChunkHeader* chunk = chunks_;
        chunks_ = chunk->next;
        if (chunk->size_class == kOwnChunk) {
            ::operator delete(chunk);
        } else {
            cache_->give(chunk->size_class, chunk);
        }
    }
    cursor_ = nullptr;
    end_ = nullptr;
    next_class_ = 0;
    held_ = 0;
}

void* FrameArena::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (cursor_ != nullptr) {
        std::byte* at = align_up(cursor_, alignment);
        if (at <= end_ && bytes <= static_cast<std::size_t>(end_ - at)) {
            cursor_ = at + bytes;
            return at;
        }
    }
    return allocate_in_new_chunk(bytes, alignment);
}

void* FrameArena::allocate_in_new_chunk(std::size_t bytes, std::size_t alignment) {
    // Enough room whatever the alignment asked for: a chunk starts at the
    // alignment of operator new.
    const std::size_t padding = alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? alignment : 0;
    const std::size_t need = sizeof(ChunkHeader) + padding + bytes;
    // A request that would leave more than a quarter of the largest chunk
    // unused gets a chunk of its own, and the current chunk goes on serving
    // the small ones.
    if (need > kLargestChunk / 4) {
        ChunkHeader* own = add_chunk(kOwnChunk, need);
        return align_up(reinterpret_cast<std::byte*>(own) + sizeof(ChunkHeader), alignment);
    }
    // A chunk holds at least two such requests, so that the tail left when
    // the next one does not fit is at most half of it while chunks grow, and
    // at most a quarter of each largest one.
    while (next_class_ + 1 < kChunkSizeClasses && chunk_size(next_class_) < 2 * need) ++next_class_;
    const std::size_t size_class = next_class_;
    ChunkHeader* chunk = add_chunk(size_class, chunk_size(size_class));
    if (next_class_ + 1 < kChunkSizeClasses) ++next_class_;
    end_ = reinterpret_cast<std::byte*>(chunk) + chunk_size(size_class);
    std::byte* at = align_up(reinterpret_cast<std::byte*>(chunk) + sizeof(ChunkHeader), alignment);
    cursor_ = at + bytes;
    return at;
}

FrameArena::ChunkHeader* FrameArena::add_chunk(std::size_t size_class, std::size_t chunk_bytes) {
    void* memory = size_class == kOwnChunk ? nullptr : cache_->take(size_class);
    if (memory == nullptr) memory = ::operator new(chunk_bytes);
    chunks_ = ::new (memory) ChunkHeader{chunks_, size_class};
    held_ += heap_block_cost(chunk_bytes);
    return chunks_;
}

}  // namespace kestrolan::media
