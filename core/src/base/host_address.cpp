#include "base/host_address.h"

#include <arpa/inet.h>

#include <charconv>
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
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto dot = text.find('.');
        const bool last = i == 3;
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

}  // namespace

std::expected<HostAddress, KestrolanError> parse_host_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad_address());
    const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), 5);
    if (!port) return std::unexpected(bad_address());
    const auto host = text.substr(0, colon);

    HostAddress address{.port = *port};
    if (host.starts_with('[')) {
        if (host.size() < 3 || !host.ends_with(']')) return std::unexpected(bad_address());
        auto inner = host.substr(1, host.size() - 2);
        if (const auto percent = inner.find('%'); percent != std::string_view::npos) {
            const auto scope = parse_decimal<std::uint32_t>(inner.substr(percent + 1), 10);
            if (!scope) return std::unexpected(bad_address());
            address.scope_id = *scope;
            inner = inner.substr(0, percent);
        }
        const std::string literal(inner);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return std::unexpected(bad_address());
        address.is_v6 = true;
        std::memcpy(address.bytes.data(), &v6, 16);
        return address;
    }
    const auto v4 = parse_ipv4(host);
    if (!v4) return std::unexpected(bad_address());
    std::memcpy(address.bytes.data(), v4->data(), 4);
    return address;
}

std::expected<HostAddress, KestrolanError> parse_host_and_port(std::string_view host, std::uint16_t port) {
    return parse_host_address(std::format("{}:{}", host, port));
}

std::string HostAddress::to_string() const { return with_port(port); }

std::string HostAddress::with_port(std::uint16_t other_port) const {
    if (!is_v6) return std::format("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], other_port);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return std::format("[{}]:{}", text, other_port);
}

HostAndPort split_host_port(std::string_view value, std::uint16_t default_port) {
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return {value, default_port};
    std::string_view port_text = value.substr(colon + 1);
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    std::uint16_t port = default_port;
    const bool digits_only = !port_text.empty() && port_text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits_only) {
        std::uint16_t parsed = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), parsed);
        if (ec == std::errc() && end == port_text.data() + port_text.size()) port = parsed;
    }
    return {value.substr(0, colon), port};
}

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
