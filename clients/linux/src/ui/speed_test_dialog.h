// The speed test dialog: measures the path to a saved host on a thread of
// its own and offers to store the recommended bitrate.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.h"
#include "quic/client_identity.h"

namespace kestrolan::desktop::ui {

// The saved host to measure.
struct SpeedTestRequest {
    std::string name;
    std::string addr;
    std::uint16_t port = 0;
    std::optional<std::string> fp_hex;
};

struct SpeedTestDialog {
    AdwAlertDialog* dialog = nullptr;
    GtkLabel* label = nullptr;  // "Connecting…", then the result
};

// Does nothing and returns no dialog while `busy` is set (a session or
// another test runs). Otherwise sets `busy`, presents the dialog over
// `parent` and starts the test; `busy` is cleared when its result arrives,
// however the dialog was closed. An applied bitrate goes into `settings`,
// is saved and confirmed on `toasts`.
std::optional<SpeedTestDialog> show_speed_test_dialog(GtkWindow* parent, AdwToastOverlay* toasts,
                                                      std::shared_ptr<config::Settings> settings,
                                                      std::shared_ptr<bool> busy, SpeedTestRequest request,
                                                      std::optional<quic::ClientIdentity> identity);

}  // namespace kestrolan::desktop::ui
