// One reassembled video frame, the unit the media path hands upward.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrolan::media {

struct Frame {
    std::vector<std::uint8_t> data;  // the encoded frame
    std::uint64_t timestamp = 0;     // host wall clock, ns; from the first accepted shard
    std::uint32_t frame_id = 0;
    std::uint32_t flags = 0;  // from the first accepted shard

    friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace kestrolan::media
