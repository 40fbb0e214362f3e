/*
 * Turns the wait for background threads into one deadline on the steady clock, which clock changes
 * cannot move, and then either returns a status or ends the process on the spot.
 */
#include "app/program_end.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "app/quit_signals.h"
#include "base/background_threads.h"
#include "log/log.h"

namespace kestrolan::desktop {
namespace {

constexpr std::string_view kTarget = "kestrolan_client::app";

}  // namespace

int end_program(std::optional<int> quit_signal, int status) {
    if (stop_background_threads(std::chrono::steady_clock::now() + kEndWait)) {
        return finish_after_quit(quit_signal, status);
    }
    log::warn(kTarget, "background work still running at exit — leaving without cleanup",
              {{"waited_s", kEndWait.count()}});
    // _exit skips the stdio flush of a normal exit, so every open output stream is flushed first.
    std::fflush(nullptr);
    // Dies by the signal itself, which runs no destructors either.
    if (quit_signal == SIGINT) return finish_after_quit(quit_signal, status);
    ::_exit(status);
}

}  // namespace kestrolan::desktop
