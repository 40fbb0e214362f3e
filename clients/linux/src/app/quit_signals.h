// SIGINT and SIGTERM while the window runs. Their default action would end
// the process on the spot, with a session's connection left for the host to
// time out; instead the application quits the way it does when its last
// window closes, so what runs after its main loop (ending the sessions,
// which close their connections) still runs. A desktop's log-out sends
// SIGTERM, Ctrl+C in a terminal SIGINT.
#pragma once

#include <gio/gio.h>

#include <array>
#include <optional>

namespace kestrolan::desktop {

class QuitSignals {
public:
    // Watches both signals on the default main context. A signal that was
    // ignored when the program started (a background job's SIGINT) stays
    // ignored: whoever started us asked for that.
    explicit QuitSignals(GApplication* application);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // The first of the two to arrive; none while neither has.
    std::optional<int> received() const { return received_; }

private:
    template <int Signal>
    static gboolean signal_cb(gpointer self);

    GApplication* application_;
    std::optional<int> received_;
    std::array<guint, 2> sources_{};
};

// Returns the status main should end with once everything after the main
// loop is done, or does not return: after SIGINT the process dies by SIGINT
// itself, which is how the shell that ran it learns it was interrupted (a
// script then stops too). SIGTERM is a request to quit, honoured in full:
// `status` stands.
int finish_after_quit(std::optional<int> quit_signal, int status);

}  // namespace kestrolan::desktop
