/*
 * Checks the relay that passes a gamepad's escape chord to the page subscribed for the chord's
 * session. Chords come in either directly through deliver or from a queue handed to watch, which
 * needs the default main context to be iterated. Each subscribe returns a handle that owns the
 * registration, so cancelling or destroying it ends delivery. A session has one subscriber at a
 * time, and closing the queue ends the subscriptions.
 */
#include "ui/escape_chord_relay.h"

#include <gtest/gtest.h>

#include <memory>

#include "devices/virtual_gamepad.h"

namespace kestrolan::desktop::ui {
namespace {

using testing::EngineEnd;

// Wraps the session in a chord the way the relay receives it; the relay picks the subscriber by
// this session.
devices::EscapeChord chord_for(const std::shared_ptr<engine::NativeClient>& session) { return {session}; }

// Two windows, each with a stream page for its own session: a chord reaches
// only the page of the session that has the pad.
TEST(EscapeChordRelay, AChordReachesOnlyThePageOfTheSessionWithThePad) {
    EscapeChordRelay relay;
    auto first = EngineEnd::make();
    auto second = EngineEnd::make();
    int first_calls = 0;
    int second_calls = 0;
    relay.deliver(chord_for(first.client));  // nobody listening: dropped

    auto a = relay.subscribe(first.client, [&] { ++first_calls; });
    auto b = relay.subscribe(second.client, [&] { ++second_calls; });
    // The second session goes first, so a relay that simply called its earliest subscriber would
    // fail here.
    relay.deliver(chord_for(second.client));
    EXPECT_EQ(first_calls, 0);
    EXPECT_EQ(second_calls, 1);
    relay.deliver(chord_for(first.client));
    EXPECT_EQ(first_calls, 1);
    EXPECT_EQ(second_calls, 1);

    // A chord that names no session, or one no page shows, goes nowhere.
    auto third = EngineEnd::make();
    relay.deliver(devices::EscapeChord{});
    relay.deliver(chord_for(third.client));
    // The sum is still the one call each from above, so neither stray chord reached a page.
    EXPECT_EQ(first_calls + second_calls, 2);

    // One page going away never cuts off the other.
    a.cancel();
    relay.deliver(chord_for(first.client));
    relay.deliver(chord_for(second.client));
    EXPECT_EQ(first_calls, 1);
    EXPECT_EQ(second_calls, 2);
    EXPECT_TRUE(b.active());

    b.cancel();
    EXPECT_FALSE(relay.has_subscriber());
}

TEST(EscapeChordRelay, ALaterPageForTheSameSessionReplacesTheEarlier) {
    EscapeChordRelay relay;
    auto session = EngineEnd::make();
    int first = 0;
    int second = 0;
    auto a = relay.subscribe(session.client, [&] { ++first; });
    auto b = relay.subscribe(session.client, [&] { ++second; });
    relay.deliver(chord_for(session.client));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(a.active());
    // Cancelling a handle that has been replaced must not remove its successor, which is
    // registered for the same session. The next chord therefore still raises second from 1 to 2.
    a.cancel();
    relay.deliver(chord_for(session.client));
    EXPECT_EQ(second, 2);
}

TEST(EscapeChordRelay, SubscriptionEndsWithItsOwnerAndReleasesTheCallback) {
    EscapeChordRelay relay;
    auto session = EngineEnd::make();
    // The shared count stands in for whatever a callback captures: it is 2 while the subscription
    // lives and must fall back to 1 after it.
    auto held = std::make_shared<int>(0);
    {
        auto s = relay.subscribe(session.client, [held] { ++*held; });
        relay.deliver(chord_for(session.client));
        // Moving hands over the registration and leaves s inactive, so leaving the block ends the
        // subscription once, through moved.
        auto moved = std::move(s);
        EXPECT_TRUE(moved.active());
        EXPECT_FALSE(s.active());
    }
    EXPECT_FALSE(relay.has_subscriber());
    EXPECT_EQ(*held, 1);
    EXPECT_EQ(held.use_count(), 1);  // the callback's share went with the subscription
}

TEST(EscapeChordRelay, SubscriberMayCancelItselfWhileCalled) {
    EscapeChordRelay relay;
    auto session = EngineEnd::make();
    int calls = 0;
    // Declared before subscribing so that the callback can refer to it. The cancel happens while
    // the callback is running, so its captures must stay alive until it returns.
    EscapeChordRelay::Subscription s;
    s = relay.subscribe(session.client, [&] {
        ++calls;
        s.cancel();
    });
    relay.deliver(chord_for(session.client));
    relay.deliver(chord_for(session.client));
    EXPECT_EQ(calls, 1);
}

TEST(EscapeChordRelay, WatchesTheServiceQueueUntilItCloses) {
    EscapeChordRelay relay;
    auto session = EngineEnd::make();
    auto [tx, rx] = make_unbounded<devices::EscapeChord>();
    relay.watch(std::move(rx));
    int calls = 0;
    auto s = relay.subscribe(session.client, [&] { ++calls; });

    // Both chords are queued before the loop runs, and each must be delivered on its own, not
    // merged into one call.
    ASSERT_TRUE(tx.send(chord_for(session.client)));
    ASSERT_TRUE(tx.send(chord_for(session.client)));
    while (calls < 2) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(calls, 2);

    tx.reset();  // the service thread ended
    while (relay.has_subscriber()) g_main_context_iteration(nullptr, TRUE);
    // Once the queue has closed, the old handle is inactive and a new subscription is refused from
    // the start, so a page cannot wait for chords that will not come.
    EXPECT_FALSE(s.active());
    EXPECT_FALSE(relay.subscribe(session.client, [&] { ++calls; }).active());
}

}  // namespace
}  // namespace kestrolan::desktop::ui
