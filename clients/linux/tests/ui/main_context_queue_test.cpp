/*
 * Checks the bridge that delivers items from a queue to callbacks on a GLib main context. One test
 * sends from a second thread and runs a loop until the queue closes; the other destroys the source
 * and looks at the sender's side. Both use a context of their own, which keeps sources of the
 * default context out of the way.
 */
#include "ui/main_context_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testing/wait_until.h"

namespace kestrolan::desktop::ui {
namespace {

// Items sent from another thread arrive in order on the main context, then
// the close ends the source and the loop.
TEST(MainContextQueue, DeliversItemsThenTheCloseOnTheLoopThread) {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    auto [tx, rx] = make_unbounded<int>();
    std::vector<int> got;
    bool closed = false;
    const auto loop_thread = std::this_thread::get_id();
    // The callbacks refer to locals of the test, which is fine because the loop runs and ends
    // inside it.
    attach_to_main_context<int>(
        std::move(rx),
        [&](int v) {
            EXPECT_EQ(std::this_thread::get_id(), loop_thread);
            got.push_back(v);
        },
        [&] {
            closed = true;
            g_main_loop_quit(loop);
        },
        context);
    // The sender moves into the thread, so the reset there closes the queue after the last item.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) (void)tx.send(i);
        tx.reset();
    });
    // The close ends the loop; this only ends a hung run.
    GSource* guard =
        g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kestrolan::testing::kHangGuard).count()));
    g_source_set_callback(
        guard,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(guard, context);
    g_main_loop_run(loop);
    // Destroying detaches the source from the context, and the unref gives up the reference from
    // its creation. If the guard has already fired, the destroy does nothing.
    g_source_destroy(guard);
    g_source_unref(guard);
    // Joined before the ASSERT, whose early return would otherwise destroy a joinable thread and
    // terminate the program.
    producer.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    EXPECT_TRUE(closed);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

TEST(MainContextQueue, RemovingTheSourceReleasesTheReceiver) {
    GMainContext* context = g_main_context_new();
    auto [tx, rx] = make_bounded<int>(1);
    const guint id = attach_to_main_context<int>(std::move(rx), [](int) {}, {}, context);
    EXPECT_FALSE(tx.is_closed());
    // The source is looked up in this context because g_source_remove searches only the default
    // one.
    g_source_destroy(g_main_context_find_source_by_id(context, id));
    EXPECT_TRUE(tx.is_closed());
    g_main_context_unref(context);
}

}  // namespace
}  // namespace kestrolan::desktop::ui
