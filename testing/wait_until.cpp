#include "testing/wait_until.h"

#include <algorithm>
#include <thread>

namespace kestrolan::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Short first sleeps keep a quick condition quick; longer later ones keep a
// slow wait from taking a core away from the code the test waits for.
std::function<void()> backing_off_sleep() {
    return [step = std::chrono::microseconds(500)]() mutable {
        std::this_thread::sleep_for(step);
        step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(20));
    };
}

}  // namespace

bool poll_until(const std::function<bool()>& holds, Clock::time_point deadline, const std::function<void()>& pause) {
    for (;;) {
        const bool late = Clock::now() >= deadline;
        if (holds()) return true;
        if (late) return false;
        pause();
    }
}

bool wait_until(const std::function<bool()>& holds) { return poll_until(holds, hang_deadline(), backing_off_sleep()); }

}  // namespace kestrolan::testing
