#include "ui/connect_request.h"

#include <algorithm>
#include <format>

#include "base/host_address.h"
#include "base/text.h"

namespace kestrolan::desktop::ui {
namespace {

// Digits with one optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xffff) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ConnectRequest> request_for_address(std::string_view text) {
    std::string_view addr = text;
    std::uint16_t port = kDefaultPort;
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        const auto parsed = parse_port(text.substr(colon + 1));
        if (!parsed) return std::nullopt;
        addr = text.substr(0, colon);
        port = *parsed;
    }
    return ConnectRequest{std::string(addr), std::string(addr), port, std::nullopt, false};
}

std::optional<ConnectRequest> auto_connect_request(std::span<const std::string> args) {
    const auto option = std::ranges::find(args, "--connect");
    if (option == args.end() || option + 1 == args.end()) return std::nullopt;
    return request_for_address(*(option + 1));
}

std::optional<ConnectRequest> manual_connect_request(std::string_view entry_text) {
    const auto text = trim_unicode_whitespace(entry_text);
    if (text.empty()) return std::nullopt;
    return request_for_address(text);
}

ConnectRequest request_for_saved(const trust::KnownHost& host) {
    return {host.name, host.addr, host.port, host.fp_hex, false};
}

ConnectRequest request_for_discovered(const discovery::DiscoveredHost& host) {
    std::optional<std::string> fp;
    if (!host.fp.empty()) fp = host.fp;
    return {host.name, host.addr, host.port, std::move(fp), host.pair == "optional"};
}

std::string saved_subtitle(const trust::KnownHost& host) {
    return std::format("{}:{} · {}", host.addr, host.port, host.paired ? "paired" : "trusted");
}

std::string discovered_subtitle(const discovery::DiscoveredHost& host) {
    return std::format("{}:{} · pairing {}", host.addr, host.port, host.pair.empty() ? "optional" : host.pair);
}

}  // namespace kestrolan::desktop::ui
