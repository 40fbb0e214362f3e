// Opening of sealed media datagrams (AES-128-GCM). The client only opens;
// the host seals with the opposite direction bit in the nonce prefix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrolan::media {

inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kSessionKeyLen = 16;

// The 4-byte nonce prefix for datagrams sealed by a sender with direction
// bit `direction`: the salt's little-endian bytes, bit 7 of the first one
// replaced by the direction bit.
std::array<std::uint8_t, 4> nonce_prefix(std::uint32_t salt, std::uint32_t direction);

// The 12-byte nonce: prefix then the sequence number big-endian. The same 8
// sequence bytes are the associated data.
std::array<std::uint8_t, 12> media_nonce(std::array<std::uint8_t, 4> prefix, std::uint64_t sequence);

class SessionCrypto {
public:
    // `role`: 0 host, 1 client. A receiver opens what the other side sealed,
    // so its prefix carries the complement of its own direction bit.
    SessionCrypto(std::span<const std::uint8_t, kSessionKeyLen> key, std::uint32_t salt, std::uint32_t role);
    ~SessionCrypto();
    SessionCrypto(const SessionCrypto&) = delete;
    SessionCrypto& operator=(const SessionCrypto&) = delete;

    // `sealed` is ciphertext followed by the 16-byte tag.
    std::expected<std::vector<std::uint8_t>, KestrolanError> open(std::uint64_t sequence,
                                                                  std::span<const std::uint8_t> sealed) const;
    // Same, writing the plaintext into `out` (at least sealed.size() - 16
    // bytes) and returning its length; for the receive loop, which reuses
    // one buffer. `out` is unspecified after a failure.
    std::expected<std::size_t, KestrolanError> open_into(std::uint64_t sequence, std::span<const std::uint8_t> sealed,
                                                         std::span<std::uint8_t> out) const;

    std::array<std::uint8_t, 4> opening_prefix() const { return prefix_; }

private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
    std::array<std::uint8_t, 4> prefix_;
    // A GnuTLS cipher handle carries per-call state, so concurrent opens on
    // one object take turns.
    mutable std::mutex mutex_;
};

}  // namespace kestrolan::media
