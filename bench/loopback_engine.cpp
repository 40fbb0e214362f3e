#include "loopback_engine.h"

#include <format>

#include "engine/media_loop.h"
#include "engine/session_frame_source.h"
#include "engine/worker.h"
#include "media/media_session.h"
#include "media/udp.h"
#include "testing/address_text.h"

namespace kestrolan::bench {
namespace {

// These constants go to both the sender's options and the session's config. The two ends must
// agree on them, so change a value here and not at one of its uses.
constexpr std::array<std::uint8_t, 16> kKey{0x21, 0x9e, 0x04, 0x77, 0xc3, 0x5a, 0x10, 0xee,
                                            0x8b, 0x33, 0x6f, 0x02, 0xd9, 0x41, 0xa6, 0x18};
constexpr std::uint32_t kSalt = 0x0BADCAFE;
constexpr std::size_t kShard = 1200;
constexpr std::uint16_t kDataPerBlock = 32;
constexpr std::uint8_t kRecoveryPct = 20;

}  // namespace

std::expected<LoopbackEngine, std::string> start_loopback_engine(Mode mode) {
    auto port = media::reserve_udp_port();
    if (!port) return std::unexpected("no loopback port");
    auto host = testing::MediaSender::connect(std::format("127.0.0.1:{}", *port), {.shard_payload = kShard,
                                                                                   .max_data_per_block = kDataPerBlock,
                                                                                   .recovery_pct = kRecoveryPct,
                                                                                   .encrypt = true,
                                                                                   .key = kKey,
                                                                                   .salt = kSalt});
    if (!host) return std::unexpected("media sender: " + host.error().debug_string());
    auto transport =
        testing::udp_connect(std::format("127.0.0.1:{}", *port), std::format("127.0.0.1:{}", host->local_port()));
    if (!transport) return std::unexpected("media socket: " + transport.error().debug_string());

    media::Config config;
    config.key = kKey;
    config.salt = kSalt;
    config.shard_payload = kShard;
    config.max_frame_bytes = 8 << 20;
    config.max_data_per_block = kDataPerBlock;
    config.recovery_pct = kRecoveryPct;
    config.role = media::SessionRole::Client;
    config.encrypt = true;
    // Read before the transport is moved into the session. The frame source gets the bare
    // descriptor to wait on, while the socket itself belongs to the session.
    const int media_fd = transport->fd();
    auto session =
        media::Session::create(std::move(config), std::make_unique<media::UdpTransport>(std::move(*transport)));
    if (!session) return std::unexpected("session: " + session.error().debug_string());

    // The engine's own source, which idles on the socket, so the hand-off
    // measured here is the one the client has.
    auto source = std::make_shared<std::unique_ptr<engine::FrameSource>>(
        std::make_unique<engine::SessionFrameSource>(std::move(*session), media_fd));
    engine::ConnectParams params;
    params.host = testing::loopback_host(9777);
    params.mode = mode;
    // A unique_ptr would make the lambda move-only, so the source travels inside a shared_ptr. The
    // worker moves it out, which means the lambda can do its work once.
    auto client = engine::NativeClient::connect_with_worker(std::move(params), [source, mode](engine::WorkerInputs in) {
        // With no control connection to negotiate over, the answer repeats the requested mode. It
        // is sent before media_loop takes over the thread.
        engine::HandshakeResult result;
        result.mode = mode;
        (void)in.handshake.send(engine::HandshakeAnswer(result));
        engine::media_loop({.source = std::move(*source),
                            .frames = std::move(in.ends.frame_tx),
                            .stop = in.shared.stop,
                            .probe = in.shared.probe,
                            .frames_evicted = in.shared.frames_evicted,
                            .control = std::move(in.ends.loss_tx)});
    });
    if (!client) return std::unexpected("engine: " + client.error().debug_string());
    return LoopbackEngine{std::move(*client), std::move(*host)};
}

}  // namespace kestrolan::bench
