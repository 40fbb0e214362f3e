// PIN pairing: SPAKE2 over a fresh QUIC connection, with the two
// certificate fingerprints as identities, so the confirmation tags agree
// only when both sides saw the same two certificates.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quic/client_identity.h"
#include "quic/pake.h"

namespace kestrolan::quic {

inline constexpr std::array<std::uint8_t, 4> kControlMagic{'K', 'S', 'L', 'c'};
inline constexpr std::uint8_t kPairRequestType = 0x10;
inline constexpr std::uint8_t kPairChallengeType = 0x11;
inline constexpr std::uint8_t kPairProofType = 0x12;
inline constexpr std::uint8_t kPairResultType = 0x13;
inline constexpr std::size_t kMaxClientName = 64;
// How long a person has to read the PIN off the host and type it in.
inline constexpr std::chrono::seconds kPairingTimeout{90};

struct PairRequest {
    std::string client_name;  // cut byte-wise to 64 on encoding
    std::vector<std::uint8_t> spake_msg;

    static std::vector<std::uint8_t> encode(std::string_view client_name, std::span<const std::uint8_t> spake_msg);
    // The host side's reading (test host).
    static std::expected<PairRequest, KestrolanError> decode(std::span<const std::uint8_t> payload);
};

struct PairChallenge {
    std::vector<std::uint8_t> spake_msg;
    pake::Tag host_tag{};

    static std::vector<std::uint8_t> encode(std::span<const std::uint8_t> spake_msg, const pake::Tag& host_tag);
    // InvalidArg "bad PairChallenge", "truncated field",
    // "field overruns message" or "bad PairChallenge confirm".
    static std::expected<PairChallenge, KestrolanError> decode(std::span<const std::uint8_t> payload);
};

struct PairProof {
    static std::array<std::uint8_t, 37> encode(const pake::Tag& client_tag);
    static std::expected<pake::Tag, KestrolanError> decode(std::span<const std::uint8_t> payload);
};

struct PairResult {
    static std::array<std::uint8_t, 6> encode(bool ok);
    // true: paired; false: refused. InvalidArg "bad PairResult" otherwise.
    static std::expected<bool, KestrolanError> decode(std::span<const std::uint8_t> payload);
};

struct PairOptions {
    std::chrono::milliseconds timeout{kPairingTimeout};
    // How long the close may take to reach the host.
    std::chrono::milliseconds drain{2'000};
    // Asked to stop (the program is ending): the pairing is given up at
    // once, and a host already connected hears "client closed".
    std::stop_token stop{};
};

// Pairs with the host at `host` (read by AddressRule::Pairing: "a.b.c.d",
// or "[v6]" that the IPv4 endpoint then refuses) and `port`, blocking the
// calling thread on a runtime of its own (the caller must not be a task of
// an asynchronous runtime). Returns the host's certificate fingerprint.
// Steps from the connection attempt to the host's answer run under
// `options.timeout`; when it passes the result is Timeout. Stopped through
// `options.stop`, the result is Closed.
std::expected<Fingerprint, KestrolanError> pair(std::string_view host, std::uint16_t port,
                                                const ClientIdentity& identity, std::string_view pin,
                                                std::string_view client_name, PairOptions options = {});

}  // namespace kestrolan::quic
