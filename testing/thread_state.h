// Whether another thread of this process is asleep in the kernel: blocked on
// a lock, a condition or a join. A test that must wake a waiting thread (or
// must not let one go before it waits) checks for that instead of sleeping
// "long enough" first.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrolan::testing {

// The calling thread's id, to hand to the thread that watches it.
pid_t current_thread_id();

// True while thread `tid` of this process sleeps (its state is S). A thread
// that has ended is not asleep.
bool thread_is_asleep(pid_t tid);

// Waits until thread `tid` is asleep; false only once the hang guard has
// passed.
[[nodiscard]] bool wait_until_asleep(pid_t tid);

// One thread's line of /proc/PID/task/TID/stat.
struct TaskStat {
    pid_t tid = 0;
    // As the kernel keeps it: at most 15 bytes, spaces and parentheses allowed.
    std::string name;
    // The fields after the name, from the state on: [0] the state, [6] the
    // kernel's flags, [11] and [12] user and system time in clock ticks.
    std::vector<std::string> fields;
};

// The threads of process `pid` as /proc shows them at the moment of the
// call. A thread that ends while they are read is left out.
std::vector<TaskStat> read_task_stats(pid_t pid);

// The ids of the threads of process `pid` (this one unless told) named
// `name` (as the kernel keeps it: at most 15 bytes), read from /proc at the
// moment of the call. A thread already inside its exit is left out: it runs
// none of our code any more.
std::set<pid_t> threads_named(std::string_view name, pid_t pid = ::getpid());

}  // namespace kestrolan::testing
