/*
 * Runs a whole streaming host for client tests: a QUIC endpoint for pairing, control messages and
 * datagrams, and a UDP socket for media. On the io thread, accept_loop() spawns serve(), which
 * either pairs or goes through Hello, Welcome and Start and then publishes a Live session. The
 * pacer thread picks that session up in pace() and sends video, audio and probe bursts. The
 * threads meet in the session and the record under `mutex`, and at the media socket under
 * `media_mutex`. stop() ends the pacer first, then the endpoint, then the io thread.
 */
#include "testing/test_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <format>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "engine/clock_sync.h"
#include "engine/queue_awaiter.h"
#include "quic/endpoint.h"
#include "quic/identity.h"
#include "quic/io.h"
#include "quic/pairing.h"
#include "testing/media_sender.h"
#include "testing/opus_tone.h"

namespace kestrolan::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kProbeFillerFlag = 0x8;  // frames the client drops unseen

// The offset is added modulo 2^64, so a negative one subtracts: -5 becomes 2^64 - 5, and 1000 plus
// that wraps to 995.
std::uint64_t host_clock_ns(std::int64_t offset_ns) {
    return engine::wall_clock_ns() + static_cast<std::uint64_t>(offset_ns);
}

// The first four bytes hold the id, lowest byte first (258 gives 02 01 00 00), so smaller sizes
// are raised to 4. The rest depends only on seed and id, which lets the same frame be built again.
Bytes synthetic_frame(std::uint32_t id, std::size_t size, std::uint64_t seed) {
    Bytes data(std::max<std::size_t>(size, 4));
    // The multiplier is odd, so different ids give different generator seeds under one `seed`.
    std::mt19937_64 random(seed ^ (0x9E3779B97F4A7C15ull * id));
    for (std::size_t i = 4; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(random());
    for (std::size_t i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(id >> (8 * i));
    return data;
}

// Whether an HEVC access unit (Annex B) holds a picture a decoder can start
// from: an IRAP NAL unit, types 16 to 23.
bool starts_decoding(const Bytes& unit) {
    // Written as i + 3 < size so that the header byte after the start code exists, and so that
    // units shorter than four bytes do not underflow.
    for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
        // The type is the six bits below the top bit of the header byte: 0x26 >> 1 is 19, an IDR
        // picture.
        const int type = (unit[i + 3] >> 1) & 0x3F;
        if (type >= 16 && type <= 23) return true;
    }
    return false;
}

// The count of frames sent at which the looping `frames` next reach a unit
// a decoder can start from; `sent` itself when there is none.
std::uint64_t next_keyframe(const std::vector<Bytes>& frames, std::uint64_t sent) {
    // Returns a running count, not an index. With six frames, keyframes at 0 and 4, and sent = 5,
    // frame 5 fails and (5 + 1) % 6 = 0 matches, so the result is 6. An empty list skips the loop
    // and with it the modulo by zero.
    for (std::uint64_t ahead = 0; ahead < frames.size(); ++ahead) {
        if (starts_decoding(frames[(sent + ahead) % frames.size()])) return sent + ahead;
    }
    return sent;
}

}  // namespace

// One client connection after its Start.
struct Live {
    quic::Connection connection;
    // Feeds write_control(), so several threads can queue messages while one coroutine writes the
    // stream.
    Sender<Bytes> control_out;
    Mode mode;
    // Used with Impl::media_mutex held.
    std::optional<MediaSender> media;
    // Advanced by the pacer thread alone. Starts at 1 because the record keeps frame N at index N
    // - 1.
    std::uint32_t next_frame_id = 1;
    std::uint32_t audio_seq = 0;
    // Set on the io thread and taken by the pacer, both under Impl::mutex. There is one slot: a
    // second request that arrives before the pacer looks replaces the first.
    std::optional<engine::ProbeRequest> probe;
};

struct TestHost::Impl {
    TestHostOptions options;
    asio::io_context io{1};
    // Keeps io.run() from returning while no coroutine has work pending.
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::thread io_thread;
    std::thread pacer;
    std::atomic<bool> stopping{false};
    // Holds back video and audio in the pacer; probes and control replies go on.
    std::atomic<bool> paused{false};
    // Set by a keyframe request and cleared by the pacer at its next video frame, so requests that
    // arrive in between merge into one.
    std::atomic<bool> keyframe_wanted{false};

    std::optional<quic::Endpoint> endpoint;
    std::future<void> accepting;  // ready once the endpoint has shut down
    quic::Fingerprint fingerprint{};
    std::uint16_t port = 0;
    int media_fd = -1;
    std::uint16_t media_port = 0;

    mutable std::mutex mutex;  // guards record, live and probe_replies_released
    HostRecord record;
    std::shared_ptr<Live> live;
    bool probe_replies_released = false;
    std::condition_variable probe_replies_go;
    // Taken before `mutex` where both are needed, as when a frame is recorded while it is sent.
    // The opposite order could deadlock.
    std::mutex media_mutex;  // one sender of media at a time

    // Reached once stop() has joined the threads, or when start() fails before creating them, so
    // the socket has no user left.
    ~Impl() {
        if (media_fd >= 0) ::close(media_fd);
    }

    // `f` runs with the mutex held, so it must not call with_record() or current() itself:
    // std::mutex is not recursive.
    template <class F>
    decltype(auto) with_record(F&& f) {
        std::lock_guard lock(mutex);
        return f(record);
    }
    // Hands out a shared owner, so a caller can finish with a session that watch_close() or stop()
    // drops meanwhile.
    std::shared_ptr<Live> current() const {
        std::lock_guard lock(mutex);
        return live;
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(quic::Connection connection);
    asio::awaitable<void> pair(quic::Connection connection, quic::BiStream stream, Bytes first);
    asio::awaitable<void> read_datagrams(quic::Connection connection);
    asio::awaitable<void> watch_close(quic::Connection connection);
    asio::awaitable<void> write_control(quic::SendStream send, Receiver<Bytes> queue);
    void handle_control(Live& live, const Bytes& payload, int& clock_answered);
    void pace();
    void send_datagrams(Live& live, std::span<const Datagram> datagrams);
    void run_probe(Live& live, const engine::ProbeRequest& request);
    std::optional<Clock::time_point> send_frame_locked(Live& live, std::uint32_t id, const Bytes& data,
                                                       std::uint32_t flags, bool record_checksum);
};

asio::awaitable<void> TestHost::Impl::accept_loop() {
    for (;;) {
        auto connection = co_await endpoint->accept();
        // No connection means the endpoint has shut down. Returning here makes the `accepting`
        // future ready, which stop() waits for.
        if (!connection) co_return;
        asio::co_spawn(io, serve(std::move(*connection)), asio::detached);
    }
}

asio::awaitable<void> TestHost::Impl::read_datagrams(quic::Connection connection) {
    for (;;) {
        auto datagram = co_await connection.read_datagram();
        if (!datagram) co_return;
        auto parsed = read_client_datagram(*datagram);
        // Called without the mutex, so the callback may read the record; the event is added to the
        // record only afterwards.
        if (options.on_input && parsed) {
            if (const auto* input = std::get_if<engine::InputEvent>(&*parsed)) options.on_input(*input);
        }
        with_record([&](HostRecord& r) {
            // Bytes that do not parse are kept raw. A new kind of parsed datagram needs its own
            // branch, as the std::get at the end throws on a mismatch.
            if (!parsed)
                r.other_datagrams.push_back(std::move(*datagram));
            else if (auto* input = std::get_if<engine::InputEvent>(&*parsed))
                r.inputs.push_back(*input);
            else if (auto* mic = std::get_if<engine::MicPacket>(&*parsed))
                r.mic.push_back(std::move(*mic));
            else
                r.rich.push_back(std::get<engine::RichInput>(*parsed));
        });
    }
}

asio::awaitable<void> TestHost::Impl::watch_close(quic::Connection connection) {
    const auto reason = co_await connection.closed();
    with_record([&](HostRecord& r) { r.close_text = reason.text(); });
    if (options.on_close) options.on_close(reason.text());
    std::lock_guard lock(mutex);
    // `live` may already belong to a newer connection. Asking that session for its own close
    // reason keeps the late end of an older connection from dropping it.
    if (live && live->connection.close_reason()) live.reset();
}

// Once a session is up, its control messages leave through this one coroutine, in queue order, so
// replies queued by different threads cannot mix inside a message. It ends when the queue does or
// when a write fails.
asio::awaitable<void> TestHost::Impl::write_control(quic::SendStream send, Receiver<Bytes> queue) {
    engine::QueueAwaiter<Bytes> next(co_await asio::this_coro::executor, queue);
    for (;;) {
        auto message = co_await next.next();
        if (!message) co_return;
        if (!co_await quic::write_msg(send, *message)) co_return;
    }
}

asio::awaitable<void> TestHost::Impl::pair(quic::Connection connection, quic::BiStream stream, Bytes first) {
    // Captures by reference, which works because each use awaits it at once, while the frame of
    // pair() is still there.
    auto refuse = [&]() -> asio::awaitable<void> {
        with_record([](HostRecord& r) { r.paired = false; });
        (void)co_await quic::write_msg(stream.send, quic::PairResult::encode(false));
    };
    const auto request = quic::PairRequest::decode(first);
    const auto client_fingerprint = connection.peer_fingerprint();
    // The PIN and the client's certificate fingerprint both go into the PAKE, so pairing is
    // refused when either is absent.
    if (!request || !options.pin || !client_fingerprint) co_return co_await refuse();
    const auto& pin = *options.pin;
    auto pake = quic::pake::start(false, std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()),
                                  *client_fingerprint, fingerprint);
    if (!pake) co_return co_await refuse();
    // Copied out before finish(), which consumes the PAKE state.
    const auto own_message = pake->msg();
    auto tags = std::move(*pake).finish(request->spake_msg);
    if (!tags) co_return co_await refuse();
    if (!co_await quic::write_msg(stream.send, quic::PairChallenge::encode(own_message, tags->host_tag))) co_return;
    auto proof_bytes = co_await quic::read_msg(stream.recv);
    // The client left instead of proving itself: this counts as a failed pairing, and there is
    // nobody to send a result to.
    if (!proof_bytes) {
        with_record([](HostRecord& r) { r.paired = false; });
        co_return;
    }
    const auto proof = quic::PairProof::decode(*proof_bytes);
    const bool ok = proof && quic::pake::verify(*proof, tags->client_tag);
    // Recorded before the result is sent, so a test whose client has just been told finds it here.
    with_record([&](HostRecord& r) { r.paired = ok; });
    (void)co_await quic::write_msg(stream.send, quic::PairResult::encode(ok));
    (void)co_await connection.closed();
}

asio::awaitable<void> TestHost::Impl::serve(quic::Connection connection) {
    if (!co_await connection.handshake()) co_return;
    with_record([&](HostRecord& r) { r.client_fingerprint = connection.peer_fingerprint(); });
    // Both start before the first stream is accepted, so early datagrams and an early close are
    // noted even if no session follows.
    asio::co_spawn(io, read_datagrams(connection), asio::detached);
    asio::co_spawn(io, watch_close(connection), asio::detached);

    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    auto first = co_await quic::read_msg(stream->recv);
    if (!first) co_return;
    // The size check guards the read of index 4. A pairing request leaves for pair(); anything
    // else has to parse as a Hello.
    if (first->size() >= 5 && std::equal(quic::kControlMagic.begin(), quic::kControlMagic.end(), first->begin()) &&
        (*first)[4] == quic::kPairRequestType)
        co_return co_await pair(connection, std::move(*stream), std::move(*first));

    const auto hello = read_hello(*first);
    if (!hello) co_return;
    with_record([&](HostRecord& r) { r.hello = hello; });

    // Key and salt come from the seeded generator, so the same seed gives the same session key
    // material on each run. The key bytes are drawn first, so changing the order of the draws
    // changes both.
    std::mt19937_64 random(options.seed);
    quic::Welcome welcome;
    welcome.udp_port = media_port;
    // Without a granted mode in the options, the client gets the one it asked for.
    welcome.mode = options.granted_mode.value_or(hello->mode);
    welcome.gf16 = options.gf16;
    welcome.recovery_pct = options.recovery_pct;
    welcome.max_data_per_block = options.max_data_per_block;
    welcome.shard_payload = options.shard_payload;
    welcome.encrypt = options.encrypt;
    for (auto& b : welcome.key) b = static_cast<std::uint8_t>(random());
    welcome.salt = static_cast<std::uint32_t>(random());
    welcome.compositor = options.compositor;
    welcome.gamepad = options.gamepad;
    welcome.u32_at_55 = options.u32_at_55;
    welcome.byte_at_59 = options.byte_at_59;
    welcome.color = options.color;
    if (!co_await quic::write_msg(stream->send, welcome_bytes(welcome, options.welcome_size))) co_return;

    auto start_bytes = co_await quic::read_msg(stream->recv);
    if (!start_bytes) co_return;
    const auto client_port = read_start(*start_bytes);
    if (!client_port) co_return;

    // Only the port comes from the Start message. The address is the host's own bind address, so
    // the client has to receive media there.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(*client_port);
    ::inet_pton(AF_INET, options.bind.c_str(), &peer.sin_addr);
    {
        // Connecting lets send() go without an address and limits recv() to this client's packets.
        // The host has one media socket, so a later Start points it at the new client.
        std::lock_guard lock(media_mutex);  // the pacer reads this socket
        ::connect(media_fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }

    // Key, salt, shard and recovery settings repeat what the Welcome announced; if they differed,
    // the client could not decrypt or reassemble the frames.
    MediaSenderOptions media{.shard_payload = options.shard_payload,
                             .max_data_per_block = options.max_data_per_block,
                             .recovery_pct = options.recovery_pct,
                             .gf16 = options.gf16,
                             .encrypt = options.encrypt,
                             .key = welcome.key,
                             .salt = welcome.salt,
                             .first_sequence = 1,
                             .seed = options.seed,
                             .loss = options.loss,
                             .loss_within_budget = options.loss_within_budget,
                             .duplicate = options.duplicate,
                             .reorder_window = options.reorder_window};
    // Unbounded, so queuing a reply does not hold up the io thread or the pacer.
    auto queue = make_unbounded<Bytes>();
    auto session = std::make_shared<Live>(Live{.connection = connection,
                                               .control_out = std::move(queue.sender),
                                               .mode = welcome.mode,
                                               .media = MediaSender(media),
                                               .next_frame_id = 1,
                                               .audio_seq = 0,
                                               .probe = std::nullopt});
    with_record([&](HostRecord& r) { r.client_media_port = client_port; });
    {
        std::lock_guard lock(mutex);
        // From here on the pacer and the send functions see the session, so it has to be complete
        // by now. It takes the place of an earlier one.
        live = session;
    }
    asio::co_spawn(io, write_control(stream->send, std::move(queue.receiver)), asio::detached);
    for (const auto& d : options.datagrams_after_start) (void)connection.send_datagram(d);

    int clock_answered = 0;
    for (;;) {
        auto message = co_await quic::read_msg(stream->recv);
        // The session is not cleared here when the stream ends; watch_close() does that once the
        // connection itself is closed.
        if (!message) break;
        handle_control(*session, *message, clock_answered);
    }
}

void TestHost::Impl::handle_control(Live& session, const Bytes& payload, int& clock_answered) {
    const auto message = read_client_control(payload);
    if (!message) {
        // Kept whole, so a test can look at what the host did not understand.
        with_record([&](HostRecord& r) { r.unknown_control.push_back(payload); });
        return;
    }
    // The branch is chosen at compile time from the message type. The last one takes whatever type
    // is left and reads `ppm`, so a new message without that field fails to compile until it has a
    // branch.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ClockRequest>) {
                with_record([](HostRecord& r) { ++r.clock_requests; });
                // Read on arrival. The reply takes a second reading as it is built, so the host's
                // own delay between the two can be told from the network's.
                const auto t1 = host_clock_ns(options.clock_offset_ns);
                switch (options.clock) {
                    case ClockReplies::All:
                        (void)session.control_out.send(clock_reply(m.t0, t1, host_clock_ns(options.clock_offset_ns)));
                        break;
                    case ClockReplies::ThenJunk:
                        // With clock_answers = 2, the first two requests get true replies and
                        // later ones get 30 zero bytes. The counter lives in serve(), so each
                        // connection starts again from 0.
                        if (clock_answered++ < options.clock_answers)
                            (void)session.control_out.send(
                                clock_reply(m.t0, t1, host_clock_ns(options.clock_offset_ns)));
                        else
                            (void)session.control_out.send(Bytes(30, 0));
                        break;
                    case ClockReplies::None: break;
                }
            } else if constexpr (std::is_same_v<M, engine::SwitchModeRequest>) {
                with_record([&](HostRecord& r) { r.mode_requests.push_back(m.mode); });
                // A refusal answers with the mode still in force, an accepted switch with the new
                // one. Only the stored mode changes; the pacer goes on with the frames from the
                // options.
                Mode reply_mode = session.mode;
                if (options.accept_mode_switch) {
                    std::lock_guard lock(mutex);
                    session.mode = reply_mode = m.mode;
                }
                (void)session.control_out.send(mode_switch_reply(options.accept_mode_switch, reply_mode));
            } else if constexpr (std::is_same_v<M, engine::ProbeRequest>) {
                const std::size_t requests = with_record([&](HostRecord& r) {
                    r.probe_requests.push_back(m);
                    return r.probe_requests.size();
                });
                if (options.on_probe) options.on_probe(m);
                // The count already includes this request: with probes_to_answer = 1 the first is
                // answered and the second is only recorded. The burst is left to the pacer because
                // it blocks for its whole duration, which would stall the io thread.
                if (options.answer_probes && requests <= options.probes_to_answer) {
                    std::lock_guard lock(mutex);
                    session.probe = m;
                }
            } else if constexpr (std::is_same_v<M, engine::KeyframeRequest>) {
                with_record([](HostRecord& r) { ++r.keyframe_requests; });
                keyframe_wanted.store(true);
            } else {
                with_record([&](HostRecord& r) { r.loss_reports.push_back(m.ppm); });
            }
        },
        *message);
}

// The caller holds media_mutex, so the datagrams of two frames do not mix. A failed send is
// ignored and looks like packet loss to the client.
void TestHost::Impl::send_datagrams(Live&, std::span<const Datagram> datagrams) {
    for (const auto& d : datagrams) (void)::send(media_fd, d.data(), d.size(), MSG_NOSIGNAL);
}

// Needs media_mutex held by the caller. Frames a test sends itself come with record_checksum false
// and leave the paced stream's counts, checksums and times alone.
std::optional<Clock::time_point> TestHost::Impl::send_frame_locked(Live& session, std::uint32_t id, const Bytes& data,
                                                                   std::uint32_t flags, bool record_checksum) {
    const auto prepared = session.media->prepare_frame(id, data, host_clock_ns(options.clock_offset_ns), flags);
    // Noted before the datagrams leave: a test that has just received the
    // frame must find its checksum already there.
    if (record_checksum) {
        with_record([&](HostRecord& r) {
            ++r.frames_sent;
            // Probe filler draws ids from the same counter, so the list can grow by several at
            // once: after frame 3 and filler ids 4 and 5, frame 6 resizes it to 6 and leaves
            // indexes 3 and 4 at their default.
            if (r.frame_checksums.size() < id) r.frame_checksums.resize(id);
            r.frame_checksums[id - 1] = fnv1a64(data);
        });
    }
    send_datagrams(session, prepared.datagrams);
    // Taken after the last datagram, so a client may hold the frame a moment before its send time
    // is recorded.
    const auto sent = Clock::now();
    if (record_checksum) {
        with_record([&](HostRecord& r) {
            if (r.frame_sent_at.size() < id) r.frame_sent_at.resize(id);
            r.frame_sent_at[id - 1] = sent;
        });
    }
    return sent;
}

// Sends one filler frame per millisecond slice for the requested time, then reports what went out.
// It blocks the pacer thread, so no paced video or audio leaves during the burst.
void TestHost::Impl::run_probe(Live& session, const engine::ProbeRequest& request) {
    const std::uint64_t rate_kbps = std::min(request.rate_kbps, options.probe_rate_cap_kbps);
    const auto duration = std::chrono::milliseconds(request.duration_ms);
    // Kilobits per second divided by 8 are bytes per millisecond: 8000 kbps gives slices of 1000
    // bytes. The minimum of 1 keeps a tiny rate from sending nothing.
    const std::uint64_t bytes_per_ms = std::max<std::uint64_t>(rate_kbps / 8, 1);
    // A slice is capped at 524288 bytes, so rates above 4194304 kbps send no more than that rate
    // would.
    const Bytes filler(std::min<std::uint64_t>(bytes_per_ms, 512 * 1024), 0x55);
    std::uint64_t goodput = 0;
    std::uint32_t packets = 0;
    const auto begin = Clock::now();
    std::uint64_t slice = 0;
    // The first slice goes however late the pacer runs: a burst is never empty.
    do {
        {
            // Locked per slice and released for the sleep, so that send_frame() and a new Start
            // can get at the socket during a long burst.
            std::lock_guard lock(media_mutex);
            const auto prepared = session.media->build_frame(session.next_frame_id++, filler,
                                                             host_clock_ns(options.clock_offset_ns), kProbeFillerFlag);
            send_datagrams(session, prepared);
            packets += static_cast<std::uint32_t>(prepared.size());
            // With encryption on, 24 bytes of each datagram are left out of the count: one of 1024
            // bytes adds 1000.
            for (const auto& d : prepared) goodput += d.size() - (options.encrypt ? 24 : 0);
        }
        ++slice;
        // Sleeps to a point counted from the start, not for a fixed time. After a slow slice the
        // next ones follow without a pause until the schedule is met again.
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(slice));
    } while (Clock::now() - begin < duration && !stopping.load());
    // Recorded before it leaves: a test that has the client's result, or
    // waits for the burst's end, finds it here.
    with_record([&](HostRecord& r) {
        r.probe_replies.push_back({.host_goodput_bytes = goodput,
                                   .duration_ms = request.duration_ms,
                                   .wire_packets_sent = options.probe_reply_counts ? packets : 0});
    });
    if (options.hold_probe_replies) {
        std::unique_lock lock(mutex);
        // The wait gives up the mutex, so the record stays usable. The flag is not set back after
        // a release, so later probes pass straight through.
        probe_replies_go.wait(lock, [&] { return probe_replies_released; });
    }
    (void)session.control_out.send(
        probe_reply(goodput, 0, request.duration_ms,
                    options.probe_reply_counts ? std::optional(std::pair{packets, std::uint32_t{0}}) : std::nullopt));
}

// The pacer thread's loop. Each pass drains punches, then either runs one waiting probe or sends
// at most one video frame and one audio packet that are due, and sleeps briefly.
void TestHost::Impl::pace() {
    std::optional<OpusTone> tone;
    // If the encoder cannot be made, the host still runs, just without audio.
    if (auto made = OpusTone::create(440.0)) tone.emplace(std::move(*made));
    // 60 fps gives about 16.67 ms. Values below 1 count as 1, which also rules out a division by
    // zero.
    const auto frame_interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(options.fps, 1.0)));
    std::uint64_t video_sent = 0;
    std::uint64_t audio_sent = 0;
    std::shared_ptr<Live> last;
    Clock::time_point next_frame, next_audio;
    Bytes punch(64);

    while (!stopping.load()) {
        // Punches from the client prove its media socket is bound.
        {
            std::lock_guard lock(media_mutex);
            // MSG_DONTWAIT makes recv() fail once the queue is empty, so the drain does not hold
            // up the pacing.
            while (::recv(media_fd, punch.data(), punch.size(), MSG_DONTWAIT) > 0)
                with_record([](HostRecord& r) { ++r.punches; });
        }

        auto session = current();
        // A new session starts its schedule now; due times left from an earlier one would cause a
        // burst. The sent counters carry on, so frame_count and audio_count cover the host's whole
        // life.
        if (session != last) {
            last = session;
            next_frame = next_audio = Clock::now();
        }
        const auto now = Clock::now();
        if (session) {
            std::optional<engine::ProbeRequest> probe;
            {
                std::lock_guard lock(mutex);
                // Taken out under the lock but run after it is released, because run_probe() locks
                // the same mutex.
                probe = std::exchange(session->probe, std::nullopt);
            }
            if (probe) {
                run_probe(*session, *probe);
                // Starts a fresh pass, since `now` is out of date after the burst.
                continue;
            }
            const bool punched = with_record([](HostRecord& r) { return r.punches > 0; });
            // Video starts with the first punch: the wait for it is not made
            // up with a burst of frames the client's queue cannot hold.
            if (!punched) next_frame = now;
            if (options.stream_video && punched && !paused.load() &&
                (options.frame_count == 0 || video_sent < options.frame_count) && now >= next_frame) {
                // Held from the choice of the frame to its last datagram, so a test's send_frame()
                // cannot come in between.
                std::lock_guard lock(media_mutex);
                // A keyframe request is answered from the looping frames:
                // the next frame sent is the next one a decoder can start
                // from. A stream of a fixed length is sent whole instead.
                if (keyframe_wanted.exchange(false) && !options.frames.empty() && options.frame_count == 0)
                    video_sent = next_keyframe(options.frames, video_sent);
                const std::uint32_t id = session->next_frame_id++;
                // Given frames repeat in a loop: with three of them and video_sent = 7, index 1 is
                // sent.
                const Bytes data = options.frames.empty() ? synthetic_frame(id, options.frame_bytes, options.seed)
                                                          : options.frames[video_sent % options.frames.size()];
                send_frame_locked(*session, id, data, 0, true);
                ++video_sent;
                // Steps from the due time and not from now, which keeps the average rate: a pacer
                // that fell behind catches up one frame per pass.
                next_frame += frame_interval;
            }
            if (options.audio && tone && !paused.load() &&
                (options.audio_count == 0 || audio_sent < options.audio_count) && now >= next_audio) {
                // With 3 packets on and 2 off the period is 5: packets 0 to 2 sound, 3 and 4 are
                // silent, and packet 5 is phase 0 again, a new onset. With no off part the modulo
                // is not evaluated, so a period of zero does no harm.
                const std::uint64_t period = std::uint64_t{options.audio_burst_on} + options.audio_burst_off;
                const std::uint64_t phase = options.audio_burst_off == 0 ? 1 : audio_sent % period;
                const bool sounding = options.audio_burst_off == 0 || phase < options.audio_burst_on;
                const auto packet = tone->next_packet(sounding);
                // Reported after encoding and just before the send, so the time given does not
                // include the encoder's work.
                if (options.audio_burst_off != 0 && phase == 0 && options.on_audio_onset)
                    options.on_audio_onset(Clock::now());
                // The sequence number moves on even when the send fails, so the client sees a gap.
                // audio_sent does not, so the next packet repeats the same burst phase.
                if (session->connection
                        .send_datagram(
                            audio_datagram(session->audio_seq++, host_clock_ns(options.clock_offset_ns), packet))
                        .has_value()) {
                    ++audio_sent;
                    with_record([](HostRecord& r) { ++r.audio_sent; });
                }
                // Matches the 10 ms each Opus packet holds.
                next_audio += std::chrono::milliseconds(10);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

TestHost::TestHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestHost::~TestHost() { stop(); }

// Each failure returns before a thread exists, so dropping `impl` is cleanup enough.
std::expected<std::unique_ptr<TestHost>, std::string> TestHost::start(TestHostOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto identity = quic::generate_identity();
    if (!identity) return std::unexpected("host identity: " + identity.error().text());
    auto fingerprint = quic::fingerprint_of_pem(identity->cert_pem);
    if (!fingerprint) return std::unexpected("host fingerprint: " + fingerprint.error().text());
    impl->fingerprint = *fingerprint;

    std::error_code ec;
    const auto bind_address = asio::ip::make_address(impl->options.bind, ec);
    if (ec) return std::unexpected("bad bind address " + impl->options.bind);
    quic::ServerConfig config{
        .cert_pem = identity->cert_pem, .key_pem = identity->key_pem, .bind = {bind_address, impl->options.port}};
    auto endpoint = quic::make_server_endpoint(impl->io.get_executor(), config);
    if (!endpoint) return std::unexpected("server endpoint: " + endpoint.error().text());
    // Read back from the endpoint, because a requested port of 0 leaves the choice to the system.
    impl->port = endpoint->local_address().port();
    impl->endpoint = std::move(*endpoint);

    impl->media_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, impl->options.bind.c_str(), &local.sin_addr);
    socklen_t length = sizeof local;
    // The port in `local` is still 0, so bind() picks a free one and getsockname() writes it back.
    // The chain stops at the first failing call, whose errno the message then reports.
    if (impl->media_fd < 0 || ::bind(impl->media_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(impl->media_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::unexpected(std::format("media socket: {}", IoError::last_os_error().debug_string()));
    impl->media_port = ntohs(local.sin_port);
    // Asks for 8 MiB, room for large frames sent in one go; the kernel may grant less.
    const int buffer = 8 << 20;
    ::setsockopt(impl->media_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

    // The threads keep this bare pointer. The Impl stays at its heap address when its owner moves
    // into the TestHost, and stop() joins both threads before it is freed.
    auto* raw = impl.get();
    raw->accepting = asio::co_spawn(raw->io, raw->accept_loop(), asio::use_future);
    raw->io_thread = std::thread([raw] { raw->io.run(); });
    raw->pacer = std::thread([raw] { raw->pace(); });
    return std::unique_ptr<TestHost>(new TestHost(std::move(impl)));
}

std::uint16_t TestHost::port() const { return impl_->port; }
const quic::Fingerprint& TestHost::fingerprint() const { return impl_->fingerprint; }
std::string TestHost::fingerprint_hex() const { return to_hex(impl_->fingerprint); }

// Returns a copy made under the lock, so the caller can read it while the host goes on writing.
HostRecord TestHost::record() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->record;
}

// `done` runs with the mutex held, so it must not call record() or other methods that lock it.
bool TestHost::wait_for(const std::function<bool(const HostRecord&)>& done) const {
    return wait_until([&] {
        std::lock_guard lock(impl_->mutex);
        return done(impl_->record);
    });
}

bool TestHost::send_datagram(const Bytes& datagram) {
    auto session = impl_->current();
    return session && session->connection.send_datagram(datagram).has_value();
}

// True means queued for write_control(), not yet sent.
bool TestHost::send_control(const Bytes& payload) {
    auto session = impl_->current();
    return session && session->control_out.send(payload).has_value();
}

// The id is the caller's own and does not move the pacer's counter. Returns nothing when there is
// no session.
std::optional<std::chrono::steady_clock::time_point> TestHost::send_frame(std::uint32_t frame_id, const Bytes& data,
                                                                          std::uint32_t flags) {
    auto session = impl_->current();
    if (!session) return std::nullopt;
    std::lock_guard lock(impl_->media_mutex);
    return impl_->send_frame_locked(*session, frame_id, data, flags, false);
}

void TestHost::close_connection() {
    auto session = impl_->current();
    if (!session) return;
    // Runs on the io thread; the captured owner keeps the session alive until then.
    asio::post(impl_->io, [session] { session->connection.close(0, "host closed"); });
}

void TestHost::pause_media() { impl_->paused = true; }

void TestHost::release_probe_replies() {
    {
        // Setting the flag under the mutex keeps the pacer from missing the wake-up between its
        // check and its wait.
        std::lock_guard lock(impl_->mutex);
        impl_->probe_replies_released = true;
    }
    impl_->probe_replies_go.notify_all();
}

void TestHost::stop() {
    // The exchange lets one caller through, so the destructor may follow an explicit stop().
    if (!impl_ || impl_->stopping.exchange(true)) return;
    // A reply still held would keep the pacer from ending.
    release_probe_replies();
    // Joined while the io thread still runs, so the endpoint is not closed under a pacer that is
    // still sending.
    if (impl_->pacer.joinable()) impl_->pacer.join();
    // The close runs on the io thread, which has to keep running until the accept loop has ended.
    asio::post(impl_->io, [impl = impl_.get()] {
        if (impl->endpoint) impl->endpoint->close(0, "host stopping");
    });
    {
        std::lock_guard lock(impl_->mutex);
        impl_->live.reset();
    }
    impl_->guard.reset();
    // Shutting the endpoint down closes every connection, which sends the
    // closes, and only then ends the accept loop: once it has ended, the
    // closes are out, and whatever still waits ends with the runtime.
    if (impl_->accepting.valid()) (void)impl_->accepting.wait_for(kHangGuard);
    // Dropping the guard is not enough: a coroutine that still waits would keep run() going. The
    // wait above has a time limit, so this is reached even if the accept loop hangs.
    impl_->io.stop();
    if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

// Two lower-case digits per byte, with leading zeros kept: 0A FF becomes "0aff".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) out += std::format("{:02x}", b);
    return out;
}

// The reverse of to_hex() for a 32-byte fingerprint, taking either letter case. A wrong length or
// a character that is not a hex digit gives nothing.
std::optional<quic::Fingerprint> fingerprint_from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    quic::Fingerprint out{};
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[2 * i + j];
            // The first digit moves up as the second comes in: "3f" gives 3, then 3 * 16 + 15 =
            // 63.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

// Works in two passes: the first finds the start codes, the second walks the NAL units and cuts
// before one that opens a new picture. Bytes ahead of the first start code go with the first unit,
// and a stream without a picture gives an empty list.
std::vector<Bytes> split_hevc_access_units(std::span<const std::uint8_t> stream) {
    // NAL unit start offsets (at their start codes).
    std::vector<std::pair<std::size_t, std::size_t>> nals;  // (start code offset, payload offset)
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            // A four-byte start code 00 00 00 01 matches at its second byte. Stepping back one
            // keeps its leading zero with the new unit and off the end of the previous one.
            const std::size_t start = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
            nals.emplace_back(start, i + 3);
            // Together with the loop's own step, this skips the three bytes of the start code.
            i += 2;
        }
    }
    std::vector<Bytes> units;
    std::size_t unit_start = 0;
    bool unit_has_picture = false;
    for (std::size_t n = 0; n < nals.size(); ++n) {
        const auto [start, payload] = nals[n];
        // The two header bytes and one byte after them must exist, as the checks below read them.
        // A shorter piece at the end of the stream is not examined, but its bytes stay in the last
        // unit.
        if (payload + 2 >= stream.size()) continue;
        const unsigned type = (stream[payload] >> 1) & 0x3F;
        const bool vcl = type < 32;
        // The top bit after the two-byte header marks the first slice segment of a picture.
        // Further slices of the same picture have it clear and stay in the unit.
        const bool first_slice = vcl && payload + 2 < stream.size() && (stream[payload + 2] & 0x80) != 0;
        // A parameter set, delimiter or prefix SEI, or a picture's first
        // slice, after a picture has been seen starts the next unit.
        const bool starts_unit = first_slice || type == 32 || type == 33 || type == 34 || type == 35 || type == 39;
        // Without the picture check, each parameter set would be cut off alone. For types 32, 33,
        // 34, 19, 1, with first slices in the last two, the only cut is before the 1, so the sets
        // stay with picture 19.
        if (starts_unit && unit_has_picture) {
            units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(unit_start),
                               stream.begin() + static_cast<std::ptrdiff_t>(start));
            unit_start = start;
            unit_has_picture = false;
        }
        if (vcl) unit_has_picture = true;
    }
    // The last unit has no successor to cut it off, so it is added here. Trailing parameter sets
    // with no picture after them are dropped if a cut has set them apart.
    if (unit_has_picture) units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(unit_start), stream.end());
    return units;
}

}  // namespace kestrolan::testing
