/*
 * Turns the two signals into an ordinary quit of the main loop, remembers which came first, and
 * lets finish_after_quit act on it once the loop has ended.
 */
#include "app/quit_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <string_view>

#include "log/log.h"

namespace kestrolan::desktop {
namespace {

constexpr std::string_view kTarget = "kestrolan_client::app";

bool ignored_at_start(int signal) {
    struct sigaction current{};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

template <int Signal>
gboolean QuitSignals::signal_cb(gpointer self) {
    auto* signals = static_cast<QuitSignals*>(self);
    // Only the first signal is recorded and logged; a later one still asks the application to
    // quit. GLib runs this from the main loop, not inside a signal handler, so logging is allowed.
    if (!signals->received_) {
        signals->received_ = Signal;
        const std::string_view name = Signal == SIGINT ? "SIGINT" : "SIGTERM";
        log::info(kTarget, "quit requested", {{"signal", name}});
    }
    g_application_quit(signals->application_);
    return G_SOURCE_CONTINUE;
}

QuitSignals::QuitSignals(GApplication* application) : application_(application) {
    if (!ignored_at_start(SIGINT)) sources_[0] = g_unix_signal_add(SIGINT, &QuitSignals::signal_cb<SIGINT>, this);
    if (!ignored_at_start(SIGTERM)) sources_[1] = g_unix_signal_add(SIGTERM, &QuitSignals::signal_cb<SIGTERM>, this);
}

QuitSignals::~QuitSignals() {
    for (const guint source : sources_) {
        // Zero means the signal was ignored at start and never watched.
        if (source != 0) g_source_remove(source);
    }
}

int finish_after_quit(std::optional<int> quit_signal, int status) {
    if (quit_signal != SIGINT) return status;
    struct sigaction fatal{};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    ::sigaction(SIGINT, &fatal, nullptr);
    // A blocked SIGINT would stay pending after raise, so it is unblocked once the default action
    // is back.
    sigset_t only_sigint;
    sigemptyset(&only_sigint);
    sigaddset(&only_sigint, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &only_sigint, nullptr);
    ::raise(SIGINT);
    // Not reached while SIGINT is fatal; the status a shell would report.
    return 128 + SIGINT;
}

}  // namespace kestrolan::desktop
