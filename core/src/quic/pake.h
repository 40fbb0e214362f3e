// SPAKE2 over edwards25519 with key confirmation, as PIN pairing runs it.
// The client is side A, the host side B; the identities are the SHA-256
// fingerprints of the two certificates on the pairing connection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrolan::quic::pake {

using Element = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, 32>;
using Message = std::array<std::uint8_t, 33>;  // side byte, then the element

inline constexpr std::uint8_t kSideA = 0x41;
inline constexpr std::uint8_t kSideB = 0x42;
inline constexpr std::string_view kHostLabel = "kestrolan-pair-host";
inline constexpr std::string_view kClientLabel = "kestrolan-pair-client";

struct Tags {
    Tag host_tag;
    Tag client_tag;
};

// One side's state between start and finish. Holds secrets: it wipes them
// when destroyed and is never logged.
class PairingPake {
public:
    PairingPake(const PairingPake&) = delete;
    PairingPake& operator=(const PairingPake&) = delete;
    PairingPake(PairingPake&&) noexcept;
    PairingPake& operator=(PairingPake&&) noexcept;
    ~PairingPake();

    // The outbound message.
    const Message& msg() const { return msg_; }
    // idA || idB
    const std::array<std::uint8_t, 64>& transcript() const { return transcript_; }

    // Consumes the state. Crypto when the peer message is not 33 bytes, has
    // the wrong side byte, or does not decode to a usable point.
    std::expected<Tags, KestrolanError> finish(std::span<const std::uint8_t> peer_msg) &&;
    // As finish, also giving the shared key (tests compare both sides).
    std::expected<std::pair<Tags, std::array<std::uint8_t, 32>>, KestrolanError> finish_with_key(
        std::span<const std::uint8_t> peer_msg) &&;

private:
    friend std::expected<PairingPake, KestrolanError> start_with_random(bool, std::span<const std::uint8_t>,
                                                                        std::span<const std::uint8_t, 32>,
                                                                        std::span<const std::uint8_t, 32>,
                                                                        std::span<const std::uint8_t, 64>);
    PairingPake() = default;
    void wipe();

    bool is_client_ = true;
    Scalar secret_{};
    std::vector<std::uint8_t> password_;
    std::array<std::uint8_t, 32> id_a_{};
    std::array<std::uint8_t, 32> id_b_{};
    Element own_element_{};
    Scalar password_scalar_{};
    std::array<std::uint8_t, 64> transcript_{};
    Message msg_{};
};

// Password scalar: HKDF-SHA-256(salt empty, ikm password, info "SPAKE2 pw",
// 48 bytes) read big-endian, reduced mod the group order (little-endian out).
Scalar password_scalar(std::span<const std::uint8_t> password);

// Side A when is_client, else side B; the secret scalar comes from the
// system's secure random source.
std::expected<PairingPake, KestrolanError> start(bool is_client, std::span<const std::uint8_t> password,
                                                 std::span<const std::uint8_t, 32> id_a,
                                                 std::span<const std::uint8_t, 32> id_b);
// As start, with the 64 random bytes given.
std::expected<PairingPake, KestrolanError> start_with_random(bool is_client, std::span<const std::uint8_t> password,
                                                             std::span<const std::uint8_t, 32> id_a,
                                                             std::span<const std::uint8_t, 32> id_b,
                                                             std::span<const std::uint8_t, 64> random);

// HMAC-SHA-256(key, label || transcript).
Tag confirm(std::span<const std::uint8_t> key, std::string_view label, std::span<const std::uint8_t> transcript);

// All 32 bytes compared, no early exit.
bool verify(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

}  // namespace kestrolan::quic::pake
