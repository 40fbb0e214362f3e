// Threads that no object of the program joins: sessions, speed tests,
// pairings, the gamepad and discovery services, and engine workers let go
// after a handshake time-out. Each is handed to the program's end, which
// asks it to stop and waits for it, so that no thread of ours still runs
// library code (GnuTLS, ngtcp2, SDL, the log) while the process runs its
// exit-time destructors.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kestrolan {

// A thread that says when its body is over, so that a wait for it can have
// a bound. Destroying or reassigning a handle that still holds a thread asks
// it to stop and joins it.
class BackgroundThread {
public:
    // The token is asked to stop when the owner or the program's end wants
    // the thread gone; a body that never looks at it ends when its work does.
    using Body = std::move_only_function<void(std::stop_token)>;

    // Starts `body` on a new thread, named `name` for top and gdb (an empty
    // name leaves the thread unnamed). Io when the system refuses a thread.
    static std::expected<BackgroundThread, IoError> start(std::string_view name, Body body);

    BackgroundThread() = default;

    bool joinable() const { return thread_.joinable(); }
    void request_stop() { thread_.request_stop(); }
    void join();

    // Lets the thread run on without an owner; the program's end stops it
    // and waits for it (stop_background_threads).
    void release_to_program_end() &&;

private:
    std::jthread thread_;
    std::shared_ptr<std::atomic<bool>> ended_;
};

// start() followed by release_to_program_end().
std::expected<void, IoError> start_background_thread(std::string_view name, BackgroundThread::Body body);

// Asks every thread released to the program's end to stop, including any
// released while this waits, and waits until all have ended or `deadline`
// passes. Threads that ended are joined before it returns. True when none
// is left running; a caller that then ends the process must not run the
// exit-time destructors under the ones left.
bool stop_background_threads(std::chrono::steady_clock::time_point deadline);

// Sleeps for `duration` unless `token` is asked to stop first; true when it
// was (at once, if it already had been).
bool sleep_unless_stopped(const std::stop_token& token, std::chrono::steady_clock::duration duration);

}  // namespace kestrolan
