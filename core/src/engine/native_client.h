// The engine object: one per streaming session or speed test. connect()
// starts the "kestrolan-client" worker and waits for the handshake; the
// object then hands out what the worker receives through bounded queues and
// takes what the application sends through unbounded ones. close(), or
// destroying the last share, stops and joins the worker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/background_threads.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/host_address.h"
#include "base/queue.h"
#include "base/stream_options.h"
#include "engine/engine_messages.h"
#include "engine/probe.h"
#include "media/frame.h"
#include "quic/client_identity.h"
#include "quic/messages.h"

namespace kestrolan::engine {

struct WorkerInputs;

struct ConnectParams {
    HostAddress host;  // read from its text before anything starts
    Mode mode;
    CompositorPref compositor = CompositorPref::Auto;
    GamepadPref gamepad = GamepadPref::Auto;
    std::uint32_t bitrate_kbps = 0;  // 0: the host's default
    std::uint8_t hello_flag = 0;
    std::optional<std::string> hello_text;
    std::optional<quic::Fingerprint> pin;  // none: trust on first use
    std::optional<quic::ClientIdentity> identity;
    std::chrono::nanoseconds timeout{std::chrono::seconds(15)};
};

class NativeClient {
public:
    // The application's ends of the engine's queues.
    struct Ends {
        Receiver<media::Frame> frame_rx;
        Receiver<AudioPacket> audio_rx;
        Receiver<Rumble> rumble_rx;
        Receiver<HidOutput> hidout_rx;
        Receiver<HdrMeta> hdr_rx;
        Sender<InputEvent> input_tx;
        Sender<MicPacket> mic_tx;
        Sender<RichInput> rich_tx;
        Sender<CtrlRequest> ctrl_tx;
    };

    // The worker's side of the same queues.
    struct WorkerEnds {
        Sender<media::Frame> frame_tx;
        Sender<AudioPacket> audio_tx;
        Sender<Rumble> rumble_tx;
        Sender<HidOutput> hidout_tx;
        Sender<HdrMeta> hdr_tx;
        Receiver<InputEvent> input_rx;
        Receiver<MicPacket> mic_rx;
        Receiver<RichInput> rich_rx;
        Receiver<CtrlRequest> ctrl_rx;
        Sender<CtrlRequest> loss_tx;  // the media loop's own end of the control queue
    };
    struct Queues {
        Ends app;
        WorkerEnds worker;
    };
    // Every queue between the engine and its users, with its capacity
    // (frame 16, audio 64, rumble 16, controller output 32, HDR 8; the
    // uplinks unbounded). connect() makes them; tests make them to stand in
    // for a worker.
    static Queues make_queues();

    // What the object and its worker both hold a share of.
    struct Shared {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<Guarded<Mode>> mode;
        std::shared_ptr<Guarded<ProbeState>> probe;
        std::shared_ptr<std::atomic<std::uint64_t>> frames_evicted;
        std::shared_ptr<std::atomic<std::uint64_t>> frames_turned_away;

        // Not stopped, `mode` current, an idle probe, nothing evicted or turned away.
        static Shared make(Mode mode);
    };

    // Waits for the worker's answer. After an error the worker has ended
    // when this returns; after a time-out it may still be setting up: it is
    // told to stop and handed to the program's end.
    static std::expected<std::shared_ptr<NativeClient>, KestrolanError> connect(ConnectParams params);

    // connect() with another worker body on the "kestrolan-client" thread:
    // the seam that lets tests script the worker's answer.
    using WorkerBody = std::function<void(WorkerInputs)>;
    static std::expected<std::shared_ptr<NativeClient>, KestrolanError> connect_with_worker(ConnectParams params,
                                                                                            WorkerBody body);

    // Pairs by PIN without making an engine object; blocks the calling
    // thread. Asking `stop` to stop ends the pairing early (Closed), with
    // the host told that the client closed.
    static std::expected<quic::Fingerprint, KestrolanError> pair(const std::string& host, std::uint16_t port,
                                                                 const quic::ClientIdentity& identity,
                                                                 const std::string& pin, const std::string& client_name,
                                                                 std::chrono::nanoseconds timeout,
                                                                 std::stop_token stop = {});

    // An object over queue ends whose other sides someone else holds, with
    // no worker thread (the tests' engine end).
    static std::shared_ptr<NativeClient> from_ends(Ends ends, Mode mode, quic::Fingerprint host_fingerprint = {},
                                                   std::int64_t clock_offset_ns = 0);

    ~NativeClient();
    NativeClient(const NativeClient&) = delete;
    NativeClient& operator=(const NativeClient&) = delete;

    // Stops the worker and waits until it has closed the connection, on the
    // calling thread, however many shares others still hold. A share may be
    // kept by someone who no longer runs (a main loop that has stopped), and
    // the host should hear the close, not a time-out. Any thread may call it,
    // any number of times; each call returns once the worker has ended.
    // Afterwards the object behaves as after the host left: the accessors
    // drain and report Closed, pushes are dropped.
    void close();

    // NoFrame when nothing arrives in time (a zero timeout never waits),
    // Closed once the worker is gone and the queue is drained.
    std::expected<media::Frame, KestrolanError> next_frame(std::chrono::nanoseconds timeout);
    std::expected<AudioPacket, KestrolanError> next_audio(std::chrono::nanoseconds timeout);
    std::expected<Rumble, KestrolanError> next_rumble(std::chrono::nanoseconds timeout);
    std::expected<HidOutput, KestrolanError> next_hidout(std::chrono::nanoseconds timeout);

    Mode mode() const;
    std::expected<void, KestrolanError> send_mic(std::uint32_t seq, std::uint64_t capture_ns,
                                                 std::vector<std::uint8_t> data);
    std::expected<void, KestrolanError> request_probe(std::uint32_t rate_kbps, std::uint32_t duration_ms);
    ProbeOutcome probe_result() const;

    // Read directly by the application.
    const quic::Fingerprint& host_fingerprint() const { return host_fingerprint_; }
    std::int64_t clock_offset_ns() const { return clock_offset_ns_; }
    // Every frame the application will never get: the reassembler's
    // evictions, frames lost whole on the way and those the full frame
    // queue turned away. What the keyframe requests follow.
    std::uint64_t frames_evicted() const;
    // The part of frames_evicted() the network had no hand in: frames that
    // arrived whole while the frame queue was full.
    std::uint64_t frames_turned_away() const;
    // Pushed directly; a push never blocks and is dropped once the worker is gone.
    const Sender<InputEvent>& input_tx() const { return ends_.input_tx; }
    const Sender<RichInput>& rich_tx() const { return ends_.rich_tx; }
    const Sender<CtrlRequest>& ctrl_tx() const { return ends_.ctrl_tx; }

    // What the host resolved in its Welcome; nothing in the client reads these.
    CompositorPref host_compositor() const { return host_compositor_; }
    GamepadPref host_gamepad() const { return host_gamepad_; }
    quic::ColorInfo color() const { return color_; }

private:
    NativeClient(Ends ends, Shared shared) : ends_(std::move(ends)), shared_(std::move(shared)) {}
    template <class T>
    static std::expected<T, KestrolanError> wait_on(std::mutex& mutex, Receiver<T>& rx,
                                                    std::chrono::nanoseconds timeout);

    quic::Fingerprint host_fingerprint_{};
    std::int64_t clock_offset_ns_ = 0;
    CompositorPref host_compositor_ = CompositorPref::Auto;
    GamepadPref host_gamepad_ = GamepadPref::Auto;
    std::uint32_t welcome_u32_at_55_ = 0;  // passed on from the Welcome, meaning open
    std::uint8_t welcome_byte_at_59_ = 8;  // likewise
    quic::ColorInfo color_;

    // A waiter holds its queue's lock for the whole wait, so concurrent
    // callers of one queue are served one after the other.
    std::mutex frame_mutex_;
    std::mutex audio_mutex_;
    std::mutex rumble_mutex_;
    std::mutex hidout_mutex_;
    // The application's ends are released first by the destructor, after
    // the worker is joined, then the shares.
    Ends ends_;
    Shared shared_;
    // Held while the worker is joined, so a second close() waits for the
    // first rather than finding the thread handle half taken.
    std::mutex worker_mutex_;
    BackgroundThread worker_;
};

}  // namespace kestrolan::engine
