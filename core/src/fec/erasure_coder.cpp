#include "fec/erasure_coder.h"

namespace kestrolan::fec {

std::expected<std::vector<Shard>, FecError> collect_originals(std::span<const std::optional<Shard>> shards,
                                                              std::size_t data) {
    std::vector<Shard> out;
    out.reserve(data);
    for (std::size_t i = 0; i < data; ++i) {
        if (i >= shards.size() || !shards[i])
            return std::unexpected(FecError::backend("reconstruction left an original missing"));
        out.push_back(*shards[i]);
    }
    return out;
}

}  // namespace kestrolan::fec
