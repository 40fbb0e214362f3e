// Waiting on conditions in the in-process window tests.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace kestrolan::desktop::ui_test {

// Runs the default main context until `done` holds; false once `limit` has
// passed (a guard against a hang, not a timing check). Conditions may also
// change off the main loop (files, other threads), so a tick keeps waking it.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    g_source_remove(tick);
    return met;
}

// Lets everything already queued on the main loop (X input included) run.
inline void drain_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

}  // namespace kestrolan::desktop::ui_test
