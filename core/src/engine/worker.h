// The engine worker: the body of the "kestrolan-client" thread. It sets the
// connection up step by step, answers NativeClient::connect once, then runs
// the tasks and the media loop until the engine stops.
#pragma once

#include <cstdint>
#include <expected>

#include "base/error.h"
#include "base/queue.h"
#include "base/stream_options.h"
#include "engine/native_client.h"
#include "quic/client_identity.h"
#include "quic/messages.h"

namespace kestrolan::engine {

// The worker's one success answer to connect().
struct HandshakeResult {
    Mode mode;  // as the host granted it
    CompositorPref compositor = CompositorPref::Auto;
    GamepadPref gamepad = GamepadPref::Auto;
    quic::Fingerprint host_fingerprint{};  // zeros when none was observed
    std::uint32_t welcome_u32_at_55 = 0;   // the Welcome's, passed through; meaning open
    std::int64_t clock_offset_ns = 0;
    std::uint8_t welcome_byte_at_59 = 8;  // likewise
    quic::ColorInfo color;
};

using HandshakeAnswer = std::expected<HandshakeResult, KestrolanError>;

// Everything connect() hands the worker; the worker owns it from then on.
struct WorkerInputs {
    ConnectParams params;
    Sender<HandshakeAnswer> handshake;
    NativeClient::WorkerEnds ends;
    NativeClient::Shared shared;
};

// The thread body: builds the runtime, runs the set-up, the tasks and the
// media loop, and closes the connection with "client closed".
void worker_thread_body(WorkerInputs inputs);

}  // namespace kestrolan::engine
