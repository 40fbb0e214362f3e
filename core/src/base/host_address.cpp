/*
 * Turns host texts into socket addresses and back. parse_host picks the IPv6 or IPv4 parser by the
 * leading bracket; the helpers report failure as an empty optional, which becomes one and the same
 * error there. The AddressRule decides how strictly scopes and embedded NULs are read.
 * split_host_port is a separate step that only cuts the text and judges the port, leaving the host
 * unchecked. An IPv4 address occupies the first four of the address bytes.
 */
#include "base/host_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <format>
#include <optional>

namespace kestrolan {
namespace {

KestrolanError bad_address() { return KestrolanError::invalid_arg("host:port"); }

// Plain decimal digits only: no sign, no spaces, no empty text.
template <class T>
std::optional<T> parse_decimal(std::string_view text, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Ten digits can still exceed 32 bits: 4294967295 is accepted, 4294967296 is out of range and
    // refused.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What a C function sees of the text: everything before the first NUL.
std::string_view c_view(std::string_view text) { return text.substr(0, text.find('\0')); }

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto dot = text.find('.');
        const bool last = i == 3;
        // The first three parts must be followed by a dot and the fourth must not: "1.2.3" fails
        // at the third part, "1.2.3.4.5" at the fourth.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const auto part = last ? text : text.substr(0, dot);
        if (part.size() > 1 && part[0] == '0') return std::nullopt;  // leading zeros read as octal elsewhere
        const auto value = parse_decimal<unsigned>(part, 3);
        if (!value || *value > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*value);
        if (!last) text.remove_prefix(dot + 1);
    }
    return out;
}

// The mask keeps the top two bits of the second byte, so this covers fe80 through febf.
bool is_link_local(const std::array<std::uint8_t, 16>& a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }
// Only the low four bits, the multicast scope, are compared; the flag bits above them may vary, so
// ff02 and ff12 both match.
bool is_multicast_link_local(const std::array<std::uint8_t, 16>& a) { return a[0] == 0xff && (a[1] & 0x0f) == 0x02; }

// Pairing's scope: an interface name where one makes sense, else the text
// read the way atoi reads it (leading number, 0 for none, wrapped to 32 bits).
std::uint32_t loose_scope(const std::array<std::uint8_t, 16>& address, const std::string& scope) {
    std::uint32_t id = 0;
    if (is_link_local(address) || is_multicast_link_local(address)) id = ::if_nametoindex(scope.c_str());
    // Also reached when no interface has that name, so "%3" on a link-local address normally means
    // index 3. A text of "-1" becomes 4294967295.
    if (id == 0) id = static_cast<std::uint32_t>(static_cast<int>(std::strtol(scope.c_str(), nullptr, 10)));
    return id;
}

// The inside of "[...]" under the Engine or Pairing rule.
std::optional<HostAddress> parse_bracketed_v6(std::string_view inner, AddressRule rule) {
    if (rule == AddressRule::Pairing) inner = c_view(inner);
    const auto percent = inner.find('%');
    HostAddress address{.is_v6 = true};
    // inet_pton reads up to a NUL, so the engine's literal ends there too.
    const std::string literal(inner.substr(0, percent));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return std::nullopt;
    std::memcpy(address.bytes.data(), &v6, 16);
    if (percent == std::string_view::npos) return address;

    const auto scope_text = inner.substr(percent + 1);
    if (rule == AddressRule::Pairing) {
        address.scope_id = loose_scope(address.bytes, std::string(scope_text));
        return address;
    }
    // Only a number is taken here: "fe80::1%2" has scope 2, while "fe80::1%eth0" and a bare
    // trailing "%" are refused.
    const auto scope = parse_decimal<std::uint32_t>(scope_text, 10);
    if (!scope) return std::nullopt;
    address.scope_id = *scope;
    return address;
}

std::optional<HostAddress> parse_any(std::string_view host, AddressRule rule) {
    if (host.starts_with('[')) {
        // At least one character must stand between the brackets. IPv6 without brackets falls
        // through to the IPv4 parser and is refused.
        if (host.size() < 3 || !host.ends_with(']')) return std::nullopt;
        return parse_bracketed_v6(host.substr(1, host.size() - 2), rule);
    }
    // inet_pton takes the same dotted quads as parse_ipv4, and reads up to a NUL.
    const auto v4 = parse_ipv4(rule == AddressRule::Pairing ? c_view(host) : host);
    if (!v4) return std::nullopt;
    HostAddress address;
    std::memcpy(address.bytes.data(), v4->data(), 4);
    return address;
}

}  // namespace

std::expected<HostAddress, KestrolanError> parse_host(std::string_view host, std::uint16_t port, AddressRule rule) {
    auto address = parse_any(host, rule);
    if (!address) return std::unexpected(bad_address());
    address->port = port;
    return *address;
}

HostPortText split_host_port(std::string_view text) {
    // The last colon, so that "[::1]:80" splits into "[::1]" and 80.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return {.host = text, .kind = HostPortText::Port::None};
    const std::string_view host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    // One plus sign is allowed: "+80" is 80, but "++80" is Bad.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Any number of digits, so long as the value fits: "000009777" is 9777.
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {.host = host, .kind = HostPortText::Port::Bad};
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value never grows past 655359 and cannot overflow, however
        // long the text.
        if (value > 0xffff) return {.host = host, .kind = HostPortText::Port::Bad};
    }
    // Catches "host:" and "host:+", which are Bad, whereas a text without a colon is None.
    if (digits.empty()) return {.host = host, .kind = HostPortText::Port::Bad};
    return {.host = host, .kind = HostPortText::Port::Given, .port = static_cast<std::uint16_t>(value)};
}

HostAddress HostAddress::ipv4_any(std::uint16_t port) { return HostAddress{.port = port}; }

std::string HostAddress::to_string() const {
    if (!is_v6) return std::format("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], port);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    // The scope is not printed, so link-local addresses that differ only in scope give the same
    // text.
    return std::format("[{}]:{}", text, port);
}

HostAddress HostAddress::with_port(std::uint16_t other_port) const {
    HostAddress other = *this;
    other.port = other_port;
    return other;
}

// Sets length to the size of the family's own structure, not of the whole storage. The port is
// converted to network order; the address bytes already are in it and are copied as they stand.
sockaddr_storage HostAddress::to_sockaddr(socklen_t& length) const {
    sockaddr_storage storage{};
    if (is_v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        sa->sin6_scope_id = scope_id;
        std::memcpy(&sa->sin6_addr, bytes.data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        std::memcpy(&sa->sin_addr, bytes.data(), 4);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

}  // namespace kestrolan
