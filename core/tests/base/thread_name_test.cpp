/*
 * Checks thread names by setting one on a fresh thread and reading it back from the system,
 * leaving the test runner's own name alone.
 */
#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace kestrolan {
namespace {

std::string name_in_thread(std::string_view wanted) {
    std::string seen;
    std::thread t([&] {
        set_current_thread_name(wanted);
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    });
    t.join();
    return seen;
}

TEST(ThreadName, LongNamesAreCutToTheKernelLimit) {
    EXPECT_EQ(name_in_thread("kestrolan-mic"), "kestrolan-mic");
    // Linux keeps 15 characters plus the closing NUL, so this 17-character name loses its last
    // two.
    EXPECT_EQ(name_in_thread("kestrolan-gamepad"), "kestrolan-gamep");
    EXPECT_EQ(name_in_thread("kestrolan-data-punch"), "kestrolan-data-");
}

}  // namespace
}  // namespace kestrolan
