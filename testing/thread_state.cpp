#include "testing/thread_state.h"

#include <unistd.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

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

std::set<pid_t> threads_named(std::string_view name) {
    // The kernel flag of a task inside its exit: past its last instruction
    // of ours, though /proc may list it a moment longer after a join.
    constexpr unsigned long kExiting = 0x4;
    std::set<pid_t> found;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        // A thread that ended between the listing and the read is gone.
        if (!std::getline(stat, line)) continue;
        // "tid (name) state ppid pgrp session tty tpgid flags ...": the name
        // may hold spaces and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        if (std::string_view(line).substr(open + 1, close - open - 1) != name) continue;
        std::istringstream fields(line.substr(close + 1));
        std::string skipped;
        unsigned long flags = 0;
        for (int i = 0; i < 6; ++i) fields >> skipped;
        if (!(fields >> flags) || (flags & kExiting) != 0) continue;
        found.insert(std::stoi(task.path().filename().string()));
    }
    return found;
}

}  // namespace kestrolan::testing
