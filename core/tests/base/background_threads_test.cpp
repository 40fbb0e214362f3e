#include "base/background_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stop_token>
#include <thread>

#include "testing/thread_state.h"
#include "testing/wait_until.h"

namespace kestrolan {
namespace {

namespace kt = kestrolan::testing;
using namespace std::chrono_literals;

constexpr std::string_view kName = "kestrolan-bgtst";

// Waits for its stop, then says it saw it.
BackgroundThread::Body until_stopped(std::shared_ptr<std::atomic<int>> stopped) {
    return [stopped](std::stop_token token) {
        if (sleep_unless_stopped(token, kt::kHangGuard)) ++*stopped;
    };
}

// Waits for its stop like until_stopped; `on_stop` runs on whichever thread
// asks for the stop. `armed` counts down once the callback is in place, so
// that a test can be sure the asking thread is the one to run it.
BackgroundThread::Body runs_on_stop(std::function<void()> on_stop, std::shared_ptr<std::atomic<int>> stopped,
                                    std::shared_ptr<std::latch> armed) {
    return [on_stop = std::move(on_stop), stopped, armed](std::stop_token token) {
        const std::stop_callback callback(token, on_stop);
        armed->count_down();
        if (sleep_unless_stopped(token, kt::kHangGuard)) ++*stopped;
    };
}

// The program's end asks every released thread to stop and has joined them
// all by the time it returns; a thread that one of them releases on its way
// out (a session handing over the worker it gave up on) is stopped too.
TEST(BackgroundThreads, TheEndStopsAndJoinsEveryReleasedThread) {
    auto stopped = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(start_background_thread(kName, until_stopped(stopped)));
    ASSERT_TRUE(start_background_thread(kName, [stopped](std::stop_token token) {
        if (!sleep_unless_stopped(token, kt::kHangGuard)) return;
        ++*stopped;
        ASSERT_TRUE(start_background_thread(kName, until_stopped(stopped)));
    }));
    ASSERT_TRUE(kt::wait_until([&] { return kt::threads_named(kName).size() == 4; }));

    EXPECT_TRUE(stop_background_threads(kt::hang_deadline()));
    EXPECT_TRUE(kt::threads_named(kName).empty()) << "a thread still ran after the end returned";
    EXPECT_EQ(stopped->load(), 5);
}

// A stop callback runs on the thread that asks for the stop, which for a
// released thread is the end's own. One that hands a thread to the end (a
// session giving up the worker it waited on) must find the end free to take
// it, and that thread is stopped too, whether the end asks as it begins or
// as it adopts a thread released while it waits.
TEST(BackgroundThreads, AStopCallbackMayReleaseAThreadToTheEnd) {
    auto stopped = std::make_shared<std::atomic<int>>(0);
    auto release_one = [stopped] { EXPECT_TRUE(start_background_thread(kName, until_stopped(stopped))); };

    auto armed = std::make_shared<std::latch>(1);
    ASSERT_TRUE(start_background_thread(kName, runs_on_stop(release_one, stopped, armed)));
    armed->wait();
    ASSERT_TRUE(start_background_thread(kName, [stopped, release_one](std::stop_token token) {
        if (!sleep_unless_stopped(token, kt::kHangGuard)) return;
        ++*stopped;
        auto armed = std::make_shared<std::latch>(1);
        auto handed_over = BackgroundThread::start(kName, runs_on_stop(release_one, stopped, armed));
        ASSERT_TRUE(handed_over);
        armed->wait();
        std::move(*handed_over).release_to_program_end();
    }));

    auto ending = std::async(std::launch::async, [] { return stop_background_threads(kt::hang_deadline()); });
    if (ending.wait_for(kt::kHangGuard) != std::future_status::ready) {
        // Stuck under its own lock, the end would also hold up the future's
        // destructor and every later release in this process: end the run.
        ADD_FAILURE() << "the end deadlocked on a stop callback that released a thread";
        std::abort();
    }
    EXPECT_TRUE(ending.get());
    EXPECT_TRUE(kt::threads_named(kName).empty()) << "a thread still ran after the end returned";
    EXPECT_EQ(stopped->load(), 5);
}

// A thread that ignores its stop is left running at the deadline: the
// caller learns it and must not tear the process down under it.
TEST(BackgroundThreads, AThreadThatWillNotStopIsReportedAtTheDeadline) {
    auto release = std::make_shared<std::latch>(1);
    ASSERT_TRUE(start_background_thread(kName, [release](std::stop_token) { release->wait(); }));
    EXPECT_FALSE(stop_background_threads(std::chrono::steady_clock::now() + 50ms));
    EXPECT_EQ(kt::threads_named(kName).size(), 1u);

    release->count_down();
    EXPECT_TRUE(stop_background_threads(kt::hang_deadline()));
    EXPECT_TRUE(kt::threads_named(kName).empty());
}

// An owned thread is the owner's to end: the program's end does not wait
// for it, and its handle asks it to stop and joins it.
TEST(BackgroundThreads, AnOwnedThreadEndsWithItsHandle) {
    auto stopped = std::make_shared<std::atomic<int>>(0);
    auto owned = BackgroundThread::start(kName, until_stopped(stopped));
    ASSERT_TRUE(owned);
    // Threads that earlier tests released may still be ending, an engine
    // worker deaf to its token among them: the end waits for those, and
    // then has nothing left to report though the owned thread runs on.
    EXPECT_TRUE(stop_background_threads(kt::hang_deadline()));
    EXPECT_EQ(stopped->load(), 0);

    *owned = BackgroundThread{};
    EXPECT_EQ(stopped->load(), 1);
    EXPECT_TRUE(kt::threads_named(kName).empty());
}

TEST(BackgroundThreads, SleepEndsEarlyOnlyWhenStopped) {
    std::stop_source source;
    EXPECT_FALSE(sleep_unless_stopped(source.get_token(), 1ms));
    EXPECT_FALSE(sleep_unless_stopped(std::stop_token{}, 1ms)) << "a token that can never stop just sleeps";

    std::promise<pid_t> sleeper_id;
    auto sleeping = std::async(std::launch::async, [&] {
        sleeper_id.set_value(kt::current_thread_id());
        return sleep_unless_stopped(source.get_token(), 24h);
    });
    // Asked while it sleeps, not before.
    ASSERT_TRUE(kt::wait_until_asleep(sleeper_id.get_future().get()));
    source.request_stop();
    ASSERT_EQ(sleeping.wait_for(kt::kHangGuard), std::future_status::ready) << "the stop did not wake it";
    EXPECT_TRUE(sleeping.get());
    EXPECT_TRUE(sleep_unless_stopped(source.get_token(), 24h)) << "already stopped: no sleep at all";
}

}  // namespace
}  // namespace kestrolan
