// The receiving session's counters. They are bumped by the media loop and may
// be read from any thread while the session lives.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrolan::media {

struct SessionStats {
    std::atomic<std::uint64_t> frames_completed{0};
    std::atomic<std::uint64_t> frames_evicted{0};
    std::atomic<std::uint64_t> datagrams_received{0};
    std::atomic<std::uint64_t> datagrams_rejected{0};
    std::atomic<std::uint64_t> shards_recovered{0};
    std::atomic<std::uint64_t> bytes_received{0};
    // Frame ids the reassembler's window moved past without one shard of
    // them arriving: frames lost whole, which no eviction counts. Kept apart
    // from the evictions so that the loss reported to the host stays what
    // the network's partial frames show.
    std::atomic<std::uint64_t> frames_missed{0};
};

}  // namespace kestrolan::media
