// One interface over the block codes the host may choose per session, so the
// reassembler can rebuild a block's data shards without knowing the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrolan::fec {

using Shard = std::vector<std::uint8_t>;

// Working memory a coder grows on its first calls and reuses afterwards. It
// carries nothing a result depends on, so the coders themselves stay free of
// state; a receiver keeps one next to its coder.
class CoderWorkspace {
public:
    virtual ~CoderWorkspace() = default;
};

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

    // Whether lost data shards of a block of `data` + `recovery` shards can
    // be rebuilt at all, judged on the counts alone: a receiver asks before
    // it prepares a decode that the coder would refuse. Yes by default.
    virtual bool can_rebuild(std::size_t data, std::size_t recovery) const;

    // What reconstruct_into may reuse from call to call; none by default.
    virtual std::unique_ptr<CoderWorkspace> make_workspace() const { return nullptr; }

    // reconstruct for a receiver that owns its buffers: `shards` holds the
    // data + recovery entries as views, an empty view for a lost shard, and
    // each lost data shard is written, in ascending index order, into the
    // next entry of `restored` (as long as the present shards). The same
    // checks and failures as reconstruct; after a failure `restored` is
    // unspecified. A workspace from this coder's make_workspace lets the
    // coder work without allocating once it has seen a block of this shape;
    // without one (or with another coder's) it works in memory of its own.
    // The default goes through reconstruct.
    virtual std::expected<void, FecError> reconstruct_into(std::size_t data, std::size_t recovery,
                                                           std::span<const std::span<const std::uint8_t>> shards,
                                                           std::span<const std::span<std::uint8_t>> restored,
                                                           CoderWorkspace* workspace) const;
};

// Copies shards 0..data-1; an absent one is a Backend error.
std::expected<std::vector<Shard>, FecError> collect_originals(std::span<const std::optional<Shard>> shards,
                                                              std::size_t data);

}  // namespace kestrolan::fec
