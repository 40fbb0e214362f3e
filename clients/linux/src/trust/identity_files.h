// The client identity: the certificate and key files in the configuration
// directory, made on first use.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "quic/client_identity.h"

namespace kestrolan::desktop::trust {

inline constexpr std::string_view kCertFile = "client-cert.pem";
inline constexpr std::string_view kKeyFile = "client-key.pem";

// Makes a new identity, or says why not.
using IdentityGenerator = std::function<std::expected<quic::ClientIdentity, std::string>()>;

// The generator the program uses: a fresh certificate and key from the core.
std::expected<quic::ClientIdentity, std::string> generate_identity();

// The stored certificate and key texts as they are, or (when either cannot
// be read) a new identity from `generate` that replaces both files.
std::expected<quic::ClientIdentity, AppError> load_or_create_identity(const IdentityGenerator& generate);
std::expected<quic::ClientIdentity, AppError> load_or_create_identity_in(const std::filesystem::path& dir,
                                                                         const IdentityGenerator& generate);

}  // namespace kestrolan::desktop::trust
