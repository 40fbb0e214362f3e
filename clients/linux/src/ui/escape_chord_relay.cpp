/*
 * Routes each gamepad chord from the watched queue to the callback subscribed for that chord's
 * session. The subscriber list sits in a State that the relay owns and each Subscription only
 * points to weakly, so a subscription may outlive the relay. Subscribing adds an entry under a
 * fresh id, cancelling removes it by that id, and the closing of the queue empties the list and
 * refuses later entries. No lock guards the list, so all calls belong on the thread that runs the
 * main context.
 */
#include "ui/escape_chord_relay.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ui/main_context_queue.h"

namespace kestrolan::desktop::ui {

struct EscapeChordRelay::State {
    struct Subscriber {
        std::uint64_t id = 0;
        std::weak_ptr<engine::NativeClient> session;
        std::function<void()> on_chord;
    };
    std::vector<Subscriber> subscribers;
    std::uint64_t last_id = 0;
    bool closed = false;

    auto find(std::uint64_t id) { return std::ranges::find(subscribers, id, &Subscriber::id); }

    // Callbacks are moved out before the entries go: a callback may own the
    // last reference to whatever is cancelling it.
    std::vector<std::function<void()>> remove_if(auto&& pred) {
        std::vector<std::function<void()>> dropped;
        for (auto& s : subscribers) {
            if (pred(s)) dropped.push_back(std::move(s.on_chord));
        }
        // The predicate runs a second time here, after the callbacks were moved out, so it must
        // judge by id or session and not by on_chord.
        std::erase_if(subscribers, [&](const Subscriber& s) { return pred(s); });
        return dropped;
    }
};

EscapeChordRelay::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

EscapeChordRelay::Subscription& EscapeChordRelay::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The old entry has to go first: once id_ is overwritten, nothing could remove it.
        cancel();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void EscapeChordRelay::Subscription::cancel() {
    auto state = state_.lock();
    // The handle is emptied before the entry goes, because destroying the dropped callback may
    // cancel or destroy this very Subscription. From here on only the locals are used.
    state_.reset();
    const std::uint64_t id = std::exchange(id_, 0);
    if (state && id != 0) {
        auto dropped = state->remove_if([id](const State::Subscriber& s) { return s.id == id; });
    }
}

bool EscapeChordRelay::Subscription::active() const {
    auto state = state_.lock();
    return state && id_ != 0 && state->find(id_) != state->subscribers.end();
}

EscapeChordRelay::EscapeChordRelay() : state_(std::make_shared<State>()) {}

EscapeChordRelay::~EscapeChordRelay() {
    if (source_ != 0) g_source_remove(source_);
}

EscapeChordRelay::Subscription EscapeChordRelay::subscribe(std::weak_ptr<engine::NativeClient> session,
                                                           std::function<void()> on_chord) {
    if (state_->closed) return {};
    // Kept until return, so the old callback is destroyed after the new entry is in place. The
    // replaced Subscription still holds its own id, say 1, while the new entry has 2, so
    // cancelling the old one removes nothing.
    auto replaced =
        state_->remove_if([&](const State::Subscriber& s) { return devices::same_engine(s.session, session); });
    const std::uint64_t id = ++state_->last_id;
    state_->subscribers.push_back({id, std::move(session), std::move(on_chord)});
    return Subscription(state_, id);
}

void EscapeChordRelay::deliver(const devices::EscapeChord& chord) {
    const auto it = std::ranges::find_if(state_->subscribers, [&](const State::Subscriber& s) {
        return devices::same_engine(s.session, chord.session);
    });
    if (it == state_->subscribers.end() || !it->on_chord) return;
    // A copy: the subscriber may cancel itself from inside the call.
    auto on_chord = it->on_chord;
    on_chord();
}

void EscapeChordRelay::watch(Receiver<devices::EscapeChord> chords) {
    std::weak_ptr<State> weak = state_;
    source_ = attach_to_main_context<devices::EscapeChord>(
        std::move(chords),
        [this, weak](devices::EscapeChord chord) {
            // A callback may destroy the relay while the queue is still being drained; the failed
            // lock then skips the remaining chords.
            if (weak.lock()) deliver(chord);
        },
        [this, weak] {
            source_ = 0;
            if (auto state = weak.lock()) {
                state->closed = true;
                auto dropped = state->remove_if([](const State::Subscriber&) { return true; });
            }
        });
}

bool EscapeChordRelay::has_subscriber() const { return !state_->subscribers.empty(); }

bool EscapeChordRelay::closed() const { return state_->closed; }

}  // namespace kestrolan::desktop::ui
