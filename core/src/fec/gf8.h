// The GF(2^8) Reed-Solomon erasure coder (scheme 0), at most 256 shards a block.
#pragma once

#include "fec/erasure_coder.h"

namespace kestrolan::fec {

// Plugs one Reed-Solomon scheme into the ErasureCoder interface, so that callers can work through
// the base class. Every method is const and the class declares no data of its own; scratch state
// for rebuilding travels in the CoderWorkspace that the caller passes in. reconstruct returns its
// shards in a new vector, while reconstruct_into works with buffers supplied by the caller.
class Gf8Coder final : public ErasureCoder {
public:
    std::uint8_t scheme() const override { return 0; }
    std::expected<std::vector<Shard>, FecError> encode(std::span<const Shard> data,
                                                       std::size_t recovery) const override;
    std::expected<std::vector<Shard>, FecError> reconstruct(std::size_t data, std::size_t recovery,
                                                            std::span<std::optional<Shard>> shards) const override;
    bool can_rebuild(std::size_t data, std::size_t recovery) const override;
    std::unique_ptr<CoderWorkspace> make_workspace() const override;
    std::expected<void, FecError> reconstruct_into(std::size_t data, std::size_t recovery,
                                                   std::span<const std::span<const std::uint8_t>> shards,
                                                   std::span<const std::span<std::uint8_t>> restored,
                                                   CoderWorkspace* workspace) const override;
};

}  // namespace kestrolan::fec
