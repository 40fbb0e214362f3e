#include "testing/thread_state.h"

#include <unistd.h>

#include <format>
#include <fstream>
#include <string>

#include "testing/wait_until.h"

namespace kestrolan::testing {

pid_t current_thread_id() { return ::gettid(); }

bool thread_is_asleep(pid_t tid) {
    std::ifstream stat(std::format("/proc/self/task/{}/stat", tid));
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "tid (name) S ...": the name may hold spaces and parentheses, so the
    // state is read after the last closing one.
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

bool wait_until_asleep(pid_t tid) {
    return wait_until([tid] { return thread_is_asleep(tid); });
}

}  // namespace kestrolan::testing
