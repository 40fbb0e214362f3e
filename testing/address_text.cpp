/*
 * Turns "host:port" texts into HostAddress values and opens a connected UDP transport from two of
 * them. Both text parsers split at the last colon and check the port first, then hand the host on:
 * one to parse_host with the caller's rule, the other to getaddrinfo in numeric mode. Their
 * failures share one error, which udp_connect replaces with an IoError. No state is kept between
 * calls.
 */
#include "testing/address_text.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace kestrolan::testing {
namespace {

KestrolanError bad_address() { return KestrolanError::invalid_arg("host:port"); }

IoError invalid_socket_address() { return IoError::with_message(IoKind::InvalidInput, "invalid socket address"); }

// Plain decimal digits only: no sign, no spaces, no empty text.
std::optional<std::uint16_t> parse_port(std::string_view text, std::size_t max_digits) {
    // The limit counts digits, not value: with a limit of 5, "00080" gives 80 while "000080" is
    // refused.
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint16_t value = 0;
    // from_chars reports a value too large for 16 bits as an error, so "65536" is refused rather
    // than wrapped to 0.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};

// A socket of the address's family bound to it, to learn whether the bind
// alone fails.
std::expected<void, IoError> try_bind(const HostAddress& bind) {
    socklen_t length = 0;
    const sockaddr_storage address = bind.to_sockaddr(length);
    const UniqueFd socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket) return std::unexpected(IoError::last_os_error());
    // The error is taken from errno while the return value is built, before the socket's
    // destructor runs.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace

HostAddress loopback_host(std::uint16_t port) { return HostAddress{.bytes = {127, 0, 0, 1}, .port = port}; }

std::expected<HostAddress, KestrolanError> parse_host_address(std::string_view text, AddressRule rule) {
    // An IPv6 host has colons of its own; "[::1]:9000" splits into "[::1]" and 9000.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad_address());
    const auto port = parse_port(text.substr(colon + 1), 5);
    if (!port) return std::unexpected(bad_address());
    return parse_host(text.substr(0, colon), *port, rule);
}

std::expected<HostAddress, KestrolanError> parse_system_host(std::string_view host, std::uint16_t port) {
    // Brackets go only as a pair. "[]" becomes empty and is refused by the next check.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::unexpected(bad_address());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // Keeps getaddrinfo from looking names up, so "localhost" fails instead of reaching a
    // resolver.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    // A string_view need not end in a null byte, which the C call requires.
    const std::string host_z(host);
    if (::getaddrinfo(host_z.c_str(), nullptr, &hints, &list) != 0) return std::unexpected(bad_address());
    const std::unique_ptr<addrinfo, AddrInfoDeleter> owned(list);
    HostAddress address{.port = port};
    if (list->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
        std::memcpy(address.bytes.data(), &sa->sin_addr, 4);
        return address;
    }
    if (list->ai_family != AF_INET6) return std::unexpected(bad_address());
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
    address.is_v6 = true;
    std::memcpy(address.bytes.data(), &sa->sin6_addr, 16);
    address.scope_id = sa->sin6_scope_id;
    return address;
}

std::expected<HostAddress, KestrolanError> parse_system_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad_address());
    // Here npos lifts the digit limit: "0000080" is port 80.
    const auto port = parse_port(text.substr(colon + 1), std::string_view::npos);
    if (!port) return std::unexpected(bad_address());
    return parse_system_host(text.substr(0, colon), *port);
}

std::expected<media::UdpTransport, IoError> udp_connect(std::string_view bind, std::string_view peer) {
    const auto bind_address = parse_system_address(bind);
    if (!bind_address) return std::unexpected(invalid_socket_address());
    const auto peer_address = parse_system_address(peer);
    if (!peer_address) {
        // A bad peer text is reported only once the bind address has proved usable on a throwaway
        // socket, so a port already in use is reported first.
        if (auto bound = try_bind(*bind_address); !bound) return std::unexpected(bound.error());
        return std::unexpected(invalid_socket_address());
    }
    return media::UdpTransport::connect(*bind_address, *peer_address);
}

}  // namespace kestrolan::testing
