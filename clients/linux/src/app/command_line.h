// The program's command line: option lookup, and pairing with a host from a
// terminal (`kestrolan --pair PIN --connect HOST[:PORT]`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/error.h"
#include "base/host_address.h"
#include "quic/client_identity.h"

namespace kestrolan::desktop {

inline constexpr std::string_view kDefaultClientName = "Steam Deck";

// The argument after the first one equal to `option`; none when there is
// no such argument or it begins with "--" (another option).
std::optional<std::string> arg_value_in(std::span<const std::string> args, std::string_view option);

// `--connect`'s "host[:port]" split at the last colon (split_host_port in
// base/host_address.h); no port, or a bad one, gives the default port. The
// host text is taken as it is and views `value`.
HostAndPort split_host_port(std::string_view value);

// What command-line pairing calls out to.
struct PairingDeps {
    std::function<std::expected<quic::ClientIdentity, AppError>()> load_identity;
    std::function<std::expected<quic::Fingerprint, KestrolanError>(
        const std::string& host, std::uint16_t port, const quic::ClientIdentity& identity, const std::string& pin,
        const std::string& client_name, std::chrono::nanoseconds timeout)>
        pair;
};

// Pairs on this thread and saves the host as paired; returns the exit
// status (0 paired, 1 anything else) after writing the one result line.
int run_command_line_pairing(std::span<const std::string> args, const PairingDeps& deps, std::ostream& out,
                             std::ostream& err);

}  // namespace kestrolan::desktop
