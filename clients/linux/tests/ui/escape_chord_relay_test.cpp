#include "ui/escape_chord_relay.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestrolan::desktop::ui {
namespace {

TEST(EscapeChordRelay, OnlyTheCurrentSubscriberHearsChords) {
    EscapeChordRelay relay;
    int first = 0;
    int second = 0;
    relay.deliver();  // nobody listening: dropped

    auto a = relay.subscribe([&] { ++first; });
    relay.deliver();
    auto b = relay.subscribe([&] { ++second; });  // the next page replaces the first
    relay.deliver();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    // The replaced page going away later must not cut off the new one.
    a.cancel();
    relay.deliver();
    EXPECT_EQ(second, 2);
    EXPECT_TRUE(b.active());

    b.cancel();
    EXPECT_FALSE(relay.has_subscriber());
    relay.deliver();
    EXPECT_EQ(second, 2);
}

TEST(EscapeChordRelay, SubscriptionEndsWithItsOwnerAndReleasesTheCallback) {
    EscapeChordRelay relay;
    auto held = std::make_shared<int>(0);
    {
        auto s = relay.subscribe([held] { ++*held; });
        relay.deliver();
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
    int calls = 0;
    EscapeChordRelay::Subscription s;
    s = relay.subscribe([&] {
        ++calls;
        s.cancel();
    });
    relay.deliver();
    relay.deliver();
    EXPECT_EQ(calls, 1);
}

TEST(EscapeChordRelay, WatchesTheServiceQueueUntilItCloses) {
    EscapeChordRelay relay;
    auto [tx, rx] = make_unbounded<devices::EscapeChord>();
    relay.watch(std::move(rx));
    int calls = 0;
    auto s = relay.subscribe([&] { ++calls; });

    ASSERT_TRUE(tx.send(devices::EscapeChord{}));
    ASSERT_TRUE(tx.send(devices::EscapeChord{}));
    while (calls < 2) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(calls, 2);

    tx.reset();  // the service thread ended
    while (relay.has_subscriber()) g_main_context_iteration(nullptr, TRUE);
    EXPECT_FALSE(s.active());
    EXPECT_FALSE(relay.subscribe([&] { ++calls; }).active());
}

}  // namespace
}  // namespace kestrolan::desktop::ui
