// The child program of program_end_itest: starts one background thread that
// keeps working, then ends main the way the window does. Its static
// stand-in for a library's global state tells on a thread that is still
// at work when the exit-time destructors run: the thread aborts the
// process, as a real use of GnuTLS's torn-down state crashes it now and
// then.
//
//   program_end_child stops|ignores STATUS [sigint]
//
// stops: the thread ends when asked; ignores: it works on regardless.
// sigint: main ends as after Ctrl+C.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string_view>
#include <thread>

#include "app/program_end.h"
#include "base/background_threads.h"
#include "log/log.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kestrolan_client::test";

class LibraryState {
public:
    ~LibraryState() {
        torn_down_ = true;
        std::puts("exit-time destructors ran");
        std::fflush(stdout);
        // A thread at work notices within a turn; give it the time to.
        for (int i = 0; i < 1000 && users_ > 0 && !noticed_; ++i) std::this_thread::sleep_for(10ms);
    }

    void enter() { ++users_; }
    void leave() { --users_; }

    void use() {
        if (!torn_down_) return;
        noticed_ = true;
        std::puts("a thread ran under the exit-time destructors");
        std::fflush(stdout);
        std::abort();
    }

private:
    std::atomic<int> users_{0};
    std::atomic<bool> torn_down_{false};
    std::atomic<bool> noticed_{false};
};

LibraryState library;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const bool stops = std::string_view(argv[1]) == "stops";
    const int status = std::atoi(argv[2]);
    const std::optional<int> quit_signal = argc > 3 ? std::optional(SIGINT) : std::nullopt;

    std::latch working(1);
    const auto started = kestrolan::start_background_thread("kestrolan-busy", [&, stops](std::stop_token token) {
        library.enter();
        kestrolan::log::info(kTarget, "busy thread started");
        working.count_down();
        while (true) {
            library.use();
            if (stops) {
                if (kestrolan::sleep_unless_stopped(token, 1ms)) break;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        library.leave();
        kestrolan::log::info(kTarget, "busy thread stopped");
    });
    if (!started) return 2;
    working.wait();
    kestrolan::log::info(kTarget, "main ending");
    return kestrolan::desktop::end_program(quit_signal, status);
}
