// The media header alone: any bytes give a header or nothing, and the fields
// are the little-endian words at their offsets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/reassembler.h"

namespace {

template <class T>
T read_le(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto header = kestrolan::media::read_media_header({data, size});
    if (size < kestrolan::media::kMediaHeaderLen) {
        if (header) std::abort();
        return 0;
    }
    if (!header) std::abort();
    if (header->frame_id != read_le<std::uint32_t>(data + 8) ||
        header->frame_len != read_le<std::uint32_t>(data + 16) ||
        header->data_shards != read_le<std::uint16_t>(data + 28) ||
        header->recovery_shards != read_le<std::uint16_t>(data + 30) ||
        header->shard_idx != read_le<std::uint16_t>(data + 32) || header->packet_type != data[36]) {
        std::abort();
    }
    return 0;
}
