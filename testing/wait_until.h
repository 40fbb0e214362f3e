// How a test waits: for something that must happen (a reply, a thread
// ending, a file appearing), with a limit that only ends a run that hung.
// The limit is long and the same everywhere, kHangGuard: a test that passes
// only because the machine was quick enough has guessed at its speed. How
// quickly the product does something is measured by the benchmarks, not
// checked here.
//
// Prefer waiting on the event itself (a queue's recv_timeout(kHangGuard), a
// future's wait_for(kHangGuard)) where the code offers one; wait_until polls
// a condition where it does not.
#pragma once

#include <chrono>
#include <functional>

namespace kestrolan::testing {

// Far beyond anything a working run needs, even with twice the machine's
// cores busy beside sanitizer builds, and short enough that a hung program
// still ends with its own message well inside ctest's time-out.
inline constexpr std::chrono::seconds kHangGuard{60};

inline std::chrono::steady_clock::time_point hang_deadline() { return std::chrono::steady_clock::now() + kHangGuard; }

// Checks `holds` until it is true, running `pause` between checks; false
// once `deadline` has passed (one last check is made at the deadline).
[[nodiscard]] bool poll_until(const std::function<bool()>& holds, std::chrono::steady_clock::time_point deadline,
                              const std::function<void()>& pause);

// Checks `holds` until it is true, sleeping briefly between checks; false
// only once kHangGuard has passed.
[[nodiscard]] bool wait_until(const std::function<bool()>& holds);

}  // namespace kestrolan::testing
