/*
 * Builds connection requests from typed addresses, saved hosts and discovered hosts, and the
 * subtitle text for the latter two. Typed and command-line addresses share one parser, and carry
 * no fingerprint.
 */
#include "ui/connect_request.h"

#include <algorithm>
#include <format>

#include "base/host_address.h"
#include "base/text.h"

namespace kestrolan::desktop::ui {

std::optional<ConnectRequest> request_for_address(std::string_view text) {
    const HostPortText split = kestrolan::split_host_port(text);
    std::uint16_t port = kDefaultPort;
    switch (split.kind) {
        case HostPortText::Port::None: break;
        case HostPortText::Port::Given: port = split.port; break;
        case HostPortText::Port::Bad: return std::nullopt;
    }
    // The host text serves as both display name and address. A malformed port gives no request
    // instead of the default port.
    return ConnectRequest{std::string(split.host), std::string(split.host), port, std::nullopt, false};
}

std::optional<ConnectRequest> auto_connect_request(std::span<const std::string> args) {
    const auto option = std::ranges::find(args, "--connect");
    // The first "--connect" counts; as the last argument it has no value, so there is no request.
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
    // An empty fingerprint becomes nullopt, so later code sees "none" and not an empty string to
    // compare against.
    if (!host.fp.empty()) fp = host.fp;
    return {host.name, host.addr, host.port, std::move(fp), host.pair == "optional"};
}

// Address "box", port 7000 and paired set give "box:7000 · paired".
std::string saved_subtitle(const trust::KnownHost& host) {
    return std::format("{}:{} · {}", host.addr, host.port, host.paired ? "paired" : "trusted");
}

std::string discovered_subtitle(const discovery::DiscoveredHost& host) {
    return std::format("{}:{} · pairing {}", host.addr, host.port, host.pair.empty() ? "optional" : host.pair);
}

}  // namespace kestrolan::desktop::ui
