// Address texts in the forms only tests, benchmarks and test tools write:
// "host:port" in one text, and the C library's numeric reading of a host,
// which the media socket's tests have always used. The product reads a host
// with parse_host (base/host_address.h) and never takes these forms.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"
#include "base/host_address.h"
#include "media/udp.h"

namespace kestrolan::testing {

// 127.0.0.1 at `port`: where the test host and the tests' sockets listen.
HostAddress loopback_host(std::uint16_t port);

// "host:port" split at the last colon, the host read by `rule` and the port
// up to five plain decimal digits worth at most 65535. InvalidArg("host:port")
// otherwise.
std::expected<HostAddress, KestrolanError> parse_host_address(std::string_view text,
                                                              AddressRule rule = AddressRule::Engine);

// The host as the C library's numeric conversion reads it: inet_aton forms
// such as 127.1 or 010.0.0.1, IPv6 with or without brackets, a decimal scope
// or a link-local one by interface name. InvalidArg("host:port") otherwise.
std::expected<HostAddress, KestrolanError> parse_system_host(std::string_view host, std::uint16_t port);

// "host:port" with the host read as parse_system_host reads it and the port
// any number of plain decimal digits worth at most 65535.
std::expected<HostAddress, KestrolanError> parse_system_address(std::string_view text);

// media::UdpTransport::connect from two texts read by parse_system_address ("[v6]:port"
// for IPv6). A text that is not an address is InvalidInput "invalid socket
// address"; when both are wrong in their own ways, the bind's failure is the
// one reported.
std::expected<media::UdpTransport, IoError> udp_connect(std::string_view bind, std::string_view peer);

}  // namespace kestrolan::testing
