#include <adwaita.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/logging.h"
#include "app/program_end.h"
#include "app/quit_signals.h"
#include "engine/native_client.h"
#include "trust/identity_files.h"
#include "ui/gobject_handles.h"
#include "ui/window.h"

namespace {

constexpr const char* kApplicationId = "io.github.kestrolan.Client";

int run_window(std::vector<std::string> args) {
    using namespace kestrolan::desktop;
    ui::GObjectPtr<AdwApplication> app(adw_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS));
    bool window_failed = false;
    ui::connect_activation(GTK_APPLICATION(app.get()), std::move(args), [&window_failed, &app] {
        window_failed = true;
        g_application_quit(G_APPLICATION(app.get()));
    });
    QuitSignals signals(G_APPLICATION(app.get()));
    // The toolkit never sees the program's own options; the window reads
    // them from `args`.
    const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
    // However the main loop ended (the window closed, a signal, a window
    // that could not be built), a session, a speed test or a pairing may
    // still be running: each closes its connection on its own thread, and
    // the process ends after that, not under it.
    return end_program(signals.received(), window_failed ? 1 : status);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrolan::desktop;
    setup_logging();

    std::vector<std::string> args(argv, argv + argc);
    if (!arg_value_in(args, "--pair")) return run_window(std::move(args));

    const PairingDeps deps{
        [] { return trust::load_or_create_identity(trust::generate_identity); },
        // On this thread, which nothing but a signal's default action stops.
        [](const std::string& host, std::uint16_t port, const kestrolan::quic::ClientIdentity& identity,
           const std::string& pin, const std::string& client_name, std::chrono::nanoseconds timeout) {
            return kestrolan::engine::NativeClient::pair(host, port, identity, pin, client_name, timeout);
        },
    };
    return run_command_line_pairing(args, deps, std::cout, std::cerr);
}
