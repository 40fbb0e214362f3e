// The QUIC layer against the loopback test host: pinning, client
// identities, streams, datagrams and closing.
#include "quic/endpoint.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "base/queue.h"
#include "quic/identity.h"
#include "quic/io.h"
#include "testing/quic_host.h"
#include "testing/wait_until.h"

namespace kestrolan::quic {
namespace {

using testing::kHangGuard;
using testing::QuicTestHost;
using namespace std::chrono_literals;

// Runs one client coroutine to completion on a fresh runtime; the hang
// guard fails the test instead of letting it hang.
template <class T>
T run_client(std::function<asio::awaitable<T>(asio::any_io_executor)> body) {
    asio::io_context context(1);
    std::optional<T> result;
    asio::co_spawn(context, body(context.get_executor()), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result = std::move(value);
        context.stop();
    });
    context.run_for(kHangGuard);
    if (!result) ADD_FAILURE() << "client did not finish within the hang guard";
    return result.value_or(T{});
}

asio::ip::udp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

const ClientIdentity& client_identity() {
    static const ClientIdentity identity = generate_identity().value();
    return identity;
}

// Echoes every message on every stream back, and every datagram.
QuicTestHost::Handler echo_host() {
    return [](Connection conn) -> asio::awaitable<void> {
        if (!co_await conn.handshake()) co_return;
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [conn]() mutable -> asio::awaitable<void> {
                while (auto d = co_await conn.read_datagram()) conn.send_datagram(*d);
            },
            asio::detached);
        while (auto bi = co_await conn.accept_bi()) {
            asio::co_spawn(
                executor,
                [bi = *bi]() mutable -> asio::awaitable<void> {
                    while (auto msg = co_await read_msg(bi.recv)) {
                        if (!co_await write_msg(bi.send, *msg)) break;
                    }
                    bi.send.finish();
                },
                asio::detached);
        }
    };
}

struct HandshakeOutcome {
    bool ok = false;
    std::string error;
    std::optional<Fingerprint> observed;
};

// Who ends the connection once the client's handshake is through.
//
// The client's handshake completes before the host has read its Finished,
// so a close the client sends at once may reach the host before the host's
// handler has looked at the connection; a handshake awaited after the
// connection has ended reports how it ended, not that it had completed. A
// host whose handler must still look therefore ends the connection itself,
// and the client waits for that.
enum class Ending { ClientCloses, HostCloses };

HandshakeOutcome handshake_with(std::uint16_t port, std::optional<Fingerprint> pin, const ClientIdentity* identity,
                                Ending ending = Ending::ClientCloses) {
    return run_client<HandshakeOutcome>([&](asio::any_io_executor ex) -> asio::awaitable<HandshakeOutcome> {
        auto client = client_pinned_with_identity(ex, pin, identity);
        if (!client) co_return HandshakeOutcome{false, "endpoint: " + client.error().text(), {}};
        auto conn = client->endpoint.connect(loopback(port), kServerName);
        if (!conn) co_return HandshakeOutcome{false, "connect: " + conn.error().text, {}};
        auto hs = co_await conn->handshake();
        HandshakeOutcome out{hs.has_value(), hs ? "" : hs.error().text(), client->observed->load()};
        if (hs && ending == Ending::ClientCloses) conn->close(0, "done");
        if (hs && ending == Ending::HostCloses) {
            const ConnectionError end = co_await conn->closed();
            if (end.kind() != ConnectionError::Kind::ApplicationClosed) out = {false, "ended: " + end.text(), {}};
        }
        co_return out;
    });
}

TEST(QuicPinning, HostCertificateIsRecordedAndCheckedAgainstThePin) {
    auto host = QuicTestHost::start(echo_host()).value();
    Fingerprint wrong = host->fingerprint();
    wrong[31] ^= 1;

    struct Case {
        const char* name;
        std::optional<Fingerprint> pin;
        bool succeeds;
    };
    const Case cases[] = {
        {"no pin accepts any certificate", std::nullopt, true},
        {"matching pin", host->fingerprint(), true},
        {"pin differing in one byte", wrong, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandshakeOutcome out = handshake_with(host->port(), c.pin, &client_identity());
        EXPECT_EQ(out.ok, c.succeeds) << out.error;
        // Recorded whether or not the pin matched.
        EXPECT_EQ(out.observed, host->fingerprint());
        if (!c.succeeds) {
            EXPECT_NE(out.error.find("access denied"), std::string::npos) << out.error;
        }
    }
}

TEST(QuicPinning, HostThatCannotProveItsKeyFailsEvenWithTheRightPin) {
    const ClientIdentity other = generate_identity().value();
    auto host = QuicTestHost::start(echo_host(), {.identity = std::nullopt, .foreign_key_pem = other.key_pem}).value();
    const HandshakeOutcome out = handshake_with(host->port(), host->fingerprint(), &client_identity());
    EXPECT_FALSE(out.ok);
    // GnuTLS checks the handshake signature before the certificate callback
    // runs, so nothing (and never a different fingerprint) is recorded.
    EXPECT_TRUE(!out.observed || *out.observed == host->fingerprint());
}

// The code points of a ClientHello's signature_algorithms extension, in order.
std::vector<std::uint16_t> offered_signature_schemes(std::span<const std::uint8_t> hello) {
    constexpr unsigned kSignatureAlgorithms = 13;
    std::vector<std::uint16_t> schemes;
    const gnutls_datum_t data{const_cast<std::uint8_t*>(hello.data()), static_cast<unsigned>(hello.size())};
    const auto read = [](void* out, unsigned type, const unsigned char* body, unsigned size) -> int {
        if (type != kSignatureAlgorithms || size < 2) return 0;
        const std::size_t end = std::min<std::size_t>(size, 2 + ((body[0] << 8) | body[1]));
        for (std::size_t i = 2; i + 1 < end; i += 2)
            static_cast<std::vector<std::uint16_t>*>(out)->push_back(
                static_cast<std::uint16_t>((body[i] << 8) | body[i + 1]));
        return 0;
    };
    EXPECT_EQ(gnutls_ext_raw_parse(&schemes, read, &data, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO), 0);
    return schemes;
}

// What the verifier says it supports is what the client actually offers.
TEST(QuicPinning, ClientHelloOffersTheVerifierSchemesInOrder) {
    std::mutex mutex;
    std::optional<std::vector<std::uint16_t>> offered;
    QuicTestHost::Options options;
    options.on_client_hello = [&](std::span<const std::uint8_t> hello) {
        std::lock_guard lock(mutex);
        offered = offered_signature_schemes(hello);
    };
    auto host = QuicTestHost::start(echo_host(), std::move(options)).value();
    const HandshakeOutcome out = handshake_with(host->port(), std::nullopt, nullptr);
    ASSERT_TRUE(out.ok) << out.error;
    const auto schemes = PinVerify::supported_verify_schemes();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(*offered, std::vector<std::uint16_t>(schemes.begin(), schemes.end()));
}

TEST(QuicIdentity, HostSeesTheClientCertificateOrNone) {
    // The host hands on what it saw (or why its handshake failed), then ends
    // the connection: the client waits for that close, so the host has
    // looked before the connection ends.
    using Seen = std::expected<std::optional<Fingerprint>, std::string>;
    auto [seen_tx, seen_rx] = make_unbounded<Seen>();
    auto host = QuicTestHost::start([tx = std::move(seen_tx)](Connection conn) -> asio::awaitable<void> {
                    auto hs = co_await conn.handshake();
                    (void)tx.send(hs ? Seen(conn.peer_fingerprint()) : std::unexpected(hs.error().text()));
                    conn.close(0, "seen");
                    co_await conn.closed();
                }).value();

    const ClientIdentity second = generate_identity().value();
    // Two certificates in the text: only the first is presented. A key text
    // with a certificate block before the key still loads.
    const ClientIdentity two_certs{client_identity().cert_pem + second.cert_pem,
                                   second.cert_pem + client_identity().key_pem};
    // Whatever follows the certificate and the key is not read.
    const std::string broken_block = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
    const ClientIdentity trailing_junk{client_identity().cert_pem + broken_block,
                                       client_identity().key_pem + broken_block + "-----BEGIN EC PRIVATE KEY-----\n"};
    struct Case {
        const char* name;
        const ClientIdentity* identity;
        std::optional<Fingerprint> expected;
    };
    const Case cases[] = {
        {"single certificate", &client_identity(), fingerprint_of_pem(client_identity().cert_pem).value()},
        {"first of two certificates", &two_certs, fingerprint_of_pem(client_identity().cert_pem).value()},
        {"broken blocks after both", &trailing_junk, fingerprint_of_pem(client_identity().cert_pem).value()},
        {"no identity", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandshakeOutcome out = handshake_with(host->port(), std::nullopt, c.identity, Ending::HostCloses);
        ASSERT_TRUE(out.ok) << out.error;
        // Handed on before the host's close, which the client has seen.
        const auto seen = seen_rx.recv_timeout(kHangGuard);
        ASSERT_TRUE(seen.has_value());
        ASSERT_TRUE(seen->has_value()) << "the host's handshake: " << seen->error();
        EXPECT_EQ(**seen, c.expected);
    }
}

TEST(QuicIdentity, BadIdentityTextsAreRefusedWithTheirPrefix) {
    const ClientIdentity other = generate_identity().value();
    struct Case {
        const char* name;
        ClientIdentity identity;
        std::string prefix;
    };
    const Case cases[] = {
        {"no certificate block", {"junk", client_identity().key_pem}, "client cert pem: "},
        {"broken certificate body",
         {"-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n", client_identity().key_pem},
         "client cert pem: "},
        {"certificate only in the key text",
         {client_identity().cert_pem, client_identity().cert_pem},
         "client key pem: "},
        {"key of another certificate", {client_identity().cert_pem, other.key_pem}, "client auth: "},
    };
    asio::io_context context;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = client_pinned_with_identity(context.get_executor(), std::nullopt, &c.identity);
        ASSERT_FALSE(client.has_value());
        EXPECT_TRUE(client.error().text().starts_with(c.prefix)) << client.error().text();
        EXPECT_GT(client.error().text().size(), c.prefix.size());
    }
}

TEST(QuicEndpoint, RefusesIpv6TargetsWhenStartingTheConnection) {
    asio::io_context context;
    auto client = client_pinned_with_identity(context.get_executor(), std::nullopt, nullptr).value();
    EXPECT_EQ(client.endpoint.local_address().address(), asio::ip::address_v4::any());
    auto conn = client.endpoint.connect({asio::ip::address_v6::loopback(), 9777}, kServerName);
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().text.find("invalid remote address"), std::string::npos);
}

TEST(QuicEndpoint, HandshakeToNobodyTimesOut) {
    // A bound socket that never answers.
    asio::io_context quiet_context;
    asio::ip::udp::socket quiet(quiet_context, loopback(0));
    const auto port = quiet.local_endpoint().port();
    const auto started = std::chrono::steady_clock::now();
    const HandshakeOutcome out = handshake_with(port, std::nullopt, nullptr);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "timed out");
    EXPECT_FALSE(out.observed.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 7s);
}

// Only silence (the idle time-out) is a time-out for the callers of a
// handshake; a host that answered and refused stays an I/O failure with the
// transport's text.
TEST(QuicEndpoint, HandshakeFailuresReadAsTimeoutOnlyForSilence) {
    using Kind = ConnectionError::Kind;
    const std::pair<ConnectionError, std::string> cases[] = {
        {{Kind::TimedOut, 0, {}}, "Timeout"},
        {{Kind::ApplicationClosed, 1, "busy"}, R"x(Io(Custom { kind: Other, error: "closed by peer: 1 (busy)" }))x"},
        {{Kind::Reset, 0, {}}, R"x(Io(Custom { kind: Other, error: "reset by peer" }))x"},
    };
    for (const auto& [error, want] : cases) EXPECT_EQ(error.handshake_error().debug_string(), want) << error.text();
}

struct StreamOutcome {
    std::vector<std::vector<std::uint8_t>> echoed;
    std::string error;
};

TEST(QuicStream, MessagesOfEverySizeComeBackWhole) {
    auto host = QuicTestHost::start(echo_host()).value();
    const std::vector<std::vector<std::uint8_t>> messages = {
        {}, {0x42}, std::vector<std::uint8_t>(1500, 0xA5), std::vector<std::uint8_t>(65535, 0x3C)};
    auto out = run_client<StreamOutcome>([&](asio::any_io_executor ex) -> asio::awaitable<StreamOutcome> {
        auto client = client_pinned_with_identity(ex, std::nullopt, &client_identity()).value();
        auto conn = client.endpoint.connect(loopback(host->port()), kServerName).value();
        StreamOutcome o;
        if (auto hs = co_await conn.handshake(); !hs) co_return StreamOutcome{{}, hs.error().text()};
        auto bi = (co_await conn.open_bi()).value();
        for (const auto& m : messages) {
            if (auto w = co_await write_msg(bi.send, m); !w)
                co_return StreamOutcome{o.echoed, w.error().debug_string()};
        }
        for (std::size_t i = 0; i < messages.size(); ++i) {
            auto r = co_await read_msg(bi.recv);
            if (!r) co_return StreamOutcome{o.echoed, r.error().debug_string()};
            o.echoed.push_back(std::move(*r));
        }
        const std::vector<std::uint8_t> too_long(65536);
        auto refused = co_await write_msg(bi.send, too_long);
        o.error = refused ? "accepted" : refused.error().debug_string();
        conn.close(0, "done");
        co_return o;
    });
    EXPECT_EQ(out.echoed, messages);
    EXPECT_EQ(out.error, "Custom { kind: Other, error: TooLong(65536) }");
}

TEST(QuicStream, StreamEndingMidMessageReportsTheBytesRead) {
    // The host sends a length of 10, three bytes, and finishes the stream.
    auto host = QuicTestHost::start([](Connection conn) -> asio::awaitable<void> {
                    if (!co_await conn.handshake()) co_return;
                    auto bi = co_await conn.accept_bi();
                    if (!bi) co_return;
                    co_await read_msg(bi->recv);
                    const std::uint8_t partial[] = {10, 0, 1, 2, 3};
                    co_await bi->send.write_all(partial);
                    bi->send.finish();
                    co_await conn.closed();
                }).value();
    auto out = run_client<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        auto client = client_pinned_with_identity(ex, std::nullopt, nullptr).value();
        auto conn = client.endpoint.connect(loopback(host->port()), kServerName).value();
        if (!co_await conn.handshake()) co_return "no handshake";
        auto bi = (co_await conn.open_bi()).value();
        co_await write_msg(bi.send, std::vector<std::uint8_t>{1});
        auto r = co_await read_msg(bi.recv);
        conn.close(0, "done");
        co_return r ? "read" : r.error().debug_string();
    });
    EXPECT_EQ(out, "Custom { kind: Other, error: FinishedEarly(3) }");
}

struct DatagramOutcome {
    std::vector<std::uint8_t> echoed;
    std::optional<std::size_t> max_size;
    std::optional<DatagramError> too_large;
    std::optional<DatagramError> after_close;
};

TEST(QuicDatagram, RoundTripAndRefusals) {
    auto host = QuicTestHost::start(echo_host()).value();
    auto out = run_client<DatagramOutcome>([&](asio::any_io_executor ex) -> asio::awaitable<DatagramOutcome> {
        auto client = client_pinned_with_identity(ex, std::nullopt, nullptr).value();
        auto conn = client.endpoint.connect(loopback(host->port()), kServerName).value();
        DatagramOutcome o;
        if (!co_await conn.handshake()) co_return o;
        o.max_size = conn.max_datagram_size();
        const std::vector<std::uint8_t> payload(*o.max_size, 0x5A);
        if (!conn.send_datagram(payload)) co_return o;
        // Datagrams are unreliable, and a loaded machine does drop them on
        // loopback: keep resending until the echo arrives.
        auto echo_arrived = std::make_shared<bool>(false);
        asio::co_spawn(
            ex,
            [conn, payload, echo_arrived]() mutable -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (!*echo_arrived) {
                    timer.expires_after(std::chrono::milliseconds(100));
                    co_await timer.async_wait(asio::use_awaitable);
                    if (!*echo_arrived && !conn.send_datagram(payload)) co_return;
                }
            },
            asio::detached);
        auto echoed = co_await conn.read_datagram();
        *echo_arrived = true;
        if (echoed) o.echoed = *echoed;
        const std::vector<std::uint8_t> big(*o.max_size + 1);
        if (auto r = conn.send_datagram(big); !r) o.too_large = r.error();
        conn.close(7, "bye");
        co_await conn.closed();
        if (auto r = conn.send_datagram(payload); !r) o.after_close = r.error();
        co_return o;
    });
    ASSERT_TRUE(out.max_size.has_value());
    EXPECT_GE(*out.max_size, 1000u);
    EXPECT_EQ(out.echoed, std::vector<std::uint8_t>(*out.max_size, 0x5A));
    EXPECT_EQ(out.too_large, DatagramError::TooLarge);
    EXPECT_EQ(out.after_close, DatagramError::ConnectionLost);
}

TEST(QuicDatagram, EmptyDatagramIsSentAndEchoed) {
    auto host = QuicTestHost::start(echo_host()).value();
    auto out = run_client<std::optional<std::size_t>>(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::optional<std::size_t>> {
            auto client = client_pinned_with_identity(ex, std::nullopt, nullptr).value();
            auto conn = client.endpoint.connect(loopback(host->port()), kServerName).value();
            if (!co_await conn.handshake()) co_return std::nullopt;
            auto echo_arrived = std::make_shared<bool>(false);
            asio::co_spawn(
                ex,
                [conn, echo_arrived]() mutable -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor);
                    while (!*echo_arrived && conn.send_datagram({})) {
                        timer.expires_after(std::chrono::milliseconds(100));
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                },
                asio::detached);
            auto echoed = co_await conn.read_datagram();
            *echo_arrived = true;
            conn.close(0, "done");
            if (!echoed) co_return std::nullopt;
            co_return echoed->size();
        });
    EXPECT_EQ(out, std::optional<std::size_t>(0));
}

// Stands between one client and the host on loopback, passing datagrams
// both ways, each `delay` late (a path with a round trip of twice that),
// and noting the largest UDP payload the client sent.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(asio::any_io_executor executor, std::uint16_t host_port,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : to_client_(executor, loopback(0)),
          to_host_(executor, loopback(0)),
          host_(loopback(host_port)),
          delay_(delay),
          grew_(executor, asio::steady_timer::time_point::max()) {}

    void start() {
        const auto executor = to_client_.get_executor();
        asio::co_spawn(executor, shared_from_this()->pass(to_client_, to_host_, true), asio::detached);
        asio::co_spawn(executor, shared_from_this()->pass(to_host_, to_client_, false), asio::detached);
    }
    void stop() {
        to_client_.close();
        to_host_.close();
    }
    std::uint16_t port() const { return to_client_.local_endpoint().port(); }
    std::size_t largest_from_client() const { return largest_from_client_; }
    // Completes once the client has sent a payload of at least `size` bytes.
    asio::awaitable<void> client_sent(std::size_t size) {
        while (largest_from_client_ < size) {
            grew_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await grew_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    asio::awaitable<void> pass(asio::ip::udp::socket& from, asio::ip::udp::socket& to, bool from_client) {
        auto keep = shared_from_this();
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            asio::ip::udp::endpoint sender;
            auto [error, size] =
                co_await from.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            if (from_client) {
                client_ = sender;
                if (size > largest_from_client_) {
                    largest_from_client_ = size;
                    grew_.cancel();
                }
            }
            const auto target = from_client ? host_ : client_;
            if (delay_.count() == 0) {
                (void)co_await to.async_send_to(asio::buffer(buffer.data(), size), target,
                                                asio::as_tuple(asio::use_awaitable));
                continue;
            }
            asio::co_spawn(
                to.get_executor(),
                [keep, &to, target, packet = std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size),
                 due = std::chrono::steady_clock::now() + delay_]() -> asio::awaitable<void> {
                    asio::steady_timer wait(co_await asio::this_coro::executor, due);
                    (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
                    (void)co_await to.async_send_to(asio::buffer(packet), target, asio::as_tuple(asio::use_awaitable));
                },
                asio::detached);
        }
    }

    asio::ip::udp::socket to_client_;
    asio::ip::udp::socket to_host_;
    asio::ip::udp::endpoint host_;
    asio::ip::udp::endpoint client_;
    std::chrono::milliseconds delay_;
    std::size_t largest_from_client_ = 0;
    asio::steady_timer grew_;  // cancelled whenever the largest payload grows
};

// Path-MTU discovery climbs to the largest packet the settings allow, 1452
// bytes of UDP payload (what a 1500-byte Ethernet link carries under IPv6),
// and never beyond. Loopback carries far more, so only the probe list stops
// it.
TEST(QuicEndpoint, PathMtuDiscoveryReachesTheLargestAllowedPacket) {
    auto host = QuicTestHost::start(echo_host()).value();
    const auto largest = run_client<std::size_t>([&](asio::any_io_executor ex) -> asio::awaitable<std::size_t> {
        auto relay = std::make_shared<Relay>(ex, host->port());
        relay->start();
        auto client = client_pinned_with_identity(ex, std::nullopt, nullptr).value();
        auto conn = client.endpoint.connect(loopback(relay->port()), kServerName).value();
        if (co_await conn.handshake()) {
            // The probes follow one another as they are acknowledged; a busy
            // machine only slows them down. One that stops short never gets
            // here: the hang guard ends the run.
            co_await relay->client_sent(1452);
            conn.close(0, "done");
        }
        relay->stop();
        co_return relay->largest_from_client();
    });
    EXPECT_EQ(largest, 1452u);
}

// Over a path with a real round trip the pacer spaces full-size packets
// further apart than datagrams are queued one after another. The ones it
// holds back leave at their turn; none is given up as if it could never fit.
TEST(QuicDatagram, DatagramsThePacerHoldsBackLeaveLater) {
    constexpr std::size_t kBurst = 30;
    auto host = QuicTestHost::start([](Connection conn) -> asio::awaitable<void> {
                    if (!co_await conn.handshake()) co_return;
                    for (std::size_t received = 0; received < kBurst; ++received) {
                        if (!co_await conn.read_datagram()) co_return;
                    }
                    // The whole burst is in: say so on a datagram of its own.
                    (void)conn.send_datagram(std::vector<std::uint8_t>{1});
                    co_await conn.closed();
                }).value();
    const bool all_arrived = run_client<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
        auto relay = std::make_shared<Relay>(ex, host->port(), 25ms);
        relay->start();
        auto client = client_pinned_with_identity(ex, std::nullopt, nullptr).value();
        auto conn = client.endpoint.connect(loopback(relay->port()), kServerName).value();
        bool done = false;
        if (co_await conn.handshake()) {
            const std::vector<std::uint8_t> payload(*conn.max_datagram_size(), 0x33);
            for (std::size_t i = 0; i < kBurst; ++i) (void)conn.send_datagram(payload);
            // One held back for good would leave the host short: the hang
            // guard then ends the run.
            done = (co_await conn.read_datagram()).has_value();
            conn.close(0, "done");
        }
        relay->stop();
        co_return done;
    });
    EXPECT_TRUE(all_arrived);
}

TEST(QuicClose, PeerSeesCodeAndReasonAndEndpointGoesIdle) {
    std::promise<ConnectionError> host_saw;
    auto host = QuicTestHost::start([&](Connection conn) -> asio::awaitable<void> {
                    co_await conn.handshake();
                    host_saw.set_value(co_await conn.closed());
                }).value();
    auto local = run_client<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        auto client = client_pinned_with_identity(ex, std::nullopt, nullptr).value();
        auto conn = client.endpoint.connect(loopback(host->port()), kServerName).value();
        if (!co_await conn.handshake()) co_return "no handshake";
        conn.close(1, "pair done");
        const ConnectionError e = co_await conn.closed();
        co_await client.endpoint.wait_idle();
        co_return e.text();
    });
    EXPECT_EQ(local, "closed");
    auto seen = host_saw.get_future();
    ASSERT_EQ(seen.wait_for(kHangGuard), std::future_status::ready);
    const ConnectionError e = seen.get();
    EXPECT_EQ(e.kind(), ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(e.code(), 1u);
    EXPECT_EQ(e.reason(), "pair done");
    EXPECT_EQ(e.text(), "closed by peer: 1 (pair done)");
}

}  // namespace
}  // namespace kestrolan::quic
