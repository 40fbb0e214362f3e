// Whether another thread of this process is asleep in the kernel: blocked on
// a lock, a condition or a join. A test that must wake a waiting thread (or
// must not let one go before it waits) checks for that instead of sleeping
// "long enough" first.
#pragma once

#include <sys/types.h>

namespace kestrolan::testing {

// The calling thread's id, to hand to the thread that watches it.
pid_t current_thread_id();

// True while thread `tid` of this process sleeps (its state is S). A thread
// that has ended is not asleep.
bool thread_is_asleep(pid_t tid);

// Waits until thread `tid` is asleep; false only once the hang guard has
// passed.
[[nodiscard]] bool wait_until_asleep(pid_t tid);

}  // namespace kestrolan::testing
