// One interface over the block codes the host may choose per session, so the
// reassembler can rebuild a block's data shards without knowing the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrolan::fec {

using Shard = std::vector<std::uint8_t>;

class ErasureCoder {
public:
    virtual ~ErasureCoder() = default;

    // 0 for the GF(2^8) code, 1 for the GF(2^16) code.
    virtual std::uint8_t scheme() const = 0;

    // Makes `recovery` recovery shards for the given data shards.
    virtual std::expected<std::vector<Shard>, FecError> encode(std::span<const Shard> data,
                                                               std::size_t recovery) const = 0;

    // `shards` holds data + recovery entries, data shards first; an absent
    // entry is a lost shard. Returns the data shards in index order. The
    // entries of `shards` may have been moved from or changed on return.
    virtual std::expected<std::vector<Shard>, FecError> reconstruct(std::size_t data, std::size_t recovery,
                                                                    std::span<std::optional<Shard>> shards) const = 0;
};

// Copies shards 0..data-1; an absent one is a Backend error.
std::expected<std::vector<Shard>, FecError> collect_originals(std::span<const std::optional<Shard>> shards,
                                                              std::size_t data);

}  // namespace kestrolan::fec
