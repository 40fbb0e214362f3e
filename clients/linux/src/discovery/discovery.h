// Finding hosts on the local network: an mDNS/DNS-SD browser for the host
// service type whose resolved instances reach the window as DiscoveredHost
// values. Discovery only adds and updates; it never reports a host as gone.
#pragma once

#include <avahi-common/strlst.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.h"

namespace kestrolan::desktop::discovery {

// The DNS-SD service type the hosts announce (in the local domain).
inline constexpr std::string_view kServiceType = "_kestrolan._udp";
inline constexpr std::string_view kServiceDomain = "local";

struct DiscoveredHost {
    std::string id;    // TXT "id", else the full service name
    std::string name;  // the instance label (full name up to the first point)
    std::string addr;  // the chosen address as text
    std::uint16_t port = 0;
    std::string fp;    // TXT "fp" as announced, unchecked
    std::string pair;  // TXT "pair" as announced, unchecked

    friend bool operator==(const DiscoveredHost&, const DiscoveredHost&) = default;
};

// One address of a resolved instance, with the interface it was seen on.
struct ResolvedAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // the first four for V4
    std::uint32_t if_index = 0;
    std::string if_name;

    static ResolvedAddress v4(std::array<std::uint8_t, 4> octets);
    static ResolvedAddress v6(const std::array<std::uint8_t, 16>& octets, std::uint32_t if_index = 0,
                              std::string if_name = {});
};

// A TXT property: a key with optional value bytes ("key" alone has none,
// "key=" has an empty one).
struct TxtProperty {
    std::string key;
    std::optional<std::string> value;
};

// What the browser knows about one service instance when it resolves.
struct ResolvedInstance {
    std::string full_name;  // "<instance label>.<service type>.<domain>."
    std::uint16_t port = 0;
    std::vector<ResolvedAddress> addresses;  // in the browser's order
    std::vector<TxtProperty> txt;
};

// Dotted IPv4, or RFC 5952 IPv6 with "%<interface>" for a link-local
// address seen on a real interface.
std::string address_text(const ResolvedAddress& address);

// The TXT record's strings in the list's order, each split at its first
// "="; a string the C library fails to split (out of memory) is left out.
std::vector<TxtProperty> txt_properties(AvahiStringList* txt);

// The host a resolved instance stands for; none without an address. The
// first address is taken, so the browser lists IPv4 ones first.
std::optional<DiscoveredHost> host_from_resolved(const ResolvedInstance& instance);

// Starts the "kestrolan-mdns" thread and returns the queue it reports on.
// The thread ends (closing the queue) when the daemon or the browse cannot
// be used, when the daemon goes away, at the first resolved instance after
// the receiver has been dropped, or when the program ends.
Receiver<DiscoveredHost> browse();

// The body of that thread, run on the caller's thread until it ends or
// `program_ends` is asked to stop.
void run_browser(Sender<DiscoveredHost> hosts, const std::stop_token& program_ends = {});

}  // namespace kestrolan::desktop::discovery
