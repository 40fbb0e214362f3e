#include "engine/worker.h"

#include <fcntl.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <thread>
#include <vector>

#include "base/host_address.h"
#include "engine/clock_sync.h"
#include "engine/media_loop.h"
#include "engine/quic_links.h"
#include "engine/session_frame_source.h"
#include "engine/tasks.h"
#include "engine/welcome_config.h"
#include "log/log.h"
#include "media/media_session.h"
#include "media/udp.h"
#include "quic/endpoint.h"
#include "quic/io.h"

namespace kestrolan::engine {
namespace {

constexpr std::string_view kCloseReason = "client closed";

// What the set-up hands on to the running state.
struct Established {
    quic::Connection connection;
    std::unique_ptr<ControlStream> control;
    std::unique_ptr<FrameSource> media;
    std::jthread punch;
};

// What runs once the worker has answered, until the engine stops.
struct Running {
    std::thread media_loop;
    quic::Connection connection;
    // Dropped last: the punch thread goes with the worker, after the close.
    std::jthread punch;
};

void log_host_resolved(const quic::Welcome& welcome) {
    if (welcome.compositor != CompositorPref::Auto)
        log::info(kClientLogTarget, "host resolved compositor", {{"compositor", canonical_name(welcome.compositor)}});
    if (welcome.gamepad != GamepadPref::Auto)
        log::info(kClientLogTarget, "host resolved gamepad backend", {{"gamepad", canonical_name(welcome.gamepad)}});
}

// Connects, checks the host's certificate, exchanges Hello, Welcome and
// Start, estimates the clock offset and opens the media socket and session,
// in that order; every failure is the worker's one answer.
asio::awaitable<std::expected<Established, KestrolanError>> set_up(WorkerInputs& in, HandshakeResult& result) {
    using Fail = std::unexpected<KestrolanError>;
    auto executor = co_await asio::this_coro::executor;

    const ConnectParams& params = in.params;

    auto endpoint =
        quic::client_pinned_with_identity(executor, params.pin, params.identity ? &*params.identity : nullptr);
    if (!endpoint) co_return Fail(endpoint.error().to_kestrolan_error());

    auto connection = endpoint->endpoint.connect(quic::udp_endpoint(params.host), quic::kServerName);
    if (!connection) co_return Fail(KestrolanError::invalid_arg("connect"));

    if (auto handshake = co_await connection->handshake(); !handshake) {
        // Only a certificate we actually saw, and that differs from the pin,
        // is a trust failure; anything else is the network's, and a host
        // that never answered is a time-out.
        if (params.pin) {
            const auto observed = endpoint->observed->load();
            if (observed && *observed != *params.pin) co_return Fail(KestrolanError::crypto());
        }
        co_return Fail(handshake.error().handshake_error());
    }
    result.host_fingerprint = endpoint->observed->load().value_or(quic::Fingerprint{});

    auto stream = co_await connection->open_bi();
    if (!stream) co_return Fail(KestrolanError::io(stream.error().to_io_error()));

    quic::Hello hello;
    hello.version = 2;
    hello.mode = params.mode;
    hello.compositor = params.compositor;
    hello.gamepad = params.gamepad;
    hello.bitrate_kbps = params.bitrate_kbps;
    hello.hello_text = params.hello_text;
    hello.hello_flag = params.hello_flag;
    if (auto sent = co_await quic::write_msg(stream->send, hello.encode()); !sent)
        co_return Fail(KestrolanError::io(sent.error()));

    auto welcome_bytes = co_await quic::read_msg(stream->recv);
    if (!welcome_bytes) co_return Fail(KestrolanError::io(welcome_bytes.error()));
    auto welcome = quic::Welcome::decode(*welcome_bytes);
    if (!welcome) co_return Fail(welcome.error());
    log_host_resolved(*welcome);

    const auto media_port = media::reserve_udp_port();
    if (!media_port) co_return Fail(KestrolanError::io(media_port.error()));

    if (auto sent = co_await quic::write_msg(stream->send, quic::Start::encode(*media_port)); !sent)
        co_return Fail(KestrolanError::io(sent.error()));

    auto control = std::make_unique<QuicControlStream>(executor, std::move(*stream));
    if (const auto estimate = co_await clock_sync(*control)) {
        log::info(
            kClientLogTarget, "clock skew estimated (host-client)",
            {{"offset_ns", estimate->offset_ns}, {"rtt_us", estimate->rtt_ns / 1000}, {"rounds", estimate->rounds}});
        result.clock_offset_ns = estimate->offset_ns;
    }

    auto transport =
        media::UdpTransport::connect(HostAddress::ipv4_any(*media_port), params.host.with_port(welcome->udp_port));
    if (!transport) co_return Fail(KestrolanError::io(transport.error()));

    std::jthread punch;
    if (const int duplicate = ::fcntl(transport->fd(), F_DUPFD_CLOEXEC, 3); duplicate >= 0)
        punch = media::spawn_data_punch(duplicate, in.shared.stop);

    const int media_fd = transport->fd();
    auto session =
        media::Session::create(session_config(*welcome), std::make_unique<media::UdpTransport>(std::move(*transport)));
    if (!session) {
        // No engine object will exist to stop the punch thread later; the
        // handle's end joins it before the answer goes out.
        in.shared.stop->store(true);
        co_return Fail(session.error());
    }

    result.mode = welcome->mode;
    result.compositor = welcome->compositor;
    result.gamepad = welcome->gamepad;
    result.welcome_u32_at_55 = welcome->u32_at_55;
    result.welcome_byte_at_59 = welcome->byte_at_59;
    result.color = welcome->color;
    co_return Established{.connection = std::move(*connection),
                          .control = std::move(control),
                          .media = std::make_unique<SessionFrameSource>(std::move(*session), media_fd),
                          .punch = std::move(punch)};
}

// Set-up, answer, tasks; returns what runs (or nothing after a failure).
asio::awaitable<std::optional<Running>> worker_main(asio::io_context& io, WorkerInputs& in) {
    HandshakeResult result;
    auto established = co_await set_up(in, result);
    if (!established) {
        (void)in.handshake.try_send(std::unexpected(established.error()));
        co_return std::nullopt;
    }
    (void)in.handshake.try_send(result);  // connect may have given up: then nobody hears it
    in.handshake.reset();

    auto link = std::make_shared<QuicDatagramLink>(established->connection);
    auto& ends = in.ends;
    asio::co_spawn(io, input_uplink(link, std::move(ends.input_rx)), asio::detached);
    asio::co_spawn(io, mic_uplink(link, std::move(ends.mic_rx)), asio::detached);
    asio::co_spawn(io, rich_uplink(link, std::move(ends.rich_rx)), asio::detached);
    asio::co_spawn(
        asio::make_strand(io),
        control_task(std::move(established->control), std::move(ends.ctrl_rx), in.shared.mode, in.shared.probe),
        asio::detached);
    asio::co_spawn(io,
                   datagram_demux(link, {.audio = std::move(ends.audio_tx),
                                         .rumble = std::move(ends.rumble_tx),
                                         .hidout = std::move(ends.hidout_tx),
                                         .hdr = std::move(ends.hdr_tx)}),
                   asio::detached);
    asio::co_spawn(io, close_watcher(link, in.shared.stop), asio::detached);

    MediaLoopParams loop{.source = std::move(established->media),
                         .frames = std::move(ends.frame_tx),
                         .stop = in.shared.stop,
                         .probe = in.shared.probe,
                         .frames_evicted = in.shared.frames_evicted,
                         .frames_turned_away = in.shared.frames_turned_away,
                         .control = std::move(ends.loss_tx)};
    std::thread media([loop = std::move(loop)]() mutable { run_media_loop(std::move(loop)); });
    co_return Running{.media_loop = std::move(media),
                      .connection = std::move(established->connection),
                      .punch = std::move(established->punch)};
}

asio::awaitable<void> close_connection(quic::Connection connection) {
    connection.close(0, kCloseReason);
    // Give the close a moment to leave before the runtime goes away; the
    // host's acknowledgement is not awaited.
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await settle.async_wait(asio::use_awaitable);
}

}  // namespace

void worker_thread_body(WorkerInputs inputs) {
    asio::io_context io(2);
    auto keep_running = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    try {
        for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
    } catch (const std::system_error& e) {
        (void)inputs.handshake.try_send(std::unexpected(KestrolanError::io(IoError::from_errno(e.code().value()))));
        io.stop();
        for (auto& t : runners) t.join();
        return;
    }

    {
        auto running = asio::co_spawn(io, worker_main(io, inputs), asio::use_future);
        std::optional<Running> started;
        try {
            started = running.get();
        } catch (...) {
            // An unexpected failure inside the set-up: connect hears nothing
            // and sees the answer queue close.
        }
        if (started) {
            started->media_loop.join();
            try {
                asio::co_spawn(io, close_connection(std::move(started->connection)), asio::use_future).get();
            } catch (...) {}
        }
    }

    // Dropping the inputs first lets the application's accessors report the
    // worker gone; then the runtime ends with every task still waiting in it.
    inputs = WorkerInputs{};
    keep_running.reset();
    io.stop();
    for (auto& t : runners) t.join();
}

}  // namespace kestrolan::engine
