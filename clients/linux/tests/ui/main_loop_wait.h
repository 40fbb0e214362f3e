// Waiting on conditions in the in-process window tests.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "testing/child_process.h"
#include "testing/wait_until.h"
#include "ui/gobject_handles.h"

namespace kestrolan::desktop::ui_test {

// Runs the default main context until `done` holds; false only once the
// hang guard has passed. Conditions may also change off the main loop
// (files, other threads), so a tick keeps waking it.
inline bool spin_until(const std::function<bool()>& done) {
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const bool met = kestrolan::testing::poll_until(done, kestrolan::testing::hang_deadline(),
                                                    [] { g_main_context_iteration(nullptr, TRUE); });
    g_source_remove(tick);
    return met;
}

// Waits until the test display's window manager is up: fullscreen and
// focus changes are its to carry out. False only once the hang guard has
// passed.
inline bool wait_for_window_manager() {
    return kestrolan::testing::wait_until([] {
        auto root = kestrolan::testing::run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
        return root && root->find("window id") != std::string::npos;
    });
}

// Lets everything already queued on the main loop (X input included) run.
inline void drain_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

// Destroys `window` and runs the main loop until the window is gone for
// good, so that nothing it held reaches into the next test; then lets what
// its going queued run. False when something kept it alive (a hang guard).
inline bool destroy_window(GtkWindow* window) {
    const ui::GWeakPtr<GtkWindow> alive(window);
    gtk_window_destroy(window);
    const bool gone = spin_until([&] { return !alive.lock(); });
    drain_main_loop();
    return gone;
}

}  // namespace kestrolan::desktop::ui_test
