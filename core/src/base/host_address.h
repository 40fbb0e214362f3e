// A host's socket address, parsed once from the text a person or a peer gave
// and passed on as this value. Names are never resolved. The callers have
// always taken slightly different texts (AddressRule); one parser keeps them
// apart only where their rule says so.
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

// The port a host listens on when its address names none.
inline constexpr std::uint16_t kDefaultPort = 9777;

struct HostAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
    std::uint32_t scope_id = 0;            // IPv6 only
    std::uint16_t port = 0;

    // 0.0.0.0 at `port`.
    static HostAddress ipv4_any(std::uint16_t port);

    // a.b.c.d:port, or [addr]:port with flow information and scope 0.
    std::string to_string() const;
    // The same host at another port (the media peer).
    HostAddress with_port(std::uint16_t other_port) const;
    sockaddr_storage to_sockaddr(socklen_t& length) const;

    friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

// The host texts one caller takes.
enum class AddressRule : std::uint8_t {
    // The engine's host: a.b.c.d, no number written with a leading zero, or
    // [v6] with an optional decimal scope, [v6%N].
    Engine,
    // Pairing's host: the engine's forms, except that any text after "%" in
    // the brackets is a scope: an interface name for a link-local address,
    // otherwise (or when no interface has that name) its leading number.
    Pairing,
};

// The host text alone, with the port to use; InvalidArg("host:port") when
// the rule refuses it (a host that already carries a port, for one).
std::expected<HostAddress, KestrolanError> parse_host(std::string_view host, std::uint16_t port,
                                                      AddressRule rule = AddressRule::Engine);

// A host text and the port that goes with it, before the host is read.
struct HostAndPort {
    std::string_view host;
    std::uint16_t port = 0;

    friend bool operator==(const HostAndPort&, const HostAndPort&) = default;
};

// "host[:port]" as a person types it, split at the last colon; the host
// text is not looked at. A port is an optional "+" and decimal digits worth
// at most 65535 (leading zeros allowed); anything else after the colon,
// nothing included, is a bad port. Each caller decides what a bad port means.
struct HostPortText {
    enum class Port : std::uint8_t { None, Given, Bad };
    std::string_view host;  // before the last colon; all of the text without one
    Port kind = Port::None;
    std::uint16_t port = 0;  // when Given
};
HostPortText split_host_port(std::string_view text);

}  // namespace kestrolan
