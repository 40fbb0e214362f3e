// A helper program started by a test (pw-record, pw-play, pw-dump ...):
// spawned without a shell, with SIGINT and SIGTERM at their default action
// whatever the test inherited, stopped with a signal, always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestrolan::testing {

class ChildProcess {
public:
    static std::expected<ChildProcess, std::string> start(const std::vector<std::string>& argv,
                                                          const std::string& stdout_path = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    // Sends `signal` (if still running) and waits; returns the exit status
    // as waitpid reports it.
    int stop(int signal);
    // Sends `signal` and returns at once.
    void send(int signal) const;
    pid_t pid() const { return pid_; }
    // Waits for the program to end on its own.
    int wait();
    // As wait(), but gives up after `limit` (the program keeps running).
    // A test that needs the program to end passes kHangGuard.
    std::optional<int> wait_for(std::chrono::milliseconds limit);

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// Runs a program to completion and returns what it wrote to standard output.
std::expected<std::string, std::string> run_capture(const std::vector<std::string>& argv);

}  // namespace kestrolan::testing
