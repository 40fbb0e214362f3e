#include "ui/escape_chord_relay.h"

#include <utility>

#include "ui/main_context_queue.h"

namespace kestrolan::desktop::ui {

struct EscapeChordRelay::State {
    std::function<void()> on_chord;
    std::uint64_t current = 0;  // the subscriber's id, 0 for none
    std::uint64_t last_id = 0;
    bool closed = false;
};

EscapeChordRelay::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

EscapeChordRelay::Subscription& EscapeChordRelay::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void EscapeChordRelay::Subscription::cancel() {
    auto state = state_.lock();
    state_.reset();
    if (state && id_ != 0 && state->current == id_) {
        state->current = 0;
        // Moved out first: the callback may own the last reference to
        // whatever is cancelling it.
        auto dropped = std::move(state->on_chord);
        state->on_chord = nullptr;
    }
    id_ = 0;
}

bool EscapeChordRelay::Subscription::active() const {
    auto state = state_.lock();
    return state && id_ != 0 && state->current == id_;
}

EscapeChordRelay::EscapeChordRelay() : state_(std::make_shared<State>()) {}

EscapeChordRelay::~EscapeChordRelay() {
    if (source_ != 0) g_source_remove(source_);
}

EscapeChordRelay::Subscription EscapeChordRelay::subscribe(std::function<void()> on_chord) {
    if (state_->closed) return {};
    const std::uint64_t id = ++state_->last_id;
    auto previous = std::exchange(state_->on_chord, std::move(on_chord));
    state_->current = id;
    return Subscription(state_, id);
}

void EscapeChordRelay::deliver() {
    if (state_->current == 0 || !state_->on_chord) return;
    // A copy: the subscriber may cancel itself from inside the call.
    auto on_chord = state_->on_chord;
    on_chord();
}

void EscapeChordRelay::watch(Receiver<devices::EscapeChord> chords) {
    std::weak_ptr<State> weak = state_;
    source_ = attach_to_main_context<devices::EscapeChord>(
        std::move(chords),
        [this, weak](devices::EscapeChord) {
            if (weak.lock()) deliver();
        },
        [this, weak] {
            source_ = 0;
            if (auto state = weak.lock()) {
                state->closed = true;
                state->current = 0;
                auto dropped = std::move(state->on_chord);
                state->on_chord = nullptr;
            }
        });
}

bool EscapeChordRelay::has_subscriber() const { return state_->current != 0; }

bool EscapeChordRelay::closed() const { return state_->closed; }

}  // namespace kestrolan::desktop::ui
