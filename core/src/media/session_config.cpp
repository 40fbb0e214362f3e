/*
 * Checks a session configuration and derives the sizes the reassembler needs, and clears the
 * secrets a Config holds. validate_config works out the recovery shards first, then rejects
 * unusable fields one by one, and divides by a field only after finding it non-zero. The first
 * failure is returned as an error.
 */
#include "media/session_config.h"

#include <algorithm>

namespace kestrolan::media {

void Config::wipe_secrets() {
    volatile std::uint8_t* key_bytes = key.data();
    for (std::size_t i = 0; i < key.size(); ++i) key_bytes[i] = 0;
    auto* salt_bytes = reinterpret_cast<volatile std::uint8_t*>(&salt);
    for (std::size_t i = 0; i < sizeof salt; ++i) salt_bytes[i] = 0;
}

std::expected<SessionGeometry, KestrolanError> validate_config(const Config& config) {
    // Rounds up without forming a + b - 1, which could wrap for a huge a: 10 over 4 gives 2 plus
    // 1, 8 over 4 exactly 2. b must not be zero.
    const auto ceil_div = [](std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); };
    const std::size_t recovery = (config.max_data_per_block == 0 || config.recovery_pct == 0)
                                     ? 0
                                     : ceil_div(std::size_t{config.max_data_per_block} * config.recovery_pct, 100);

    if (config.shard_payload == 0 || config.shard_payload % 2 != 0) {
        return std::unexpected(KestrolanError::invalid_arg("shard_payload must be even and > 0"));
    }
    if (config.shard_payload > kMaxShardPayload) {
        return std::unexpected(
            KestrolanError::invalid_arg("shard_payload too large to fit a datagram (header + crypto overhead)"));
    }
    if (config.max_data_per_block == 0) {
        return std::unexpected(KestrolanError::invalid_arg("max_data_per_block must be > 0"));
    }
    // Data and recovery shards of one block share the ceiling: 200 data shards at 30 percent make
    // 260, refused without gf16 and accepted with it.
    const std::size_t ceiling = config.gf16 ? 65535 : 255;
    if (std::size_t{config.max_data_per_block} + recovery > ceiling) {
        return std::unexpected(
            KestrolanError::invalid_arg("max_data_per_block + recovery exceeds the FEC scheme's shard ceiling"));
    }
    if (config.max_frame_bytes == 0) {
        return std::unexpected(KestrolanError::invalid_arg("max_frame_bytes must be > 0"));
    }
    // Both steps round up: 1,000,000 bytes at 1000 per shard are 1000 shards, and at 150 shards
    // per block those need 7 blocks.
    const std::size_t blocks =
        ceil_div(ceil_div(config.max_frame_bytes, config.shard_payload), config.max_data_per_block);
    if (blocks > 65535) {
        return std::unexpected(KestrolanError::invalid_arg(
            "max_frame_bytes too large for this shard/block configuration (block count overflows u16)"));
    }
    if (config.encrypt && std::ranges::all_of(config.key, [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(KestrolanError::invalid_arg(
            "encrypt requires a non-zero session key (see crypto nonce-uniqueness contract)"));
    }
    return SessionGeometry{recovery, blocks};
}

}  // namespace kestrolan::media
