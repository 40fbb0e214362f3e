// Waiting on conditions in the in-process window tests.
#pragma once

#include <glib.h>

#include <functional>

#include "testing/wait_until.h"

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

// Lets everything already queued on the main loop (X input included) run.
inline void drain_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

}  // namespace kestrolan::desktop::ui_test
