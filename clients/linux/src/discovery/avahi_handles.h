// Owning handles for the Avahi client library.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <memory>

namespace kestrolan::desktop::discovery {

template <auto F>
struct AvahiDeleter {
    void operator()(auto* p) const { F(p); }
};

// Freeing the poll stops its thread first if it still runs.
using AvahiThreadedPollPtr = std::unique_ptr<AvahiThreadedPoll, AvahiDeleter<avahi_threaded_poll_free>>;
using AvahiClientPtr = std::unique_ptr<AvahiClient, AvahiDeleter<avahi_client_free>>;
using AvahiServiceBrowserPtr = std::unique_ptr<AvahiServiceBrowser, AvahiDeleter<avahi_service_browser_free>>;
using AvahiServiceResolverPtr = std::unique_ptr<AvahiServiceResolver, AvahiDeleter<avahi_service_resolver_free>>;

}  // namespace kestrolan::desktop::discovery
