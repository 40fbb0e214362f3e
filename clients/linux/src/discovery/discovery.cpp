#include "discovery/discovery.h"

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <net/if.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <format>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "base/background_threads.h"
#include "base/text.h"
#include "discovery/avahi_handles.h"
#include "log/log.h"

namespace kestrolan::desktop::discovery {

namespace {

constexpr std::string_view kTarget = "kestrolan_client::discovery";

// What the Avahi poll thread hands to "kestrolan-mdns": a resolved
// instance, or nothing once the browse can report no more.
using BrowseEvent = std::optional<ResolvedInstance>;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// TXT keys compare without regard to ASCII case and only the first
// occurrence of a key counts (DNS-SD rules). A value that is missing or not
// UTF-8 is no value.
std::optional<std::string_view> txt_value(const std::vector<TxtProperty>& txt, std::string_view key) {
    for (const auto& property : txt) {
        if (!equals_ignoring_ascii_case(property.key, key)) continue;
        if (!property.value || !is_valid_utf8(*property.value)) return std::nullopt;
        return std::string_view(*property.value);
    }
    return std::nullopt;
}

bool is_link_local_v6(const std::array<std::uint8_t, 16>& bytes) {
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::string hex_group(unsigned value) { return std::format("{:x}", value); }

// RFC 5952: lower-case groups without leading zeros, the first longest run
// of two or more zero groups as "::".
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_start = 8;
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && !out.ends_with(':')) out += ':';
        out += hex_group(groups[i]);
    }
    return out;
}

// Owns the Avahi client, the browse and the resolvers of every announced
// (interface, protocol, instance). Its callbacks run on the Avahi poll
// thread; the owner only builds and destroys it.
class Browser {
public:
    struct StartError {
        bool daemon;  // false: the browse itself failed
        std::string message;
    };

    static std::expected<std::unique_ptr<Browser>, StartError> start(Sender<BrowseEvent> events) {
        std::unique_ptr<Browser> self(new Browser(std::move(events)));
        self->poll_.reset(avahi_threaded_poll_new());
        if (!self->poll_) return std::unexpected(StartError{true, avahi_strerror(AVAHI_ERR_NO_MEMORY)});
        int error = 0;
        self->client_.reset(avahi_client_new(avahi_threaded_poll_get(self->poll_.get()), AvahiClientFlags(0), client_cb,
                                             self.get(), &error));
        if (!self->client_) return std::unexpected(StartError{true, avahi_strerror(error)});
        self->browser_.reset(avahi_service_browser_new(
            self->client_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, std::string(kServiceType).c_str(),
            std::string(kServiceDomain).c_str(), AvahiLookupFlags(0), browser_cb, self.get()));
        if (!self->browser_) {
            return std::unexpected(StartError{false, avahi_strerror(avahi_client_errno(self->client_.get()))});
        }
        if (avahi_threaded_poll_start(self->poll_.get()) < 0) {
            return std::unexpected(StartError{false, "cannot start the Avahi poll thread"});
        }
        return self;
    }

    ~Browser() {
        // The poll thread must be gone before anything it touches is freed;
        // the members then go resolvers first, poll last.
        if (poll_) avahi_threaded_poll_stop(poll_.get());
    }

    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

private:
    using Announcement = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
    // Where an address came from: the announcement's interface and
    // protocol, and the address's own family.
    using Seen = std::tuple<AvahiIfIndex, AvahiProtocol, AvahiProtocol>;

    // The resolvers of one announcement. Avahi's resolver keeps the first
    // address record it sees, of either family when asked for any, so a
    // host that answers AAAA first would be listed only by an address the
    // connection path cannot use. The IPv4 address is therefore asked for
    // on its own, and the IPv6 one only once that resolve has failed (timed
    // out: the host may have no IPv4 address). The IPv4 resolver stays
    // after a failure and still reports an address that comes later.
    struct Lookup {
        Browser* browser;
        Announcement announcement;
        AvahiServiceResolverPtr ipv4;
        AvahiServiceResolverPtr ipv6;
    };

    explicit Browser(Sender<BrowseEvent> events) : events_(std::move(events)) {}

    static void client_cb(AvahiClient*, AvahiClientState state, void* userdata) {
        // The daemon went away: nothing more will be reported.
        if (state == AVAHI_CLIENT_FAILURE) static_cast<Browser*>(userdata)->end_of_events();
    }

    static void browser_cb(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                           AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Browser*>(userdata);
        switch (event) {
            case AVAHI_BROWSER_NEW: self->instance_new(Announcement{interface, protocol, name, type, domain}); break;
            case AVAHI_BROWSER_REMOVE:
                self->instance_removed(Announcement{interface, protocol, name, type, domain});
                break;
            case AVAHI_BROWSER_FAILURE: self->end_of_events(); break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
        }
    }

    static void resolver_cb(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                            const char*, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                            AvahiLookupResultFlags, void* userdata) {
        auto& lookup = *static_cast<Lookup*>(userdata);
        // Only the IPv4 resolve's failure means anything: the IPv6 one has
        // nothing further to fall back on.
        if (event == AVAHI_RESOLVER_FAILURE) {
            if (resolver == lookup.ipv4.get()) lookup.browser->ipv4_failed(lookup);
            return;
        }
        if (event != AVAHI_RESOLVER_FOUND || address == nullptr) return;
        lookup.browser->resolved(interface, protocol, name, type, domain, *address, port, txt);
    }

    static std::string full_name(const char* name, const char* type, const char* domain) {
        return std::format("{}.{}.{}.", name, type, domain);
    }

    // Null when the daemon refuses; the instance then goes unreported on
    // that announcement, as with any resolve that never answers.
    AvahiServiceResolverPtr start_resolver(Lookup& lookup, AvahiProtocol address_family) {
        const auto& [interface, protocol, name, type, domain] = lookup.announcement;
        AvahiServiceResolverPtr resolver(avahi_service_resolver_new(client_.get(), interface, protocol, name.c_str(),
                                                                    type.c_str(), domain.c_str(), address_family,
                                                                    AvahiLookupFlags(0), resolver_cb, &lookup));
        if (!resolver) log::debug(kTarget, "cannot resolve mDNS instance", {{"name", name}});
        return resolver;
    }

    void instance_new(Announcement announcement) {
        auto lookup = std::make_unique<Lookup>(Lookup{this, std::move(announcement), nullptr, nullptr});
        lookup->ipv4 = start_resolver(*lookup, AVAHI_PROTO_INET);
        if (!lookup->ipv4) return;
        auto key = lookup->announcement;
        lookups_[std::move(key)] = std::move(lookup);
    }

    // Every failure of the IPv4 resolve (it can time out again after a
    // record goes) lands here; one IPv6 resolver per announcement is enough.
    void ipv4_failed(Lookup& lookup) {
        if (!lookup.ipv6) lookup.ipv6 = start_resolver(lookup, AVAHI_PROTO_INET6);
    }

    void instance_removed(const Announcement& announcement) {
        lookups_.erase(announcement);
        const auto& [interface, protocol, name, type, domain] = announcement;
        auto it = addresses_.find(full_name(name.c_str(), type.c_str(), domain.c_str()));
        if (it == addresses_.end()) return;
        std::erase_if(it->second, [&](const auto& entry) {
            const auto& [seen_interface, seen_protocol, _] = entry.first;
            return seen_interface == interface && seen_protocol == protocol;
        });
        if (it->second.empty()) addresses_.erase(it);
    }

    void resolved(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                  const char* domain, const AvahiAddress& address, std::uint16_t port, AvahiStringList* txt) {
        ResolvedInstance instance;
        instance.full_name = full_name(name, type, domain);
        instance.port = port;

        std::optional<ResolvedAddress> seen;
        if (address.proto == AVAHI_PROTO_INET) {
            std::array<std::uint8_t, 4> octets{};
            std::memcpy(octets.data(), &address.data.ipv4.address, octets.size());
            seen = ResolvedAddress::v4(octets);
        } else if (address.proto == AVAHI_PROTO_INET6) {
            std::array<std::uint8_t, 16> octets{};
            std::memcpy(octets.data(), address.data.ipv6.address, octets.size());
            char if_name[IF_NAMESIZE] = {};
            const bool named = interface > 0 && if_indextoname(static_cast<unsigned>(interface), if_name) != nullptr;
            seen = ResolvedAddress::v6(octets, interface > 0 ? static_cast<std::uint32_t>(interface) : 0,
                                       named ? if_name : "");
        }
        auto& known = addresses_[instance.full_name];
        if (seen) known[Seen{interface, protocol, address.proto}] = *seen;
        // One instance announced on several links is one host; IPv4 first,
        // since only IPv4 hosts can be connected to.
        for (auto family : {ResolvedAddress::Family::V4, ResolvedAddress::Family::V6}) {
            for (const auto& [_, a] : known) {
                if (a.family == family) instance.addresses.push_back(a);
            }
        }

        instance.txt = txt_properties(txt);
        (void)events_.send(std::move(instance));
    }

    void end_of_events() { (void)events_.send(std::nullopt); }

    // Release order (reverse of declaration): resolvers, browse, client, poll.
    AvahiThreadedPollPtr poll_;
    AvahiClientPtr client_;
    AvahiServiceBrowserPtr browser_;
    std::map<Announcement, std::unique_ptr<Lookup>> lookups_;
    std::map<std::string, std::map<Seen, ResolvedAddress>> addresses_;
    Sender<BrowseEvent> events_;
};

}  // namespace

ResolvedAddress ResolvedAddress::v4(std::array<std::uint8_t, 4> octets) {
    ResolvedAddress a;
    a.family = Family::V4;
    std::ranges::copy(octets, a.bytes.begin());
    return a;
}

ResolvedAddress ResolvedAddress::v6(const std::array<std::uint8_t, 16>& octets, std::uint32_t if_index,
                                    std::string if_name) {
    ResolvedAddress a;
    a.family = Family::V6;
    a.bytes = octets;
    a.if_index = if_index;
    a.if_name = std::move(if_name);
    return a;
}

std::string address_text(const ResolvedAddress& address) {
    if (address.family == ResolvedAddress::Family::V4) {
        return std::format("{}.{}.{}.{}", address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
    }
    std::string text = ipv6_text(address.bytes);
    if (is_link_local_v6(address.bytes) && address.if_index != 0) {
        text += '%';
        text += address.if_name;
    }
    return text;
}

std::vector<TxtProperty> txt_properties(AvahiStringList* txt) {
    std::vector<TxtProperty> properties;
    for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        TxtProperty property{key, std::nullopt};
        if (value != nullptr) property.value = std::string(value, size);
        avahi_free(key);
        avahi_free(value);
        properties.push_back(std::move(property));
    }
    return properties;
}

std::optional<DiscoveredHost> host_from_resolved(const ResolvedInstance& instance) {
    if (instance.addresses.empty()) return std::nullopt;
    DiscoveredHost host;
    const auto id = txt_value(instance.txt, "id");
    host.id = id && !id->empty() ? std::string(*id) : instance.full_name;
    host.name = instance.full_name.substr(0, instance.full_name.find('.'));
    host.addr = address_text(instance.addresses.front());
    host.port = instance.port;
    host.fp = std::string(txt_value(instance.txt, "fp").value_or(""));
    host.pair = std::string(txt_value(instance.txt, "pair").value_or(""));
    return host;
}

void run_browser(Sender<DiscoveredHost> hosts, const std::stop_token& program_ends) {
    auto [events_tx, events] = make_unbounded<BrowseEvent>();
    // The program's end wakes the loop below as the end of Avahi's events
    // would.
    const std::stop_callback end_with_program(program_ends,
                                              [wake = events_tx] { (void)wake.send(BrowseEvent(std::nullopt)); });
    auto browser = Browser::start(std::move(events_tx));
    if (!browser) {
        log::warn(kTarget,
                  browser.error().daemon ? "mDNS daemon failed — discovery disabled"
                                         : "mDNS browse failed — discovery disabled",
                  {{"error", browser.error().message}});
        return;
    }
    while (true) {
        auto event = events.recv();
        if (!event || !*event) break;
        auto host = host_from_resolved(**event);
        if (!host) continue;
        if (!hosts.send(std::move(*host))) break;
    }
    // Destroying the browser stops Avahi's thread and frees the lookups;
    // leaving here drops the sender, which closes the window's queue.
}

Receiver<DiscoveredHost> browse() {
    auto [hosts_tx, hosts_rx] = make_unbounded<DiscoveredHost>();
    auto started = start_background_thread(
        "kestrolan-mdns",
        [tx = std::move(hosts_tx)](std::stop_token program_ends) mutable { run_browser(std::move(tx), program_ends); });
    if (!started) {
        std::fputs("spawn mdns thread\n", stderr);
        std::abort();
    }
    return std::move(hosts_rx);
}

}  // namespace kestrolan::desktop::discovery
