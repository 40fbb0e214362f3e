/*
 * Provides the part of the erasure coding interface that does not depend on the code in use. The
 * default reconstruct_into turns views into owned optional shards, runs the coder's reconstruct on
 * them and copies just the lost data shards out, so a coder that implements only the owning form
 * still serves receivers with their own buffers.
 */
#include "fec/erasure_coder.h"

#include <algorithm>

namespace kestrolan::fec {

std::expected<std::vector<Shard>, FecError> collect_originals(std::span<const std::optional<Shard>> shards,
                                                              std::size_t data) {
    std::vector<Shard> out;
    out.reserve(data);
    for (std::size_t i = 0; i < data; ++i) {
        // The bounds test comes first, so a span shorter than data fails like a lost shard instead
        // of being read past its end.
        if (i >= shards.size() || !shards[i])
            return std::unexpected(FecError::backend("reconstruction left an original missing"));
        out.push_back(*shards[i]);
    }
    return out;
}

bool ErasureCoder::can_rebuild(std::size_t, std::size_t) const { return true; }

std::expected<void, FecError> ErasureCoder::reconstruct_into(std::size_t data, std::size_t recovery,
                                                             std::span<const std::span<const std::uint8_t>> shards,
                                                             std::span<const std::span<std::uint8_t>> restored,
                                                             CoderWorkspace*) const {
    std::vector<std::optional<Shard>> slots(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (!shards[i].empty()) slots[i].emplace(shards[i].begin(), shards[i].end());
    }
    auto originals = reconstruct(data, recovery, slots);
    if (!originals) return std::unexpected(originals.error());
    if (originals->size() != data) return std::unexpected(FecError::backend("reconstruction left an original missing"));
    std::size_t next = 0;
    for (std::size_t i = 0; i < data && i < shards.size(); ++i) {
        // Only gaps use up an entry of restored: with 4 data shards and 1 and 3 lost, restored[0]
        // receives shard 1 and restored[1] shard 3.
        if (!shards[i].empty()) continue;
        if (next >= restored.size())
            return std::unexpected(FecError::backend("reconstruction left an original missing"));
        const Shard& shard = (*originals)[i];
        std::copy_n(shard.begin(), std::min(shard.size(), restored[next].size()), restored[next].begin());
        ++next;
    }
    return {};
}

}  // namespace kestrolan::fec
