// What receiving a stream costs the client: the headless runner
// (kestrolan-session-cli: engine only, nothing decoded) as a child process,
// taking 1080p60 at 50 Mbit/s with 5 % loss that forward error correction
// recovers, from the test host in this process, for 20 s.
//
//   case=client_cpu cores=... peak_rss_mb=... seconds=20 frames=... evicted=... threads=name:cores,...
//
// cores is the child's user + system CPU time (its rusage once reaped,
// connection set-up included) per second of stream; peak_rss_mb its maximum
// resident set. threads splits the CPU time by thread (names cut to 15
// characters by the kernel), in the order the threads were started, as
// /proc showed it last before the child ended. For the runner that is: its
// main loop, the engine worker, the worker's two QUIC runners, the punch
// thread, the media loop.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_host.h"
#include "testing/thread_state.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace kt = kestrolan::testing;

constexpr double kSeconds = 20;
constexpr double kFps = 60;
constexpr double kBitsPerSecond = 50e6;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "client_cpu: %s\n", what.c_str());
    std::exit(1);
}

// CPU ticks per thread of `pid`, keyed by thread id, with the thread's name.
struct ThreadTicks {
    std::string name;
    unsigned long long ticks = 0;
};

void read_threads(pid_t pid, std::map<int, ThreadTicks>& into) {
    for (const auto& task : kt::read_task_stats(pid)) {
        if (task.fields.size() < 13) continue;
        into[task.tid] = {task.name, std::stoull(task.fields[11]) + std::stoull(task.fields[12])};
    }
}

}  // namespace

int main() {
    kt::TestHostOptions options;
    options.fps = kFps;
    options.frame_bytes = static_cast<std::size_t>(kBitsPerSecond / 8 / kFps);
    options.loss = 0.05;
    options.loss_within_budget = true;
    auto host = kt::TestHost::start(std::move(options));
    if (!host) die(host.error());

    const auto out_path = std::filesystem::temp_directory_path() / ("client-cpu-" + std::to_string(::getpid()));
    const std::string connect = "127.0.0.1:" + std::to_string((*host)->port());
    const std::string pin = (*host)->fingerprint_hex();
    const std::string seconds = std::to_string(static_cast<int>(kSeconds));
    std::vector<std::string> args = {KESTROLAN_SESSION_CLI, "--connect", connect,     "--pin", pin,
                                     "--seconds",           seconds,     "--bitrate", "50000", "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die(std::string("spawn ") + KESTROLAN_SESSION_CLI);

    std::map<int, ThreadTicks> threads;
    int status = 0;
    rusage usage{};
    for (;;) {
        read_threads(pid, threads);
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0) die("wait4");
        std::this_thread::sleep_for(200ms);
    }
    (*host)->stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the runner failed");

    nlohmann::json summary;
    {
        std::ifstream in(out_path);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == "summary") summary = j;
        }
    }
    std::filesystem::remove(out_path);
    if (summary.is_null()) die("the runner printed no summary");

    const auto cpu_s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cores = (cpu_s(usage.ru_utime) + cpu_s(usage.ru_stime)) / kSeconds;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // One entry per thread: the engine's worker and media threads share a name.
    std::vector<std::pair<std::string, double>> ranked;
    for (const auto& [tid, t] : threads) ranked.emplace_back(t.name, static_cast<double>(t.ticks) / tick / kSeconds);
    std::string split;
    for (const auto& [name, c] : ranked) {
        if (!split.empty()) split += ',';
        char part[96];
        std::snprintf(part, sizeof part, "%s:%.3f", name.c_str(), c);
        split += part;
    }
    std::printf("case=client_cpu cores=%.3f peak_rss_mb=%.1f seconds=%.0f frames=%llu evicted=%llu threads=%s\n", cores,
                static_cast<double>(usage.ru_maxrss) / 1024.0, kSeconds, summary.value("frames", 0ULL),
                summary.value("frames_evicted", 0ULL), split.c_str());
    return 0;
}
