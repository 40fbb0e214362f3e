// The checks both coders run first on a received block, in this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/error.h"
#include "fec/erasure_coder.h"

namespace kestrolan::fec {

struct BlockShape {
    std::size_t present = 0;
    std::size_t length = 0;  // of every present shard; 0 when none is present
};

// Count, equal lengths, then enough shards for the data.
std::expected<BlockShape, FecError> check_block(std::size_t data, std::size_t recovery,
                                                std::span<const std::optional<Shard>> shards);
// The same over views, an empty view standing for a lost shard.
std::expected<BlockShape, FecError> check_block(std::size_t data, std::size_t recovery,
                                                std::span<const std::span<const std::uint8_t>> shards);

// Non-empty, equal lengths; the length.
std::expected<std::size_t, FecError> check_data_shards(std::span<const Shard> data);

}  // namespace kestrolan::fec
