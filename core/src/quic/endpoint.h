// The QUIC layer of the control connection: one UDP socket per endpoint,
// ngtcp2 connections on it, driven by Asio.
//
// Every handle (Endpoint, Connection, SendStream, RecvStream) is a cheap,
// copyable share; the socket and the connections live while any share does.
// All connection state is touched on one strand, so handles may be used
// from any thread of a multi-threaded io_context. The awaitable operations
// resume the caller on its own executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/host_address.h"
#include "quic/client_identity.h"
#include "quic/identity.h"

namespace kestrolan::quic {

inline constexpr std::string_view kAlpn = "ksl1";
inline constexpr std::string_view kServerName = "kestrolan";

namespace detail {
class EndpointCore;
class ConnState;
}  // namespace detail

// Why a connection ended or could not be established.
class ConnectionError {
public:
    enum class Kind : std::uint8_t {
        TimedOut,           // idle time-out (no handshake, or the peer went silent)
        LocallyClosed,      // close() was called on this side
        ApplicationClosed,  // the peer closed with an application code
        ConnectionClosed,   // the peer closed with a transport error
        TransportError,     // this side aborted (protocol or TLS failure)
        Reset,              // stateless reset from the peer
        EndpointGone,       // the endpoint's socket failed or was shut down
    };

    ConnectionError() : ConnectionError(Kind::EndpointGone, 0, {}) {}
    ConnectionError(Kind kind, std::uint64_t code, std::string reason);

    Kind kind() const { return kind_; }
    // Application or transport error code, where the kind has one.
    std::uint64_t code() const { return code_; }
    const std::string& reason() const { return reason_; }
    // A readable sentence, such as "timed out" or
    // "closed by peer: 0 (client closed)".
    std::string text() const;
    std::string debug_string() const { return debug_quote(text()); }
    // Io of category Other carrying the text.
    IoError to_io_error() const;
    // What a failed handshake reports: Timeout when the host never answered
    // (the idle time-out ends the attempt before the callers' own, longer
    // limits could), else Io as to_io_error().
    KestrolanError handshake_error() const;

    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;

private:
    Kind kind_;
    std::uint64_t code_;
    std::string reason_;
};

// Why a stream operation failed.
class StreamError {
public:
    enum class Kind : std::uint8_t {
        FinishedEarly,   // the peer finished the stream; carries bytes read
        Reset,           // the peer reset the stream; carries its code
        Stopped,         // the peer asked us to stop sending; carries its code
        ConnectionLost,  // carries the connection's error
        ClosedStream,    // this side already finished the stream
        TooLong,         // write_msg payload over 65535 bytes; carries its size
    };

    static StreamError finished_early(std::size_t bytes_read) {
        return {Kind::FinishedEarly, bytes_read, std::nullopt};
    }
    static StreamError reset(std::uint64_t code) { return {Kind::Reset, code, std::nullopt}; }
    static StreamError stopped(std::uint64_t code) { return {Kind::Stopped, code, std::nullopt}; }
    static StreamError connection_lost(ConnectionError error) { return {Kind::ConnectionLost, 0, std::move(error)}; }
    static StreamError closed_stream() { return {Kind::ClosedStream, 0, std::nullopt}; }
    static StreamError too_long(std::size_t size) { return {Kind::TooLong, size, std::nullopt}; }

    Kind kind() const { return kind_; }
    std::uint64_t value() const { return value_; }
    const std::optional<ConnectionError>& connection_error() const { return connection_; }
    // FinishedEarly(3), Reset(7), ConnectionLost("timed out"), ...
    std::string debug_string() const;
    // Io of category Other carrying the debug form.
    IoError to_io_error() const;

    friend bool operator==(const StreamError&, const StreamError&) = default;

private:
    StreamError(Kind kind, std::uint64_t value, std::optional<ConnectionError> connection)
        : kind_(kind), value_(value), connection_(std::move(connection)) {}

    Kind kind_;
    std::uint64_t value_;
    std::optional<ConnectionError> connection_;
};

enum class DatagramError : std::uint8_t {
    NotEstablished,     // the handshake has not completed yet
    UnsupportedByPeer,  // the peer accepts no datagrams
    TooLarge,           // larger than max_datagram_size()
    ConnectionLost,     // the connection has ended (or not yet been established)
};
std::string_view datagram_error_name(DatagramError error);

// The sending half of a stream.
class SendStream {
public:
    // Queues all of `data`, waiting while the stream's unacknowledged data
    // exceeds the send window.
    asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> data);
    // Ends the stream (FIN after the queued data).
    void finish();
    std::int64_t id() const { return id_; }

private:
    friend class Connection;
    SendStream(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::ConnState> conn, std::int64_t id)
        : core_(std::move(core)), conn_(std::move(conn)), id_(id) {}
    std::shared_ptr<detail::EndpointCore> core_;  // declared first: outlives conn_
    std::shared_ptr<detail::ConnState> conn_;
    std::int64_t id_;
};

// The receiving half of a stream.
class RecvStream {
public:
    // Fills all of `out`, or fails; FinishedEarly carries the bytes that
    // were read (and are lost to the caller).
    asio::awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> out);
    std::int64_t id() const { return id_; }

private:
    friend class Connection;
    RecvStream(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::ConnState> conn, std::int64_t id)
        : core_(std::move(core)), conn_(std::move(conn)), id_(id) {}
    std::shared_ptr<detail::EndpointCore> core_;
    std::shared_ptr<detail::ConnState> conn_;
    std::int64_t id_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

// A share of one QUIC connection.
class Connection {
public:
    // Completes once the handshake is confirmed, or with the reason it failed.
    asio::awaitable<std::expected<void, ConnectionError>> handshake();

    asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi();
    // The next bidirectional stream the peer opened.
    asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi();

    // Never waits: queues one unreliable datagram for sending. When the
    // send buffer (1,048,576 bytes) is full the oldest queued ones make room.
    std::expected<void, DatagramError> send_datagram(std::span<const std::uint8_t> data);
    // The next datagram received (the receive buffer, 1,250,000 bytes, drops
    // the oldest when full), or the reason the connection ended.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> read_datagram();
    // Largest datagram send_datagram accepts now; nullopt before the
    // handshake, after the end, or when the peer takes no datagrams.
    std::optional<std::size_t> max_datagram_size() const;

    // Completes when the connection has ended, whatever the cause.
    asio::awaitable<ConnectionError> closed();
    // The reason it ended, if it has.
    std::optional<ConnectionError> close_reason() const;

    // Closes with an application error code and reason; a no-op once ended.
    void close(std::uint64_t code, std::string_view reason);

    // Fingerprint of the certificate the peer presented (server side: the
    // client's certificate), once the handshake has completed.
    std::optional<Fingerprint> peer_fingerprint() const;
    asio::ip::udp::endpoint remote_address() const;

private:
    friend class detail::EndpointCore;
    friend class Endpoint;
    Connection(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::ConnState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    BiStream make_bi(std::int64_t id) const;
    // The connection state refers to its endpoint without owning it, so
    // every handle keeps the endpoint alive, declared first to outlive it.
    std::shared_ptr<detail::EndpointCore> core_;
    std::shared_ptr<detail::ConnState> state_;
};

// A connection attempt the transport refused to start (an IPv6 target on
// the IPv4 endpoint, a server endpoint asked to connect, ...).
struct ConnectError {
    std::string text;
    std::string debug_string() const { return debug_quote(text); }
};

// What the server side of the layer needs (the test host).
struct ServerConfig {
    std::string cert_pem;
    std::string key_pem;
    asio::ip::udp::endpoint bind{asio::ip::address_v4::loopback(), 0};
    // Test support: install the key even when it does not belong to the
    // certificate, to play a host that cannot prove possession.
    bool skip_key_match_check = false;
    // Test support: handed the body of every ClientHello received (without
    // the handshake header), to see what clients offer. Runs inside the
    // handshake on the endpoint's strand.
    std::function<void(std::span<const std::uint8_t>)> on_client_hello = {};
};

class Endpoint {
public:
    // Starts a connection attempt (client endpoints only).
    std::expected<Connection, ConnectError> connect(const asio::ip::udp::endpoint& remote,
                                                    std::string_view server_name);
    // The next incoming connection (server endpoints), after its handshake
    // has started; nullopt once the endpoint is shut down.
    asio::awaitable<std::optional<Connection>> accept();

    asio::ip::udp::endpoint local_address() const;

    // Completes when no connection is left on the endpoint (closed ones
    // leave after their closing period).
    asio::awaitable<void> wait_idle();

    // Closes every connection and refuses new ones.
    void close(std::uint64_t code, std::string_view reason);

private:
    friend std::expected<struct ClientEndpoint, EndpointError> client_pinned_with_identity(asio::any_io_executor,
                                                                                           std::optional<Fingerprint>,
                                                                                           const ClientIdentity*);
    friend std::expected<Endpoint, EndpointError> make_server_endpoint(asio::any_io_executor, const ServerConfig&);
    explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::EndpointCore> core_;
};

struct ClientEndpoint {
    Endpoint endpoint;
    Observed observed;
};

// A client endpoint bound to 0.0.0.0:0 whose TLS layer presents `identity`
// (when given) and checks the host certificate with PinVerify{pin}. Each
// call builds its own TLS configuration: nothing carries over between
// connections.
std::expected<ClientEndpoint, EndpointError> client_pinned_with_identity(asio::any_io_executor executor,
                                                                         std::optional<Fingerprint> pin,
                                                                         const ClientIdentity* identity);

// The socket address asio takes for `address`.
asio::ip::udp::endpoint udp_endpoint(const HostAddress& address);

// The host side: own certificate, ALPN "ksl1", asks for the client's
// certificate (any is accepted; see Connection::peer_fingerprint), datagrams
// on.
std::expected<Endpoint, EndpointError> make_server_endpoint(asio::any_io_executor executor, const ServerConfig& config);

}  // namespace kestrolan::quic
