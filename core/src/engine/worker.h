// The engine worker: the body of the "kestrolan-client" thread. It sets the
// connection up step by step, answers NativeClient::connect once, then runs
// the tasks and the media loop until the engine stops.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/guarded.h"
#include "base/preferences.h"
#include "base/queue.h"
#include "engine/engine_messages.h"
#include "engine/probe.h"
#include "media/frame.h"
#include "quic/client_identity.h"
#include "quic/messages.h"

namespace kestrolan::engine {

// The worker's one success answer to connect().
struct HandshakeResult {
    Mode mode;  // as the host granted it
    CompositorPref compositor = CompositorPref::Auto;
    GamepadPref gamepad = GamepadPref::Auto;
    Fingerprint host_fingerprint{};  // zeros when none was observed
    std::uint32_t welcome_value = 0;
    std::int64_t clock_offset_ns = 0;
    std::uint8_t welcome_byte = 8;
    quic::ColorInfo color;
};

using HandshakeAnswer = std::expected<HandshakeResult, KestrolanError>;

// Everything connect() hands the worker; the worker owns it from then on.
struct WorkerInputs {
    std::string host;
    std::uint16_t port = 0;
    Mode mode;
    CompositorPref compositor = CompositorPref::Auto;
    GamepadPref gamepad = GamepadPref::Auto;
    std::uint32_t bitrate_kbps = 0;
    std::uint8_t hello_flag = 0;
    std::optional<std::string> hello_text;
    std::optional<Fingerprint> pin;
    std::optional<ClientIdentity> identity;

    Sender<HandshakeAnswer> handshake;
    Sender<Frame> frame_tx;
    Sender<AudioPacket> audio_tx;
    Sender<Rumble> rumble_tx;
    Sender<HidOutput> hidout_tx;
    Sender<HdrMeta> hdr_tx;
    Receiver<InputEvent> input_rx;
    Receiver<MicPacket> mic_rx;
    Receiver<RichInput> rich_rx;
    Receiver<CtrlRequest> ctrl_rx;
    Sender<CtrlRequest> loss_tx;  // the media loop's own end of the control queue

    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<Guarded<Mode>> shared_mode;
    std::shared_ptr<Guarded<ProbeState>> probe;
    std::shared_ptr<std::atomic<std::uint64_t>> frames_evicted;
};

// The thread body: builds the runtime, runs the set-up, the tasks and the
// media loop, and closes the connection with "client closed".
void worker_thread_body(WorkerInputs inputs);

}  // namespace kestrolan::engine
