#include "testing/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

extern char** environ;

namespace kestrolan::testing {

std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv,
                                                             const std::string& stdout_path) {
    if (argv.empty()) return std::unexpected("no program");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdout_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) stop(SIGKILL);
}

int ChildProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return wait();
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return status;
}

std::expected<std::string, std::string> run_capture(const std::vector<std::string>& argv) {
    char name[] = "/tmp/kestrolan-capture.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return std::unexpected(std::string("mkstemp: ") + std::strerror(errno));
    ::close(fd);
    auto child = ChildProcess::start(argv, name);
    if (!child) {
        std::filesystem::remove(name);
        return std::unexpected(child.error());
    }
    const int status = child->wait();
    std::ifstream file(name, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::filesystem::remove(name);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(argv[0] + " failed");
    return out;
}

}  // namespace kestrolan::testing
