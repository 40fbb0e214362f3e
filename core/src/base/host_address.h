// The host's socket address as the user gives it: an IPv4 literal with a
// port, or a bracketed IPv6 literal with an optional numeric scope. Names
// are never resolved.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrolan {

struct HostAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
    std::uint32_t scope_id = 0;            // IPv6 only
    std::uint16_t port = 0;

    // a.b.c.d:port, or [addr]:port with flow information and scope 0.
    std::string to_string() const;
    // The same address with another port, as text (the media peer).
    std::string with_port(std::uint16_t other_port) const;
    sockaddr_storage to_sockaddr(socklen_t& length) const;

    friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

// InvalidArg("host:port") for anything but the two literal forms.
std::expected<HostAddress, KestrolanError> parse_host_address(std::string_view text);

// Joins host and port as the worker does, then parses the result.
std::expected<HostAddress, KestrolanError> parse_host_and_port(std::string_view host, std::uint16_t port);

// The command line's "host[:port]", split at the last colon. A port text that
// is not a 16-bit decimal number (an optional "+" and digits) gives
// `default_port`; the host text is not looked at.
struct HostAndPort {
    std::string_view host;
    std::uint16_t port = 0;
};
HostAndPort split_host_port(std::string_view value, std::uint16_t default_port);

}  // namespace kestrolan
