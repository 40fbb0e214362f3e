// The end of main. When the window's main loop returns, threads the window
// started may still run: a session closing its connection, a speed test or
// a pairing, the gamepad and discovery services, an engine worker given up
// on after a time-out. Nothing of the libraries they use may be torn down
// under them.
#pragma once

#include <chrono>
#include <optional>

namespace kestrolan::desktop {

// How long the end waits for them: long enough for a session, a speed test
// or a pairing to close its connection, so the host hears the client go.
inline constexpr std::chrono::seconds kEndWait{5};

// Asks every background thread to stop and waits for them, at most
// kEndWait, then returns the status main ends with (finish_after_quit).
// When one is still running then, the process ends here with that same
// status (or dies by SIGINT), once standard output is flushed and without
// running the exit-time destructors under it. Every file the program
// writes is already whole on disk: each is replaced atomically.
int end_program(std::optional<int> quit_signal, int status);

}  // namespace kestrolan::desktop
