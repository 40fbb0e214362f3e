/*
 * Connects the application to a worker thread through queues and a few shared values.
 * connect_with_worker creates both sides, starts the worker and blocks until the handshake answer
 * arrives; only a successful answer produces a client. After that the next_ methods take from
 * queues the worker fills, and sends and requests go into queues it drains. The stop flag, mode,
 * probe state and frame counters are reached through shared pointers held by both sides. close
 * raises the stop flag and joins the worker, and the destructor relies on it.
 */
#include "engine/native_client.h"

#include "base/guarded.h"
#include "engine/probe.h"
#include "engine/worker.h"
#include "quic/pairing.h"

namespace kestrolan::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkerThreadName = "kestrolan-client";

// nullopt when now + timeout does not fit: then there is no deadline at all.
std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
    // Compared before adding, because the sum itself could overflow. nanoseconds::max() exceeds
    // the room left once the clock is past zero, so it means waiting without limit.
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    if (timeout > room) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

// Copies of Shared point to the same objects, which is how the client and its worker see each
// other's changes.
NativeClient::Shared NativeClient::Shared::make(Mode mode) {
    return Shared{
        .stop = std::make_shared<std::atomic<bool>>(false),
        .mode = std::make_shared<Guarded<Mode>>(mode),
        .probe = std::make_shared<Guarded<ProbeState>>(),
        .frames_evicted = std::make_shared<std::atomic<std::uint64_t>>(0),
        .frames_turned_away = std::make_shared<std::atomic<std::uint64_t>>(0),
    };
}

void NativeClient::close() {
    // Raised before the lock and the join: the join waits for the worker to end, and this flag is
    // what tells it to. The mutex keeps two callers from joining at once.
    shared_.stop->store(true);
    const std::lock_guard lock(worker_mutex_);
    worker_.join();
}

NativeClient::~NativeClient() {
    close();
    // The application's ends go first, so that nothing can be queued to a
    // half-released object.
    ends_ = Ends{};
}

// Builds a client on ends the caller supplies and starts no worker. Host details other than the
// fingerprint and clock offset keep their defaults.
std::shared_ptr<NativeClient> NativeClient::from_ends(Ends ends, Mode mode, quic::Fingerprint host_fingerprint,
                                                      std::int64_t clock_offset_ns) {
    std::shared_ptr<NativeClient> client(new NativeClient(std::move(ends), Shared::make(mode)));
    client->host_fingerprint_ = host_fingerprint;
    client->clock_offset_ns_ = clock_offset_ns;
    return client;
}

std::expected<std::shared_ptr<NativeClient>, KestrolanError> NativeClient::connect(ConnectParams params) {
    return connect_with_worker(std::move(params), worker_thread_body);
}

NativeClient::Queues NativeClient::make_queues() {
    // What comes from the host is bounded, so an application that stops reading cannot make memory
    // grow. When the 16 frame slots are taken, media_loop's send fails and the frame is counted as
    // turned away.
    auto frame = make_bounded<media::Frame>(16);
    auto audio = make_bounded<AudioPacket>(64);
    auto rumble = make_bounded<Rumble>(16);
    auto hidout = make_bounded<HidOutput>(32);
    auto hdr = make_bounded<HdrMeta>(8);
    // What the application sends is unbounded, so queueing never fails for lack of room.
    auto input = make_unbounded<InputEvent>();
    auto mic = make_unbounded<MicPacket>();
    auto rich = make_unbounded<RichInput>();
    auto ctrl = make_unbounded<CtrlRequest>();
    // The control queue has two senders, one for application requests and one for loss reports.
    // Initialisers run in order, so app copies ctrl.sender before worker moves it away; swapping
    // the two would hand the application a moved-from sender.
    return Queues{
        .app = {.frame_rx = std::move(frame.receiver),
                .audio_rx = std::move(audio.receiver),
                .rumble_rx = std::move(rumble.receiver),
                .hidout_rx = std::move(hidout.receiver),
                .hdr_rx = std::move(hdr.receiver),
                .input_tx = std::move(input.sender),
                .mic_tx = std::move(mic.sender),
                .rich_tx = std::move(rich.sender),
                .ctrl_tx = ctrl.sender},
        .worker = {.frame_tx = std::move(frame.sender),
                   .audio_tx = std::move(audio.sender),
                   .rumble_tx = std::move(rumble.sender),
                   .hidout_tx = std::move(hidout.sender),
                   .hdr_tx = std::move(hdr.sender),
                   .input_rx = std::move(input.receiver),
                   .mic_rx = std::move(mic.receiver),
                   .rich_rx = std::move(rich.receiver),
                   .ctrl_rx = std::move(ctrl.receiver),
                   .loss_tx = std::move(ctrl.sender)},
    };
}

std::expected<std::shared_ptr<NativeClient>, KestrolanError> NativeClient::connect_with_worker(ConnectParams params,
                                                                                               WorkerBody body) {
    auto queues = make_queues();
    auto shared = Shared::make(params.mode);
    auto handshake = make_unbounded<HandshakeAnswer>();
    // Copied out now, since params is moved into the worker's inputs next.
    const auto timeout = params.timeout;
    WorkerInputs inputs{
        .params = std::move(params),
        .handshake = std::move(handshake.sender),
        .ends = std::move(queues.worker),
        .shared = shared,
    };

    // Linux keeps 15 bytes of a thread name: "kestrolan-client" shows as "kestrolan-clien".
    auto worker = BackgroundThread::start(kWorkerThreadName, [body = std::move(body), inputs = std::move(inputs)](
                                                                 std::stop_token) mutable { body(std::move(inputs)); });
    if (!worker) return std::unexpected(KestrolanError::io(worker.error()));

    // The time limit starts once the thread is running, so starting it is not counted.
    const auto deadline = deadline_after(timeout);
    auto answer = deadline ? handshake.receiver.recv_until(*deadline) : handshake.receiver.recv();
    if (!answer) {
        // Late, or the worker vanished without a word: it may still be
        // setting up, so it is told to stop and left to end on its own,
        // with the program's end waiting for it.
        shared.stop->store(true);
        std::move(*worker).release_to_program_end();
        return std::unexpected(KestrolanError::timeout());
    }
    // There are two layers: answer tells whether a message arrived, *answer whether the handshake
    // in it succeeded.
    if (!*answer) {
        // The answer is not the worker's last act: it still closes what it
        // opened and stops its runtime, all of it on GnuTLS and ngtcp2
        // state. A caller that ends the process right after a failed
        // connect must not find it still doing that.
        worker->join();
        return std::unexpected(answer->error());
    }

    const HandshakeResult& result = **answer;
    // Replaces the requested mode with the one from the handshake, so mode() reports what was
    // agreed. It has to happen before shared is moved into the client below.
    shared.mode->set(result.mode);
    std::shared_ptr<NativeClient> object(new NativeClient(std::move(queues.app), std::move(shared)));
    object->host_fingerprint_ = result.host_fingerprint;
    object->clock_offset_ns_ = result.clock_offset_ns;
    object->host_compositor_ = result.compositor;
    object->host_gamepad_ = result.gamepad;
    object->welcome_u32_at_55_ = result.welcome_u32_at_55;
    object->welcome_byte_at_59_ = result.welcome_byte_at_59;
    object->color_ = result.color;
    // From here the client owns the thread, and close is what joins it.
    object->worker_ = std::move(*worker);
    return object;
}

// Common body of the next_ methods. Each queue has its own mutex, held for the whole wait: callers
// on one queue take turns, while a thread waiting for a frame does not hold up one waiting for
// audio. The timeout starts only after the lock is taken, so time spent behind another caller
// comes on top of it.
template <class T>
std::expected<T, KestrolanError> NativeClient::wait_on(std::mutex& mutex, Receiver<T>& rx,
                                                       std::chrono::nanoseconds timeout) {
    std::lock_guard lock(mutex);
    auto item = [&]() -> std::expected<T, RecvError> {
        // Zero or a negative timeout polls once without waiting.
        if (timeout <= std::chrono::nanoseconds::zero()) return rx.try_recv();
        if (const auto deadline = deadline_after(timeout)) return rx.recv_until(*deadline);
        // Reached when the timeout is too large for a deadline; it then waits until an item
        // arrives or the queue closes.
        return rx.recv();
    }();
    if (item) return std::move(*item);
    // Closed is final, so it is kept apart from having nothing yet. The latter is reported as
    // no_frame for every queue, audio and rumble included, and the caller may try again.
    if (item.error() == RecvError::Closed) return std::unexpected(KestrolanError::closed());
    return std::unexpected(KestrolanError::no_frame());
}

std::expected<media::Frame, KestrolanError> NativeClient::next_frame(std::chrono::nanoseconds timeout) {
    return wait_on(frame_mutex_, ends_.frame_rx, timeout);
}
std::expected<AudioPacket, KestrolanError> NativeClient::next_audio(std::chrono::nanoseconds timeout) {
    return wait_on(audio_mutex_, ends_.audio_rx, timeout);
}
std::expected<Rumble, KestrolanError> NativeClient::next_rumble(std::chrono::nanoseconds timeout) {
    return wait_on(rumble_mutex_, ends_.rumble_rx, timeout);
}
std::expected<HidOutput, KestrolanError> NativeClient::next_hidout(std::chrono::nanoseconds timeout) {
    return wait_on(hidout_mutex_, ends_.hidout_rx, timeout);
}

Mode NativeClient::mode() const { return shared_.mode->get(); }

// media_loop includes the turned-away frames in this total: 3 evicted, 1 missed and 2 turned away
// give 6 here and 2 below. It stores this total at the start of a turn but the other counter at
// once, so the two can briefly disagree.
std::uint64_t NativeClient::frames_evicted() const { return shared_.frames_evicted->load(); }
std::uint64_t NativeClient::frames_turned_away() const { return shared_.frames_turned_away->load(); }

std::expected<void, KestrolanError> NativeClient::send_mic(std::uint32_t seq, std::uint64_t capture_ns,
                                                           std::vector<std::uint8_t> data) {
    // The queue has no size limit, so a refused send is reported as closed, not as full.
    if (!ends_.mic_tx.try_send(MicPacket{.seq = seq, .capture_ns = capture_ns, .data = std::move(data)}))
        return std::unexpected(KestrolanError::closed());
    return {};
}

std::expected<void, KestrolanError> NativeClient::request_probe(std::uint32_t rate_kbps, std::uint32_t duration_ms) {
    // Reset before the request is queued. In the other order the reset could wipe datagrams
    // already counted for the new probe. If the send then fails, the previous result is gone all
    // the same.
    shared_.probe->with([](ProbeState& s) { s.restart(); });
    if (!ends_.ctrl_tx.try_send(ProbeRequest{.rate_kbps = rate_kbps, .duration_ms = duration_ms}))
        return std::unexpected(KestrolanError::closed());
    return {};
}

std::expected<quic::Fingerprint, KestrolanError> NativeClient::pair(
    const std::string& host, std::uint16_t port, const quic::ClientIdentity& identity, const std::string& pin,
    const std::string& client_name, std::chrono::nanoseconds timeout, std::stop_token stop) {
    // Uses no client state, so pairing needs no connection. The timeout is cut to whole
    // milliseconds: 1.9 ms becomes 1, and anything below 1 ms becomes 0.
    return quic::pair(
        host, port, identity, pin, client_name,
        {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout), .stop = std::move(stop)});
}

ProbeOutcome NativeClient::probe_result() const {
    // The outcome is computed inside the guarded access, so the media loop cannot change the
    // counters halfway through. It can be asked for while a probe is still running.
    return shared_.probe->with([](const ProbeState& s) { return s.outcome(); });
}

}  // namespace kestrolan::engine
