#include "testing/thread_state.h"

#include <unistd.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "testing/wait_until.h"

namespace kestrolan::testing {

namespace {

std::optional<TaskStat> read_task_stat(const std::filesystem::path& task) {
    std::ifstream stat(task / "stat");
    std::string line;
    // A thread that ended between the listing and the read is gone.
    if (!std::getline(stat, line)) return std::nullopt;
    // "tid (name) state ...": the name may hold spaces and parentheses, so
    // the fields are counted from its last closing one.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    TaskStat parsed{
        .tid = std::stoi(task.filename().string()), .name = line.substr(open + 1, close - open - 1), .fields = {}};
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;) parsed.fields.push_back(std::move(field));
    return parsed;
}

}  // namespace

pid_t current_thread_id() { return ::gettid(); }

bool thread_is_asleep(pid_t tid) {
    const auto stat = read_task_stat(std::format("/proc/self/task/{}", tid));
    return stat && !stat->fields.empty() && stat->fields[0] == "S";
}

bool wait_until_asleep(pid_t tid) {
    return wait_until([tid] { return thread_is_asleep(tid); });
}

std::vector<TaskStat> read_task_stats(pid_t pid) {
    std::vector<TaskStat> tasks;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(std::format("/proc/{}/task", pid), ec)) {
        if (auto stat = read_task_stat(task.path())) tasks.push_back(std::move(*stat));
    }
    return tasks;
}

std::set<pid_t> threads_named(std::string_view name, pid_t pid) {
    // The kernel flag of a task inside its exit: past its last instruction
    // of ours, though /proc may list it a moment longer after a join.
    constexpr unsigned long kExiting = 0x4;
    std::set<pid_t> found;
    for (const auto& task : read_task_stats(pid)) {
        if (task.name != name || task.fields.size() <= 6) continue;
        if ((std::stoul(task.fields[6]) & kExiting) == 0) found.insert(task.tid);
    }
    return found;
}

}  // namespace kestrolan::testing
