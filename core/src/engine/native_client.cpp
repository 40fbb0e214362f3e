#include "engine/native_client.h"

#include <pthread.h>

#include <system_error>

#include "base/guarded.h"
#include "base/thread_name.h"
#include "engine/probe.h"
#include "engine/worker.h"
#include "quic/pairing.h"

namespace kestrolan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkerThreadName = "kestrolan-client";

// nullopt when now + timeout does not fit: then there is no deadline at all.
std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    if (timeout > room) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

NativeClient::NativeClient()
    : probe_(std::make_shared<Guarded<engine::ProbeState>>()),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      frames_evicted_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      mode_(std::make_shared<Guarded<Mode>>()) {}

NativeClient::~NativeClient() {
    stop_->store(true);
    if (worker_ && worker_->joinable()) worker_->join();
    worker_.reset();
    // The application's ends go first, so that nothing can be queued to a
    // half-released object.
    frame_rx_.rx.reset();
    audio_rx_.rx.reset();
    rumble_rx_.rx.reset();
    hidout_rx_.rx.reset();
    hdr_rx_.rx.reset();
    input_tx_.reset();
    mic_tx_.reset();
    rich_tx_.reset();
    ctrl_tx_.reset();
}

std::shared_ptr<NativeClient> NativeClient::from_parts(Ends ends) {
    std::shared_ptr<NativeClient> client(new NativeClient());
    client->frame_rx_.rx = std::move(ends.frame_rx);
    client->audio_rx_.rx = std::move(ends.audio_rx);
    client->rumble_rx_.rx = std::move(ends.rumble_rx);
    client->hidout_rx_.rx = std::move(ends.hidout_rx);
    client->hdr_rx_.rx = std::move(ends.hdr_rx);
    client->input_tx_ = std::move(ends.input_tx);
    client->mic_tx_ = std::move(ends.mic_tx);
    client->rich_tx_ = std::move(ends.rich_tx);
    client->ctrl_tx_ = std::move(ends.ctrl_tx);
    return client;
}

std::shared_ptr<NativeClient> NativeClient::from_ends(Ends ends, Mode mode, Fingerprint host_fingerprint,
                                                      std::int64_t clock_offset_ns) {
    auto client = from_parts(std::move(ends));
    client->mode_->set(mode);
    client->host_fingerprint_ = host_fingerprint;
    client->clock_offset_ns_ = clock_offset_ns;
    return client;
}

std::expected<std::shared_ptr<NativeClient>, KestrolanError> NativeClient::connect(ConnectParams params) {
    return connect_with_worker(std::move(params), engine::worker_thread_body);
}

NativeClient::Queues NativeClient::make_queues() {
    auto frame = make_bounded<Frame>(16);
    auto audio = make_bounded<AudioPacket>(64);
    auto rumble = make_bounded<Rumble>(16);
    auto hidout = make_bounded<HidOutput>(32);
    auto hdr = make_bounded<HdrMeta>(8);
    auto input = make_unbounded<InputEvent>();
    auto mic = make_unbounded<MicPacket>();
    auto rich = make_unbounded<RichInput>();
    auto ctrl = make_unbounded<CtrlRequest>();
    return Queues{
        .app = {.frame_rx = std::move(frame.receiver),
                .audio_rx = std::move(audio.receiver),
                .rumble_rx = std::move(rumble.receiver),
                .hidout_rx = std::move(hidout.receiver),
                .hdr_rx = std::move(hdr.receiver),
                .input_tx = std::move(input.sender),
                .mic_tx = std::move(mic.sender),
                .rich_tx = std::move(rich.sender),
                .ctrl_tx = std::move(ctrl.sender)},
        .worker = {.frame_tx = std::move(frame.sender),
                   .audio_tx = std::move(audio.sender),
                   .rumble_tx = std::move(rumble.sender),
                   .hidout_tx = std::move(hidout.sender),
                   .hdr_tx = std::move(hdr.sender),
                   .input_rx = std::move(input.receiver),
                   .mic_rx = std::move(mic.receiver),
                   .rich_rx = std::move(rich.receiver),
                   .ctrl_rx = std::move(ctrl.receiver)},
    };
}

std::expected<std::shared_ptr<NativeClient>, KestrolanError> NativeClient::connect_with_worker(ConnectParams params,
                                                                                               WorkerBody body) {
    auto queues = make_queues();
    auto handshake = make_unbounded<engine::HandshakeAnswer>();

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto mode = std::make_shared<Guarded<Mode>>(params.mode);
    auto probe = std::make_shared<Guarded<engine::ProbeState>>();
    auto frames_evicted = std::make_shared<std::atomic<std::uint64_t>>(0);

    engine::WorkerInputs inputs{
        .host = std::move(params.host),
        .port = params.port,
        .mode = params.mode,
        .compositor = params.compositor,
        .gamepad = params.gamepad,
        .bitrate_kbps = params.bitrate_kbps,
        .hello_flag = params.hello_flag,
        .hello_text = std::move(params.hello_text),
        .pin = params.pin,
        .identity = std::move(params.identity),
        .handshake = std::move(handshake.sender),
        .frame_tx = std::move(queues.worker.frame_tx),
        .audio_tx = std::move(queues.worker.audio_tx),
        .rumble_tx = std::move(queues.worker.rumble_tx),
        .hidout_tx = std::move(queues.worker.hidout_tx),
        .hdr_tx = std::move(queues.worker.hdr_tx),
        .input_rx = std::move(queues.worker.input_rx),
        .mic_rx = std::move(queues.worker.mic_rx),
        .rich_rx = std::move(queues.worker.rich_rx),
        .ctrl_rx = std::move(queues.worker.ctrl_rx),
        .loss_tx = queues.app.ctrl_tx,
        .stop = stop,
        .shared_mode = mode,
        .probe = probe,
        .frames_evicted = frames_evicted,
    };

    std::thread worker;
    try {
        worker = std::thread([body = std::move(body), inputs = std::move(inputs)]() mutable {
            // Linux keeps 15 bytes of a thread name: "kestrolan-client" shows as "kestrolan-clien".
            set_current_thread_name(kWorkerThreadName);
            body(std::move(inputs));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(KestrolanError::io(IoError::from_errno(e.code().value())));
    }

    const auto deadline = deadline_after(params.timeout);
    auto answer = deadline ? handshake.receiver.recv_until(*deadline) : handshake.receiver.recv();
    if (!answer) {
        // Late, or the worker vanished without a word: it may still be
        // setting up, so it is told to stop and left to end on its own.
        stop->store(true);
        worker.detach();
        return std::unexpected(KestrolanError::timeout());
    }
    if (!*answer) {
        worker.detach();
        return std::unexpected(answer->error());
    }

    const engine::HandshakeResult& result = **answer;
    mode->set(result.mode);
    auto object = from_parts(std::move(queues.app));
    object->host_fingerprint_ = result.host_fingerprint;
    object->clock_offset_ns_ = result.clock_offset_ns;
    object->host_compositor_ = result.compositor;
    object->host_gamepad_ = result.gamepad;
    object->welcome_value_ = result.welcome_value;
    object->welcome_byte_ = result.welcome_byte;
    object->color_ = result.color;
    object->probe_ = std::move(probe);
    object->stop_ = std::move(stop);
    object->frames_evicted_ = std::move(frames_evicted);
    object->mode_ = std::move(mode);
    object->worker_ = std::move(worker);
    return object;
}

template <class T>
std::expected<T, KestrolanError> NativeClient::wait_on(LockedReceiver<T>& queue, std::chrono::nanoseconds timeout) {
    std::lock_guard lock(queue.mutex);
    auto item = [&]() -> std::expected<T, RecvError> {
        if (timeout <= std::chrono::nanoseconds::zero()) return queue.rx.try_recv();
        if (const auto deadline = deadline_after(timeout)) return queue.rx.recv_until(*deadline);
        return queue.rx.recv();
    }();
    if (item) return std::move(*item);
    if (item.error() == RecvError::Closed) return std::unexpected(KestrolanError::closed());
    return std::unexpected(KestrolanError::no_frame());
}

std::expected<Frame, KestrolanError> NativeClient::next_frame(std::chrono::nanoseconds timeout) {
    return wait_on(frame_rx_, timeout);
}
std::expected<AudioPacket, KestrolanError> NativeClient::next_audio(std::chrono::nanoseconds timeout) {
    return wait_on(audio_rx_, timeout);
}
std::expected<Rumble, KestrolanError> NativeClient::next_rumble(std::chrono::nanoseconds timeout) {
    return wait_on(rumble_rx_, timeout);
}
std::expected<HidOutput, KestrolanError> NativeClient::next_hidout(std::chrono::nanoseconds timeout) {
    return wait_on(hidout_rx_, timeout);
}

Mode NativeClient::mode() const { return mode_->get(); }

std::uint64_t NativeClient::frames_evicted() const { return frames_evicted_->load(); }

std::expected<void, KestrolanError> NativeClient::send_mic(std::uint32_t seq, std::uint64_t capture_ns,
                                                           std::vector<std::uint8_t> data) {
    if (!mic_tx_.try_send(MicPacket{.seq = seq, .capture_ns = capture_ns, .data = std::move(data)}))
        return std::unexpected(KestrolanError::closed());
    return {};
}

std::expected<void, KestrolanError> NativeClient::request_probe(std::uint32_t rate_kbps, std::uint32_t duration_ms) {
    probe_->with([](engine::ProbeState& s) { s.restart(); });
    if (!ctrl_tx_.try_send(ProbeRequest{.rate_kbps = rate_kbps, .duration_ms = duration_ms}))
        return std::unexpected(KestrolanError::closed());
    return {};
}

std::expected<Fingerprint, KestrolanError> NativeClient::pair(const std::string& host, std::uint16_t port,
                                                              const ClientIdentity& identity, const std::string& pin,
                                                              const std::string& client_name,
                                                              std::chrono::nanoseconds timeout) {
    return quic::pair(host, port, identity, pin, client_name,
                      {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout)});
}

ProbeOutcome NativeClient::probe_result() const {
    return probe_->with([](const engine::ProbeState& s) { return s.outcome(); });
}

}  // namespace kestrolan
