/*
 * Decides whether a received block can be decoded, and reports what it holds as a count and a
 * common length. The two forms differ in how a loss is marked: with optionals a present but
 * zero-length shard still counts, while with views an empty one is a loss.
 */
#include "fec/block_checks.h"

namespace kestrolan::fec {

std::expected<BlockShape, FecError> check_block(std::size_t data, std::size_t recovery,
                                                std::span<const std::optional<Shard>> shards) {
    if (data + recovery != shards.size())
        return std::unexpected(FecError::config("received length must equal data + recovery"));
    BlockShape shape;
    for (const std::optional<Shard>& s : shards) {
        if (!s) continue;
        // The first present shard sets the length and the later ones are held to it; a non-zero
        // count tells that there was one.
        if (shape.present != 0 && s->size() != shape.length)
            return std::unexpected(FecError::config("shards in a block must be equal length"));
        shape.length = s->size();
        ++shape.present;
    }
    // Any mix will do: with 4 data and 2 recovery shards, 3 data plus 1 recovery pass, and 3 in
    // all fail.
    if (shape.present < data) return std::unexpected(FecError::too_few_shards(shape.present, data));
    return shape;
}

std::expected<BlockShape, FecError> check_block(std::size_t data, std::size_t recovery,
                                                std::span<const std::span<const std::uint8_t>> shards) {
    if (data + recovery != shards.size())
        return std::unexpected(FecError::config("received length must equal data + recovery"));
    BlockShape shape;
    for (const auto& s : shards) {
        if (s.empty()) continue;
        if (shape.present != 0 && s.size() != shape.length)
            return std::unexpected(FecError::config("shards in a block must be equal length"));
        shape.length = s.size();
        ++shape.present;
    }
    if (shape.present < data) return std::unexpected(FecError::too_few_shards(shape.present, data));
    return shape;
}

std::expected<std::size_t, FecError> check_data_shards(std::span<const Shard> data) {
    // Refused here because front() on an empty span is undefined.
    if (data.empty()) return std::unexpected(FecError::config("no data shards"));
    const std::size_t length = data.front().size();
    for (const Shard& s : data)
        if (s.size() != length) return std::unexpected(FecError::config("data shards must be equal length"));
    return length;
}

}  // namespace kestrolan::fec
