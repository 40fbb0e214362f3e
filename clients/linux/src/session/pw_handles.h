// Owning handles for the PipeWire objects the audio threads create. Each
// deleter is the library's own destroy call; a stream listener and a loop
// source need their owner at removal time, so they get small classes.
#pragma once

#include <pipewire/pipewire.h>

#include <memory>
#include <utility>

namespace kestrolan::desktop::session::pw {

template <auto F>
struct Deleter {
    void operator()(auto* p) const {
        if (p != nullptr) F(p);
    }
};

using MainLoopPtr = std::unique_ptr<pw_main_loop, Deleter<pw_main_loop_destroy>>;
using ContextPtr = std::unique_ptr<pw_context, Deleter<pw_context_destroy>>;
using CorePtr = std::unique_ptr<pw_core, Deleter<pw_core_disconnect>>;
using StreamPtr = std::unique_ptr<pw_stream, Deleter<pw_stream_destroy>>;
using PropertiesPtr = std::unique_ptr<pw_properties, Deleter<pw_properties_free>>;

// pw_init once per process; the playback and capture threads both ask.
void ensure_initialised();

// An I/O source added to a loop; removed from that loop when dropped.
class LoopSource {
public:
    LoopSource() = default;
    LoopSource(pw_loop* loop, spa_source* source) : loop_(loop), source_(source) {}
    LoopSource(LoopSource&& other) noexcept
        : loop_(std::exchange(other.loop_, nullptr)), source_(std::exchange(other.source_, nullptr)) {}
    LoopSource& operator=(LoopSource&& other) noexcept {
        if (this != &other) {
            reset();
            loop_ = std::exchange(other.loop_, nullptr);
            source_ = std::exchange(other.source_, nullptr);
        }
        return *this;
    }
    LoopSource(const LoopSource&) = delete;
    LoopSource& operator=(const LoopSource&) = delete;
    ~LoopSource() { reset(); }

    explicit operator bool() const { return source_ != nullptr; }
    void reset() {
        if (source_ != nullptr) pw_loop_destroy_source(loop_, source_);
        source_ = nullptr;
        loop_ = nullptr;
    }

private:
    pw_loop* loop_ = nullptr;
    spa_source* source_ = nullptr;
};

// A registered listener (stream events); removed when dropped. Lives at a
// fixed address because PipeWire links the hook into its own list.
class Listener {
public:
    Listener() { spa_zero(hook_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { remove(); }

    spa_hook* hook() {
        active_ = true;
        return &hook_;
    }
    void remove() {
        if (active_) spa_hook_remove(&hook_);
        active_ = false;
    }

private:
    spa_hook hook_;
    bool active_ = false;
};

}  // namespace kestrolan::desktop::session::pw
