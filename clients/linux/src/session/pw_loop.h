// What the playback and capture threads share: a PipeWire main loop with one
// audio stream, stopped by a Terminate message on the loop's own channel,
// and the catch-all guard around the stream callbacks.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/queue.h"

namespace kestrolan::desktop::session {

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
// stream, and the words that tell their log lines and errors apart (see
// StreamLoopTexts for where each goes; an empty word is left out).
struct StreamLoopSpec {
    std::string_view log_target;
    const char* stream_name;
    std::span<const StreamProperty> properties;
    spa_direction direction;

    // Each shown with the capture loop's word in one of its texts.
    std::string_view error_word;     // every set-up error: "pw mic Context"
    std::string_view stream_word;    // "pipewire mic capture stream state"
    std::string_view callback_word;  // "panic in pipewire mic callback"

    // Ask PipeWire's realtime module to raise the loop's thread, which runs
    // the stream callbacks, to real-time priority; a refusal leaves it as it was.
    bool realtime = false;
};

// One loop's error messages and log lines, made once before the loop runs so
// that the callbacks have them ready. The examples are the playback loop's,
// whose error word is empty.
struct StreamLoopTexts {
    std::string main_loop_failed;       // "pw MainLoop"
    std::string context_failed;         // "pw Context"
    std::string connect_failed;         // "pw connect (is PipeWire running in this session?)"
    std::string stream_failed;          // "pw Stream"
    std::string serialize_failed;       // "serialize format pod"
    std::string pod_failed;             // "pod from bytes"
    std::string stream_connect_failed;  // "pw stream connect"

    std::string state_changed;  // DEBUG, fields old and new: "pipewire playback stream state"
    std::string panicked;       // ERROR, when process threw: "panic in pipewire playback callback"
    std::string exited;         // DEBUG, after the loop quit: "pipewire playback loop exited"
};
StreamLoopTexts stream_loop_texts(const StreamLoopSpec& spec);

// Sets up the loop and the stream (F32LE, 48 kHz, 2 channels, unpositioned;
// AUTOCONNECT | MAP_BUFFERS, callbacks on the loop thread), runs it until a
// Terminate arrives and tears everything down in reverse order. Errors carry
// the failed step's message from stream_loop_texts(spec).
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

// The texts of one device thread.
struct DeviceThreadTexts {
    const char* name;          // the thread's: "kestrolan-audio"
    std::string_view ended;    // WARN when the body fails: "audio playback thread ended"
    const char* spawn_failed;  // the error when no thread starts: "spawn audio thread"
};

// Starts the thread, which runs `body` once. Nothing may escape a thread
// body, so a failure it returns or an exception it throws ends the device
// alike: WARN `ended` on `target` with the field error, its message.
std::expected<std::thread, DeviceError> spawn_device_thread(
    std::string_view target, const DeviceThreadTexts& texts,
    std::move_only_function<std::expected<void, DeviceError>()> body);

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

}  // namespace kestrolan::desktop::session
