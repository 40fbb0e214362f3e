// The one value through which every way of choosing a host asks for a
// connection, and the rules that turn rows, typed text and the command line
// into it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "discovery/discovery.h"
#include "trust/known_hosts.h"

namespace kestrolan::desktop::ui {

struct ConnectRequest {
    std::string name;  // shown in dialogs and the stream page's title
    std::string addr;  // as saved, advertised or typed; never resolved
    std::uint16_t port = 0;
    std::optional<std::string> fp_hex;  // the fingerprint the request carries
    bool tofu = false;                  // the host accepts trust on first use

    friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

// "addr[:port]" split at the last colon. The port must be a 16-bit decimal
// number with an optional "+"; anything else (including nothing after the
// colon) is no request at all. Without a colon the port is 9777. The
// address text is kept as it is, even when empty.
std::optional<ConnectRequest> request_for_address(std::string_view text);

// `--connect` as the window reads it: the argument after the first
// "--connect" (the program path counts as an argument), taken even when it
// begins with "--".
std::optional<ConnectRequest> auto_connect_request(std::span<const std::string> args);

// The manual entry: trimmed of Unicode white space; empty text is nothing.
std::optional<ConnectRequest> manual_connect_request(std::string_view entry_text);

ConnectRequest request_for_saved(const trust::KnownHost& host);
// Without an advertised fingerprint the request carries none; trust on
// first use only when the host advertises exactly "optional".
ConnectRequest request_for_discovered(const discovery::DiscoveredHost& host);

// "addr:port · paired" or "addr:port · trusted".
std::string saved_subtitle(const trust::KnownHost& host);
// "addr:port · pairing <policy>", an unadvertised policy shown as "optional".
std::string discovered_subtitle(const discovery::DiscoveredHost& host);

}  // namespace kestrolan::desktop::ui
