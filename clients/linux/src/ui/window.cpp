/*
 * Builds a window on each activation and ties its widgets to one shared App. The callbacks given
 * to the hosts page hold that App strongly, while the App holds its widgets weakly, so the two do
 * not keep each other alive in a cycle. A connect request goes from the page through
 * initiate_connect, and a speed test borrows the same busy flag. The identity must load before
 * anything else is built.
 */
#include "ui/window.h"

#include <string>
#include <utility>

#include "log/log.h"
#include "trust/identity_files.h"
#include "ui/hosts_page.h"
#include "ui/settings_dialog.h"
#include "ui/speed_test_dialog.h"
#include "ui/trust_dialogs.h"

namespace kestrolan::desktop::ui {
namespace {

constexpr std::string_view kTarget = "kestrolan_client::app";
// Where a window keeps a weak share of its App (for app_of_window).
constexpr const char* kAppKey = "kestrolan-app";

// One instance serves every activation of the application, which is how the first is told from
// later ones.
struct Activation {
    std::vector<std::string> args;
    WindowFailed on_failure;
    SessionLauncher launcher;
    bool activated = false;
};

void application_activate_cb(GtkApplication* application, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    WindowOptions options;
    if (!activation->activated) options.auto_connect = auto_connect_request(activation->args);
    // Set before build_ui and whatever its outcome, so a failed first window still uses up the
    // auto-connect request.
    activation->activated = true;
    options.launch_session = activation->launcher;
    // The returned App is not kept here; the window's own callbacks keep it alive.
    if (!build_ui(application, std::move(options)) && activation->on_failure) activation->on_failure();
}

}  // namespace

void show_toast(const App& app, const std::string& text) {
    // Locking yields a strong reference that keeps the overlay alive until the toast has been
    // added.
    auto overlay = app.toasts.lock();
    if (!overlay) return;
    AdwToast* toast = adw_toast_new(text.c_str());
    // Error texts are shown as they are, never read as markup.
    adw_toast_set_use_markup(toast, FALSE);
    adw_toast_overlay_add_toast(overlay.get(), toast);
}

std::shared_ptr<App> build_ui(GtkApplication* application, WindowOptions options) {
    // Comes before any widget is made, so a failure returns with no half-built window to tear
    // down.
    auto identity = trust::load_or_create_identity(trust::generate_identity);
    if (!identity) {
        log::error(kTarget, "client identity: " + identity.error().full_text());
        return nullptr;
    }

    auto* nav = ADW_NAVIGATION_VIEW(adw_navigation_view_new());
    auto* toasts = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
    adw_toast_overlay_set_child(toasts, GTK_WIDGET(nav));

    GtkWidget* window = adw_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrolan");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), GTK_WIDGET(toasts));

    auto settings = std::make_shared<config::Settings>(config::Settings::load());
    // Started by the first window; later windows share it.
    auto gamepad = program_gamepad(application);

    auto app = std::make_shared<App>(App{
        .window = GWeakPtr<AdwApplicationWindow>(ADW_APPLICATION_WINDOW(window)),
        .nav = GWeakPtr<AdwNavigationView>(nav),
        .toasts = GWeakPtr<AdwToastOverlay>(toasts),
        .settings = std::move(settings),
        .identity = std::move(*identity),
        .gamepad = std::move(gamepad),
        .busy = false,
        .launch_session = std::move(options.launch_session),
    });
    // The window stores a heap-allocated weak_ptr, which GObject deletes through the callback when
    // the window is finalized or the key is replaced. Being weak, it adds no owner to the App.
    g_object_set_data_full(G_OBJECT(window), kAppKey, new std::weak_ptr<App>(app),
                           [](gpointer p) { delete static_cast<std::weak_ptr<App>*>(p); });

    auto on_connect = std::make_shared<const std::function<void(ConnectRequest)>>(
        [app](ConnectRequest request) { initiate_connect(app, std::move(request)); });
    auto on_speed_test = std::make_shared<const std::function<void(ConnectRequest)>>([app](ConnectRequest request) {
        const auto window = app->window.lock();
        const auto toasts = app->toasts.lock();
        if (!window || !toasts) return;
        // The test shares the window's busy flag, so a session and a test never overlap.
        (void)show_speed_test_dialog(
            GTK_WINDOW(window.get()), toasts.get(), app->settings, std::shared_ptr<bool>(app, &app->busy),
            {std::move(request.name), std::move(request.addr), request.port, std::move(request.fp_hex)}, app->identity);
    });
    auto on_settings = std::make_shared<const std::function<void()>>([app] {
        if (const auto window = app->window.lock())
            show_settings_dialog(GTK_WINDOW(window.get()), app->settings, app->gamepad->service);
    });

    AdwNavigationPage* hosts =
        build_hosts_page(std::move(on_connect), std::move(on_speed_test), std::move(on_settings));
    adw_navigation_view_add(nav, hosts);
    gtk_window_present(GTK_WINDOW(window));

    // Runs after the window is presented, because the decision may open a dialog over it or show a
    // toast in it. Only launch_session was moved out of options above, so auto_connect is still
    // intact.
    if (options.auto_connect) initiate_connect(app, std::move(*options.auto_connect));
    return app;
}

void connect_activation(GtkApplication* application, std::vector<std::string> args, WindowFailed on_failure,
                        SessionLauncher launcher) {
    // The three arguments fill the leading members in order; activated keeps its default of false.
    connect_with_data(application, "activate", G_CALLBACK(application_activate_cb),
                      std::make_unique<Activation>(std::move(args), std::move(on_failure), std::move(launcher)));
}

std::shared_ptr<App> app_of_window(GtkWindow* window) {
    auto* app = static_cast<std::weak_ptr<App>*>(g_object_get_data(G_OBJECT(window), kAppKey));
    // Null covers two cases: a window without the key, and one whose App has already been
    // destroyed.
    return app ? app->lock() : nullptr;
}

}  // namespace kestrolan::desktop::ui
