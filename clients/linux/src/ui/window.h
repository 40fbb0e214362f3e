// The application window: its shared state and the one place that builds
// it on each activation of the application.
#pragma once

#include <adwaita.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "quic/client_identity.h"
#include "ui/connect_request.h"
#include "ui/gobject_handles.h"
#include "ui/program_gamepad.h"

namespace kestrolan::desktop::ui {

struct App;

// What start_session runs once it has claimed `busy`: starting the session
// and following it. Tests put a recorder here.
using SessionLauncher =
    std::function<void(const std::shared_ptr<App>& app, ConnectRequest request, std::optional<quic::Fingerprint> pin)>;

// One window's state, shared by its handlers, dialogs and main-loop tasks;
// touched on the main thread only. The widgets are held weakly: the window's
// own handlers hold the App, and a pairing may finish after the window has
// been closed.
struct App {
    GWeakPtr<AdwApplicationWindow> window;
    GWeakPtr<AdwNavigationView> nav;
    GWeakPtr<AdwToastOverlay> toasts;
    std::shared_ptr<config::Settings> settings;
    quic::ClientIdentity identity;
    // The program's one gamepad service, which every window shares.
    std::shared_ptr<ProgramGamepad> gamepad;
    // A session or speed test runs; requests to start another are dropped.
    bool busy = false;
    SessionLauncher launch_session;
};

// Dropped when the window is gone.
void show_toast(const App& app, const std::string& text);

// Everything a window is built from besides the application.
struct WindowOptions {
    // Connect to this host as soon as the window is up.
    std::optional<ConnectRequest> auto_connect;
    // Empty: run_session.
    SessionLauncher launch_session;
};

// Builds and presents one window. When the client identity can be neither
// read nor created, logs why and builds nothing: null.
std::shared_ptr<App> build_ui(GtkApplication* application, WindowOptions options);

// Told when an activation could build no window. The program must then
// end with status 1, through its usual end: other windows may still have
// sessions to close.
using WindowFailed = std::function<void()>;

// Builds a window on every "activate" of `application`. Only the first
// window honours `--connect`: a second start of the program activates the
// running one, and its window must not connect to the first start's host
// again.
void connect_activation(GtkApplication* application, std::vector<std::string> args, WindowFailed on_failure,
                        SessionLauncher launcher = {});

// The App of a window made by build_ui while it is alive; null otherwise.
std::shared_ptr<App> app_of_window(GtkWindow* window);

}  // namespace kestrolan::desktop::ui
