/*
 * Checks how a NativeClient's timed reads end when it is built straight from queue ends, with each
 * test playing the worker by hand. A test sends on a sender kept in the harness, or drops it, and
 * then reads through the client. The read must give the item, NoFrame or Closed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "client/native_client.h"

namespace kestrolan {
namespace {

using namespace std::chrono_literals;

struct Harness {
    Sender<Rumble> rumble_tx;
    Sender<HidOutput> hidout_tx;
    std::shared_ptr<NativeClient> client;
};

// The opposite halves of the other seven queues are destroyed on return, so only rumble and hidout
// keep a live peer. A test that needs another queue open must store its half in Harness too.
Harness make_harness() {
    auto frame = make_bounded<Frame>(16);
    auto audio = make_bounded<AudioPacket>(64);
    auto rumble = make_bounded<Rumble>(16);
    auto hidout = make_bounded<HidOutput>(32);
    auto hdr = make_bounded<HdrMeta>(8);
    auto input = make_unbounded<InputEvent>();
    auto mic = make_unbounded<MicPacket>();
    auto rich = make_unbounded<RichInput>();
    auto ctrl = make_unbounded<CtrlRequest>();
    NativeClient::Ends ends{std::move(frame.receiver), std::move(audio.receiver), std::move(rumble.receiver),
                            std::move(hidout.receiver), std::move(hdr.receiver),  std::move(input.sender),
                            std::move(mic.sender),      std::move(rich.sender),   std::move(ctrl.sender)};
    return {std::move(rumble.sender), std::move(hidout.sender),
            NativeClient::from_ends(std::move(ends), Mode{1280, 720, 60})};
}

TEST(NativeClientEnds, ZeroTimeoutReturnsQueuedItemOrNoFrameAtOnce) {
    auto h = make_harness();
    auto empty = h.client->next_rumble(0ns);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), KestrolanError::Kind::NoFrame);

    ASSERT_TRUE(h.rumble_tx.try_send(Rumble{0, 10, 20}));
    auto got = h.client->next_rumble(0ns);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Rumble{0, 10, 20}));
    EXPECT_EQ(h.client->mode(), (Mode{1280, 720, 60}));
}

TEST(NativeClientEnds, DrainsQueuedItemsBeforeReportingClosed) {
    auto h = make_harness();
    ASSERT_TRUE(h.hidout_tx.try_send(LedOutput{0, 1, 2, 3}));
    // Dropped while an item is still queued: the close must not discard it.
    h.hidout_tx.reset();
    auto first = h.client->next_hidout(10ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<LedOutput>(*first), (LedOutput{0, 1, 2, 3}));
    auto after = h.client->next_hidout(10ms);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), KestrolanError::Kind::Closed);
}

TEST(NativeClientEnds, HugeTimeoutStillWakesOnClose) {
    auto h = make_harness();
    h.rumble_tx.reset();
    // Added to a current clock reading, this would overflow a 64-bit nanosecond count, and a
    // deadline wrapped into the past could give NoFrame instead.
    auto got = h.client->next_rumble(std::chrono::nanoseconds::max());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), KestrolanError::Kind::Closed);
}

}  // namespace
}  // namespace kestrolan
