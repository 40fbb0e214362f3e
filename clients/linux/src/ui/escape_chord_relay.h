// Hands the gamepad escape chord to the stream page whose session has the
// pad. The program's one gamepad service has a single receiving end for its
// chord notifications, and it lives as long as the program while windows
// and their stream pages come and go; so the program watches that queue
// once and each stream page subscribes here, for its own session, while it
// is shown. A chord goes only to the page of the session the pad was
// forwarded to when it fired; with no such page it is dropped.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/queue.h"
#include "devices/gamepad.h"
#include "engine/native_client.h"

namespace kestrolan::desktop::ui {

class EscapeChordRelay {
    struct State;

public:
    // Ends a subscription when destroyed or cancelled; no other subscriber
    // is ever affected by one going away.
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

    // Calls `on_chord` for every chord fired while the pad goes to
    // `session`'s engine. A later subscriber for the same engine replaces
    // the earlier one.
    Subscription subscribe(std::weak_ptr<engine::NativeClient> session, std::function<void()> on_chord);

    // One chord: calls the subscriber of the chord's session, if any.
    void deliver(const devices::EscapeChord& chord);

    // Watches the service's queue on the default main context and delivers
    // every chord from it. When the queue closes (the service thread ended)
    // every subscription ends and later ones never fire. Call once.
    void watch(Receiver<devices::EscapeChord> chords);

    bool has_subscriber() const;
    // The watched queue has closed: the service thread has ended.
    bool closed() const;

private:
    std::shared_ptr<State> state_;
    guint source_ = 0;
};

}  // namespace kestrolan::desktop::ui
