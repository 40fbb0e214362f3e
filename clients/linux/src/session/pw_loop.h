// What the playback and capture threads share: a PipeWire main loop with one
// audio stream, stopped by a Terminate message on the loop's own channel,
// and the catch-all guard around the stream callbacks.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/queue.h"

namespace kestrolan::desktop {

// A device failure: `message` is the outermost context ("pw connect (is
// PipeWire running in this session?)"), `cause` what the library said, if
// anything. Logs show `message` alone.
struct DeviceError {
    std::string message;
    std::string cause;

    // "message: cause", or the message alone.
    std::string chain() const { return cause.empty() ? message : message + ": " + cause; }
};

// Makes the PipeWire loop it is sent to quit.
struct Terminate {};

using TerminateChannel = Channel<Terminate>;
inline TerminateChannel make_terminate_channel() { return make_unbounded<Terminate>(); }

// The work of one stream's process callback. `buffer` is the dequeued
// buffer's SPA buffer (possibly null) and `requested_frames` how much a
// playback stream asks for this cycle (0: no suggestion); the caller queues
// the buffer back afterwards whatever happens, so process may throw on a
// malformed buffer.
class StreamHandler {
public:
    virtual void process(spa_buffer* buffer, std::uint64_t requested_frames) = 0;

protected:
    ~StreamHandler() = default;
};

struct StreamProperty {
    const char* key;
    const char* value;
};

// Everything that differs between the playback and capture loops: the
// stream, and the texts of their log lines and errors.
struct StreamLoopSpec {
    std::string_view log_target;
    const char* stream_name;
    std::span<const StreamProperty> properties;
    spa_direction direction;

    const char* main_loop_failed;
    const char* context_failed;
    const char* connect_failed;
    const char* stream_failed;
    const char* serialize_failed;
    const char* pod_failed;
    const char* stream_connect_failed;

    const char* state_changed;  // DEBUG, fields old and new
    const char* panicked;       // ERROR, when process threw
    const char* exited;         // DEBUG, after the loop quit

    // Ask PipeWire's realtime module to raise the loop's thread, which runs
    // the stream callbacks, to real-time priority; a refusal leaves it as it was.
    bool realtime = false;
};

// Sets up the loop and the stream (F32LE, 48 kHz, 2 channels, unpositioned;
// AUTOCONNECT | MAP_BUFFERS, callbacks on the loop thread), runs it until a
// Terminate arrives and tears everything down in reverse order. Errors carry
// the failed step's message from `spec`.
std::expected<void, DeviceError> run_stream_loop(const StreamLoopSpec& spec, Receiver<Terminate> terminate,
                                                 StreamHandler& handler);

// A stream state in its debug form: "Unconnected", "Connecting", "Paused",
// "Streaming", or "Error(text)".
std::string stream_state_debug(pw_stream_state state, const char* error);

// The format parameter both streams offer, as a serialised EnumFormat pod.
// Returns the pod's bytes, or the failing step's message.
std::expected<std::span<const std::uint8_t>, DeviceError> build_format_pod(std::span<std::uint8_t> storage,
                                                                           const char* serialize_failed,
                                                                           const char* pod_failed);

void log_guard_failure(std::string_view target, std::string_view message) noexcept;

// Runs body; anything it throws is caught and logged as one ERROR line
// `message` on `target`, so that nothing unwinds into PipeWire's C code.
template <class F>
void run_guarded(std::string_view target, std::string_view message, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        log_guard_failure(target, message);
    }
}

}  // namespace kestrolan::desktop
