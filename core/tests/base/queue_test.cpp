/*
 * Pins the contract of the sender and receiver pair that make_bounded and make_unbounded return:
 * what happens when the queue is full, when either side goes away, when a wait times out and when
 * its descriptor is polled. The queue closes once its last sender is gone, but items still queued
 * are delivered first. The threaded tests therefore drop the main thread's own sender, since the
 * receiving loop ends on the close.
 */
#include "base/queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/thread_state.h"
#include "testing/wait_until.h"

namespace kestrolan {
namespace {

namespace kt = kestrolan::testing;
using namespace std::chrono_literals;

// A zero timeout makes this a look at the present state: it neither waits nor reads from the
// descriptor.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(BoundedQueue, DropsTheNewItemWhenFull) {
    auto [tx, rx] = make_bounded<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    const auto third = tx.try_send(3);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), SendError::Full);
    EXPECT_EQ(rx.try_recv(), 1);
    // Receiving 1 freed a slot, so 4 fits. The refused 3 must not turn up between 2 and 4.
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
}

TEST(Queue, ClosesOnlyAfterEverySenderIsGoneAndItemsAreDrained) {
    auto [tx, rx] = make_unbounded<std::string>();
    auto second = tx;  // copies count as senders
    ASSERT_TRUE(tx.send("a"));
    tx.reset();
    EXPECT_FALSE(rx.is_closed());
    ASSERT_TRUE(second.send("b"));
    // Assigning an empty sender drops the last real one, which closes the queue with "a" and "b"
    // still in it.
    second = Sender<std::string>();
    EXPECT_FALSE(rx.is_closed()) << "queued items come before the close";
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv_timeout(kt::kHangGuard), "b");
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Closed));
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
    EXPECT_TRUE(rx.is_closed());
}

TEST(Queue, MovedFromSenderDoesNotKeepTheQueueOpen) {
    auto [tx, rx] = make_unbounded<int>();
    Sender<int> moved = std::move(tx);
    moved.reset();
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
}

TEST(Queue, SendersSeeAGoneReceiverAndItemsAreReleased) {
    auto [tx, rx] = make_bounded<std::shared_ptr<int>>(4);
    auto item = std::make_shared<int>(7);
    ASSERT_TRUE(tx.try_send(item));
    rx.reset();
    EXPECT_EQ(item.use_count(), 1) << "queued items are dropped with the receiver";
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(item), std::unexpected(SendError::Closed));
}

TEST(Queue, DeadlineWaitTimesOutWithoutItems) {
    auto [tx, rx] = make_bounded<int>(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(20ms), std::unexpected(RecvError::Timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // A deadline already in the past must time out at once.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s), std::unexpected(RecvError::Timeout));
}

TEST(Queue, BlockedReceiverWakesForAnItemAndForTheClose) {
    auto [tx, rx] = make_unbounded<int>();
    // Taken here because this thread does the receiving; inside the lambda it would be the
    // producer's id.
    const pid_t receiver = kt::current_thread_id();
    // Each step waits until the receiver sleeps in its wait, so that the
    // item and the close wake it rather than greet it on arrival.
    std::thread producer([tx = std::move(tx), receiver]() mutable {
        EXPECT_TRUE(kt::wait_until_asleep(receiver));
        (void)tx.send(42);
        EXPECT_TRUE(kt::wait_until_asleep(receiver));
        tx.reset();
    });
    EXPECT_EQ(rx.recv_timeout(kt::kHangGuard), 42);
    EXPECT_EQ(rx.recv_timeout(kt::kHangGuard), std::unexpected(RecvError::Closed));
    producer.join();
}

TEST(Queue, NotifyFdIsReadableForItemsAndClose) {
    auto [tx, rx] = make_unbounded<int>();
    const int fd = rx.notify_fd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    ASSERT_TRUE(tx.send(1));
    EXPECT_TRUE(readable(fd));
    // Clearing resets the descriptor but leaves the item queued, so a watcher must still drain the
    // queue after it.
    rx.clear_notification();
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(rx.try_recv(), 1);
    tx.reset();
    EXPECT_TRUE(readable(fd)) << "the close wakes the watcher too";
}

TEST(Queue, ManyProducersLoseNothingOnAnUnboundedQueue) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    auto [tx, rx] = make_unbounded<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each producer holds its own copy of the sender, so the queue stays open until the last
        // one has finished.
        producers.emplace_back([tx, p] {
            // The value encodes its origin: 12345 / 5000 is 2, so it came from producer 2 as its
            // item 2345.
            for (int i = 0; i < kEach; ++i) (void)tx.send(p * kEach + i);
        });
    }
    tx.reset();
    std::vector<int> last(kProducers, -1);
    int received = 0;
    // A timeout ends this loop just as the close does; the final count shows whether items were
    // missing.
    while (auto item = rx.recv_timeout(kt::kHangGuard)) {
        const int producer = *item / kEach;
        EXPECT_GT(*item, last[producer]) << "per-producer order is kept";
        last[producer] = *item;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kProducers * kEach);
}

TEST(Queue, DroppingBoundedQueueUnderContentionNeverExceedsCapacity) {
    auto [tx, rx] = make_bounded<int>(16);
    std::atomic<int> sent{0}, full{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        // `tx` is copied although the rest is captured by reference, because the main thread
        // resets its own sender below.
        producers.emplace_back([&, tx] {
            for (int i = 0; i < 2000; ++i) {
                if (tx.try_send(i)) {
                    ++sent;
                } else {
                    ++full;
                }
            }
        });
    }
    tx.reset();
    int received = 0;
    while (rx.recv_timeout(kt::kHangGuard)) {
        EXPECT_LE(rx.size(), 16u);
        ++received;
    }
    for (auto& t : producers) t.join();
    // Compared after the joins, when the counters can no longer change. Each of the 3 * 2000
    // attempts counts as sent or full, and a full one must never be received.
    EXPECT_EQ(received, sent.load());
    EXPECT_EQ(sent + full, 6000);
}

}  // namespace
}  // namespace kestrolan
