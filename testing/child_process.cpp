/*
 * Spawns programs, signals them and collects their exit status. The shared state is pid_: positive
 * while the child is unreaped, -1 once wait has collected it or a move has taken it. Signalling
 * and waiting check it first, because the system may give a reaped pid to another process. stop,
 * the destructor and a wait_for that sees the end all reap through wait, and run_capture combines
 * start and wait with a temporary file for the output.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/unique_fd.h"

extern char** environ;

namespace kestrolan::testing {

std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv,
                                                             const std::string& stdout_path) {
    if (argv.empty()) return std::unexpected("no program");
    std::vector<char*> args;
    // The array borrows the strings of argv, which outlive the spawn call, and has to end in a
    // null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdout_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    // A test run as a background job inherits SIGINT ignored; the programs
    // it starts must see the signals a user would send them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set above has no effect without this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
    return ChildProcess(pid);
}

// The source is left with -1, so its destructor cannot kill the child that now belongs to this
// object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess::~ChildProcess() {
    // SIGKILL cannot be caught or ignored, so a child that ignores SIGTERM does not hold up the
    // destructor.
    if (pid_ > 0) stop(SIGKILL);
}

int ChildProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return wait();
}

void ChildProcess::send(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return status;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    // -1 means there is no child to wait for; an empty optional means its end was not seen.
    if (pid_ <= 0) return -1;
    // The process's own descriptor turns readable once it has ended, so the
    // wait is on the end itself rather than on a guess at how often to look.
    // Through syscall(): glibc 2.41's <sys/pidfd.h> declares pidfd_open
    // without C linkage, so C++ cannot link against it.
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!process) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd ended{.fd = process.get(), .events = POLLIN, .revents = 0};
    for (;;) {
        // Rounded up, so 0.4 ms left polls for 1 ms instead of giving up early. It is worked out
        // again after each interrupted poll, which keeps the total within the limit.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A negative timeout would make poll wait without end, so a passed deadline counts as 0.
        const int ready = ::poll(&ended, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (ready > 0) return wait();
        if (ready == 0) return std::nullopt;
        if (errno != EINTR) return std::nullopt;
    }
}

std::expected<std::string, std::string> run_capture(const std::vector<std::string>& argv) {
    char name[] = "/tmp/kestrolan-capture.XXXXXX";
    // mkstemp replaces the X's in `name` and creates the file; only the name is needed, since
    // start opens it again for the child.
    const int fd = ::mkstemp(name);
    if (fd < 0) return std::unexpected(std::string("mkstemp: ") + std::strerror(errno));
    ::close(fd);
    auto child = ChildProcess::start(argv, name);
    if (!child) {
        std::filesystem::remove(name);
        return std::unexpected(child.error());
    }
    // Waiting before reading gives the complete output, and a file, unlike a pipe, has no small
    // buffer on which the child could block meanwhile.
    const int status = child->wait();
    std::ifstream file(name, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::filesystem::remove(name);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(argv[0] + " failed");
    return out;
}

}  // namespace kestrolan::testing
