// Child processes for tests that drive real programs: one that runs to the
// end with its output captured, and one that runs in the background until
// the test lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/wait_until.h"

namespace kestrolan::testing {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or not started
    std::string out;
    std::string err;
};

// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] (a path) with the parent's environment plus `env`, stdin
// from /dev/null, and waits for it to end. `limit` is a hang guard: a
// program still running then is killed, and reads as killed.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          std::chrono::milliseconds limit = kHangGuard);

// A program found on PATH, running until destroyed or stopped (SIGTERM, then
// waited for). Output goes to /dev/null.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    BackgroundProcess& operator=(BackgroundProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }

    bool running() const { return pid_ > 0; }
    void stop();

private:
    pid_t pid_ = -1;
};

}  // namespace kestrolan::testing
