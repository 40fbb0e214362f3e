// The client's certificate identity and the host fingerprint type.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrolan::quic {

// The client certificate and its private key, both PEM texts.
struct ClientIdentity {
    std::string cert_pem;
    std::string key_pem;

    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// SHA-256 of a certificate's DER encoding.
using Fingerprint = std::array<std::uint8_t, 32>;

}  // namespace kestrolan::quic
