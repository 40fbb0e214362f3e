#include "fec/gf8.h"

#include "fec/block_checks.h"
#include "fec/gf256/reed_solomon.h"

namespace kestrolan::fec {

std::expected<std::vector<Shard>, FecError> Gf8Coder::encode(std::span<const Shard> data, std::size_t recovery) const {
    if (recovery == 0) return std::vector<Shard>{};
    auto length = check_data_shards(data);
    if (!length) return std::unexpected(length.error());
    auto codec = gf256::ReedSolomon::create(data.size(), recovery);
    if (!codec) return std::unexpected(FecError::config("invalid GF(2^8) shard counts"));

    std::vector<Shard> shards(data.begin(), data.end());
    shards.resize(data.size() + recovery, Shard(*length, 0));
    if (!codec->encode(shards)) return std::unexpected(FecError::backend("gf8 encode"));
    return std::vector<Shard>(std::make_move_iterator(shards.begin() + static_cast<std::ptrdiff_t>(data.size())),
                              std::make_move_iterator(shards.end()));
}

std::expected<std::vector<Shard>, FecError> Gf8Coder::reconstruct(std::size_t data, std::size_t recovery,
                                                                  std::span<std::optional<Shard>> shards) const {
    auto shape = check_block(data, recovery, shards);
    if (!shape) return std::unexpected(shape.error());
    if (recovery == 0) return collect_originals(shards, data);
    auto codec = gf256::ReedSolomon::create(data, recovery);
    if (!codec) return std::unexpected(FecError::config("invalid GF(2^8) shard counts"));
    if (!codec->reconstruct_data(shards)) return std::unexpected(FecError::backend("gf8 reconstruct"));
    return collect_originals(shards, data);
}

}  // namespace kestrolan::fec
