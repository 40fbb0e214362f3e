/*
 * Sets up logging, then runs a libadwaita application whose activation opens an empty titled
 * window, and exits with the toolkit's status.
 */
#include <adwaita.h>

#include "logging.h"

namespace {

constexpr const char* kApplicationId = "io.github.kestrolan.Client";

void app_activate_cb(GtkApplication* app, gpointer) {
    // Tied to the application, the window keeps g_application_run from returning until it closes.
    GtkWidget* window = adw_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrolan");
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main() {
    kestrolan::client::setup_logging();

    AdwApplication* app = adw_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(app_activate_cb), nullptr);
    // The toolkit never sees the program's own options.
    const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    return status;
}
