// A certificate fingerprint as the stores and the command line write it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quic/client_identity.h"

namespace kestrolan::desktop::trust {

// 64 lower-case hex digits.
std::string hex(const quic::Fingerprint& fingerprint);
// Exactly 64 hex digits of either case; anything else is none.
std::optional<quic::Fingerprint> parse_hex32(std::string_view text);

}  // namespace kestrolan::desktop::trust
