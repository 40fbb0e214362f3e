// The signature schemes the client offers a host, most preferred first
// (internal to the quic module). PinVerify reports their code points and
// the TLS session's priority names them, both from this one table, so the
// list the verifier claims is the list a host sees.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrolan::quic::detail {

struct VerifyScheme {
    std::uint16_t code;            // the TLS SignatureScheme code point
    std::string_view gnutls_name;  // GnuTLS's name, as in "+SIGN-<name>"
};

inline constexpr VerifyScheme kVerifySchemes[] = {
    {0x0503, "ECDSA-SECP384R1-SHA384"},
    {0x0403, "ECDSA-SECP256R1-SHA256"},
    {0x0807, "EDDSA-ED25519"},
    {0x0806, "RSA-PSS-RSAE-SHA512"},
    {0x0805, "RSA-PSS-RSAE-SHA384"},
    {0x0804, "RSA-PSS-RSAE-SHA256"},
    {0x0601, "RSA-SHA512"},
    {0x0501, "RSA-SHA384"},
    {0x0401, "RSA-SHA256"},
};

}  // namespace kestrolan::quic::detail
