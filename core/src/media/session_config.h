// The receiving session's configuration, filled by the engine from the
// host's Welcome. The key and salt are secrets: every Config wipes its own
// copies when it is destroyed, whether the session took it or refused it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/error.h"

namespace kestrolan::media {

enum class SessionRole : std::uint32_t { Host = 0, Client = 1 };

struct Config {
    std::array<std::uint8_t, 16> key{};
    std::size_t shard_payload = 0;
    std::size_t max_frame_bytes = 0;
    std::uint32_t salt = 0;
    std::uint32_t reserved_after_salt = 0;  // not read here; the engine sets 0
    std::uint16_t max_data_per_block = 0;
    std::uint8_t recovery_pct = 0;
    bool gf16 = false;
    SessionRole role = SessionRole::Client;
    std::uint32_t reserved_after_role = 0;  // not read here; the engine sets 1
    bool encrypt = false;

    Config() = default;
    Config(const Config&) = default;
    Config(Config&&) = default;
    Config& operator=(const Config&) = default;
    Config& operator=(Config&&) = default;
    ~Config() { wipe_secrets(); }

    // Overwrites key and salt with zeros through volatile writes, which the
    // compiler may not drop even though the object dies right after.
    void wipe_secrets();
};

// The most shard payload an encrypted datagram can carry:
// 2048 - 8 (sequence) - 16 (tag) - 40 (media header).
inline constexpr std::size_t kMaxShardPayload = 1984;

// What the reassembler needs to know about a valid Config.
struct SessionGeometry {
    std::size_t recovery_per_block = 0;    // R
    std::size_t max_blocks_per_frame = 0;  // B
};

// The checks of Session::new, in their order; the first failing one decides.
std::expected<SessionGeometry, KestrolanError> validate_config(const Config& config);

}  // namespace kestrolan::media
