// The first page: saved hosts, hosts found on the network, and an entry
// for an address typed by hand. Every choice becomes a ConnectRequest
// handed to the callbacks.
#pragma once

#include <adwaita.h>

#include <functional>
#include <memory>

#include "ui/connect_request.h"

namespace kestrolan::desktop::ui {

// Shared by every row and button that calls them.
using RequestCallback = std::shared_ptr<const std::function<void(ConnectRequest)>>;
using SettingsCallback = std::shared_ptr<const std::function<void()>>;

inline constexpr const char* kTag = "hosts";

// The page (floating), tagged kTag. Starts host discovery; the saved list
// is rebuilt from the file every time the page is shown.
AdwNavigationPage* build_hosts_page(RequestCallback on_connect, RequestCallback on_speed_test,
                                    SettingsCallback on_settings);

}  // namespace kestrolan::desktop::ui
