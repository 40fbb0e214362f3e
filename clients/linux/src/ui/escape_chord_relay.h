// Hands the gamepad escape chord to the stream page on screen. The gamepad
// service has a single receiving end for its chord notifications, and it
// lives as long as the window while stream pages come and go; so the window
// watches that queue once and each stream page subscribes here while it is
// shown. A chord that arrives while no page is subscribed is dropped.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/queue.h"
#include "devices/gamepad.h"

namespace kestrolan::desktop::ui {

class EscapeChordRelay {
    struct State;

public:
    // Ends a subscription when destroyed or cancelled; a later subscriber
    // is never affected by an earlier one going away.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }

        void cancel();
        bool active() const;

    private:
        friend class EscapeChordRelay;
        Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    EscapeChordRelay();
    ~EscapeChordRelay();
    EscapeChordRelay(const EscapeChordRelay&) = delete;
    EscapeChordRelay& operator=(const EscapeChordRelay&) = delete;

    // The newest subscriber replaces any earlier one: only one stream page
    // is ever on screen.
    Subscription subscribe(std::function<void()> on_chord);

    // One chord: calls the current subscriber, if any.
    void deliver();

    // Watches the service's queue on the default main context and delivers
    // every chord from it. When the queue closes (the service thread ended)
    // the current subscription ends and later ones never fire. Call once.
    void watch(Receiver<devices::EscapeChord> chords);

    bool has_subscriber() const;
    // The watched queue has closed: the service thread has ended.
    bool closed() const;

private:
    std::shared_ptr<State> state_;
    guint source_ = 0;
};

}  // namespace kestrolan::desktop::ui
