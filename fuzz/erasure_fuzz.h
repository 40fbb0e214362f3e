// One script for both erasure coders. The first byte picks the form:
// - even: a block the coder encoded itself, shards dropped by a presence
//   pattern; whenever D shards are left the rebuilt data must be the
//   encoded data;
// - odd: shard lists as a forged block could give them (any counts within
//   the bounds, lengths that disagree, a list of the wrong length); the
//   coder must refuse or answer with D shards of the block's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fec/erasure_coder.h"
#include "fuzz_input.h"

namespace kestrolan::fuzz {

struct ErasureBounds {
    std::size_t max_data;
    std::size_t max_recovery;
    std::size_t max_shard;
    bool even_shards;  // GF(2^16) works on 16-bit symbols
};

inline fec::Shard shard_from(FuzzInput& in, std::size_t len) {
    fec::Shard shard(len);
    const std::uint8_t seed = in.byte();
    for (std::size_t i = 0; i < len; ++i) shard[i] = static_cast<std::uint8_t>(seed + i * 37 + (i >> 3));
    const auto given = in.take(len);
    for (std::size_t i = 0; i < given.size(); ++i) shard[i] ^= given[i];
    return shard;
}

inline bool bit_set(const std::vector<std::uint8_t>& pattern, std::size_t i) {
    return i / 8 < pattern.size() && (pattern[i / 8] >> (i % 8) & 1) != 0;
}

inline void run_erasure(const fec::ErasureCoder& coder, const ErasureBounds& bounds, FuzzInput& in) {
    const bool round_trip = (in.byte() & 1) == 0;
    const std::size_t data = 1 + in.u16() % bounds.max_data;
    const std::size_t recovery = in.u16() % (bounds.max_recovery + 1);
    std::size_t len = in.u16() % (bounds.max_shard + 1);
    if (round_trip && bounds.even_shards) len &= ~std::size_t{1};
    if (round_trip && len == 0) len = 2;
    std::vector<std::uint8_t> pattern(in.byte() % 64);
    for (auto& b : pattern) b = in.byte();

    if (round_trip) {
        std::vector<fec::Shard> originals;
        for (std::size_t i = 0; i < data; ++i) originals.push_back(shard_from(in, len));
        auto parity = coder.encode(originals, recovery);
        if (!parity) return;  // counts the code cannot take
        if (parity->size() != recovery) std::abort();
        std::vector<std::optional<fec::Shard>> shards;
        std::size_t have = 0;
        for (std::size_t i = 0; i < data + recovery; ++i) {
            const bool keep = !bit_set(pattern, i);  // set bits mark losses
            have += keep ? 1 : 0;
            if (keep) {
                shards.emplace_back(i < data ? originals[i] : (*parity)[i - data]);
            } else {
                shards.emplace_back();
            }
        }
        auto rebuilt = coder.reconstruct(data, recovery, shards);
        if (have >= data && (!rebuilt || *rebuilt != originals)) std::abort();
        if (have < data && rebuilt) std::abort();
        return;
    }

    // Forged: the list may be a few entries off, and shards may differ in
    // length from the first one.
    const std::size_t entries = data + recovery + (in.byte() % 4) - ((data + recovery) > 1 ? 1 : 0);
    std::vector<std::optional<fec::Shard>> shards(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        if (!bit_set(pattern, i)) continue;  // set bits mark the shards given
        const std::size_t this_len = (in.byte() % 16 == 0) ? in.u16() % (bounds.max_shard + 1) : len;
        shards[i] = shard_from(in, this_len);
    }
    auto rebuilt = coder.reconstruct(data, recovery, shards);
    if (!rebuilt) return;
    if (rebuilt->size() != data) std::abort();
    for (const auto& shard : *rebuilt) {
        if (shard.size() != (*rebuilt)[0].size()) std::abort();
    }
}

}  // namespace kestrolan::fuzz
