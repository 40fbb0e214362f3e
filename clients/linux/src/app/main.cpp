#include <adwaita.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/logging.h"
#include "engine/native_client.h"
#include "quic/identity.h"
#include "trust/identity_files.h"

namespace {

constexpr const char* kApplicationId = "io.github.kestrolan.Client";

void app_activate_cb(GtkApplication* app, gpointer) {
    GtkWidget* window = adw_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrolan");
    gtk_window_present(GTK_WINDOW(window));
}

std::expected<kestrolan::ClientIdentity, std::string> generate_identity() {
    auto identity = kestrolan::quic::generate_identity();
    if (!identity) return std::unexpected(identity.error().text());
    return std::move(*identity);
}

int run_window() {
    AdwApplication* app = adw_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(app_activate_cb), nullptr);
    // The toolkit never sees the program's own options.
    const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrolan::desktop;
    setup_logging();

    const std::vector<std::string> args(argv, argv + argc);
    if (!arg_value_in(args, "--pair")) return run_window();

    const PairingDeps deps{
        [] { return trust::load_or_create_identity(generate_identity); },
        &kestrolan::NativeClient::pair,
    };
    return run_command_line_pairing(args, deps, std::cout, std::cerr);
}
