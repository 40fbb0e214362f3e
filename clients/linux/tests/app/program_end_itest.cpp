// The end of main while a background thread of ours is still at work, in a
// child program: it exits with the status it would have had, by the signal
// it would have died of, and never runs the exit-time destructors under a
// thread that still works.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/wait_until.h"

namespace kestrolan::desktop {
namespace {

namespace fs = std::filesystem;
namespace kt = kestrolan::testing;

struct EndCase {
    const char* name;
    const char* thread;  // "stops" when asked, or "ignores" the request
    bool interrupted;    // main ends as after Ctrl+C
    int status;          // what main ends with
    // What the child's output shows.
    bool thread_stopped;
    bool destructors_ran;
    bool left_without_cleanup;

    friend void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }
};

std::string describe_status(int status) {
    if (WIFEXITED(status)) return std::format("exited with {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::format("killed by signal {}", WTERMSIG(status));
    return std::format("wait status {:#x}", status);
}

class ProgramEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEnd, EndsWithItsStatusAndNeverUnderAWorkingThread) {
    const EndCase& c = GetParam();
    std::string dir_pattern = (fs::temp_directory_path() / "kestrolan-end-XXXXXX").string();
    const fs::path dir = mkdtemp(dir_pattern.data());
    const fs::path out = dir / "child.out";
    std::vector<std::string> argv{PROGRAM_END_CHILD, c.thread, std::to_string(c.status)};
    if (c.interrupted) argv.emplace_back("sigint");
    ::setenv("NO_COLOR", "1", 1);

    auto child = kt::ChildProcess::start(argv, out.string());
    ASSERT_TRUE(child) << child.error();
    const auto status = child->wait_for(kt::kHangGuard);
    std::ifstream file(out);
    const std::string output(std::istreambuf_iterator<char>(file), {});
    ASSERT_TRUE(status) << "the program did not end:\n" << output;

    if (c.interrupted) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << describe_status(*status) << "\n" << output;
    } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << describe_status(*status) << "\n"
                                                                            << output;
    }
    auto shows = [&](std::string_view text) { return output.find(text) != std::string::npos; };
    EXPECT_FALSE(shows("a thread ran under the exit-time destructors")) << output;
    EXPECT_TRUE(shows("main ending")) << output;
    EXPECT_EQ(shows("busy thread stopped"), c.thread_stopped) << output;
    EXPECT_EQ(shows("exit-time destructors ran"), c.destructors_ran) << output;
    // Flushed before the process went: nothing it logged is lost.
    EXPECT_EQ(shows("background work still running at exit — leaving without cleanup waited_s=5"),
              c.left_without_cleanup)
        << output;
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramEnd,
                         ::testing::Values(
                             // The usual end: the thread is stopped and joined, then the process
                             // tears down as any program does.
                             EndCase{"ThreadStopsStatusZero", "stops", false, 0, true, true, false},
                             EndCase{"ThreadStopsStatusOne", "stops", false, 1, true, true, false},
                             EndCase{"ThreadStopsInterrupted", "stops", true, 0, true, false, false},
                             // A thread still at work past the wait: the process ends without
                             // the destructors that would run under it, with the same status.
                             EndCase{"ThreadWorksOnStatusOne", "ignores", false, 1, false, false, true},
                             EndCase{"ThreadWorksOnStatusZero", "ignores", false, 0, false, false, true},
                             EndCase{"ThreadWorksOnInterrupted", "ignores", true, 0, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrolan::desktop
