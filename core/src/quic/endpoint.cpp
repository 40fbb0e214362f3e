// The endpoint (UDP socket, packet dispatch, accepting) and the public
// handles, which hop onto the endpoint's strand for every operation.
#include "quic/endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <format>

#include "log/log.h"
#include "quic/endpoint_internal.h"

namespace kestrolan::quic {
namespace {

constexpr std::string_view kTarget = "kestrolan_core::quic::endpoint";

// Turns a TLS alert number into words. A number outside the table still gets the plain word
// "alert", so the caller always has something to print next to the number.
std::string_view alert_name(std::uint64_t alert) {
    switch (alert) {
        case 10: return "unexpected message";
        case 40: return "handshake failure";
        case 42: return "bad certificate";
        case 43: return "unsupported certificate";
        case 45: return "certificate expired";
        case 46: return "certificate unknown";
        case 47: return "illegal parameter";
        case 48: return "unknown CA";
        case 49: return "access denied";
        case 50: return "decode error";
        case 51: return "decrypt error";
        case 70: return "protocol version";
        case 80: return "internal error";
        case 109: return "missing extension";
        case 116: return "certificate required";
        case 120: return "no application protocol";
        default: return "alert";
    }
}

// The transport error code as words.
std::string transport_code_text(std::uint64_t code) {
    // QUIC sets aside codes 0x100 to 0x1ff for TLS alerts, with the alert number in the low byte.
    // Code 0x12a gives 0x2a, or 42, and reads "error 42 (bad certificate)".
    if (code >= 0x100 && code <= 0x1ff) {
        const std::uint64_t alert = code - 0x100;
        return std::format("the cryptographic handshake failed: error {} ({})", alert, alert_name(alert));
    }
    switch (code) {
        case 0x0: return "closed without error";
        case 0x1: return "internal error";
        case 0x2: return "connection refused";
        case 0x3: return "flow control error";
        case 0x4: return "stream limit exceeded";
        case 0x5: return "stream state error";
        case 0x6: return "final size error";
        case 0x7: return "frame encoding error";
        case 0x8: return "invalid transport parameters";
        case 0x9: return "connection id limit exceeded";
        case 0xa: return "protocol violation";
        case 0xb: return "invalid token";
        case 0xc: return "application error";
        case 0xd: return "crypto buffer exceeded";
        case 0xe: return "key update error";
        case 0xf: return "AEAD limit reached";
        case 0x10: return "no viable path";
        // Unlisted codes are shown in hex with a prefix, so 0x11 becomes "transport error 0x11".
        default: return std::format("transport error {:#x}", code);
    }
}

// An empty reason leaves the text untouched, which avoids a dangling "()" at the end.
std::string with_reason(std::string text, const std::string& reason) {
    if (!reason.empty()) text += std::format(" ({})", reason);
    return text;
}

// Runs body, a callable that returns an awaitable of T, as a coroutine on the strand and hands its
// result back to the awaiting caller. The strand is taken by reference, so each caller keeps its
// own shared pointer to the core in its coroutine frame until this completes.
template <class T>
asio::awaitable<T> on_strand(detail::Strand& strand, auto body) {
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace

// --- errors ---------------------------------------------------------------

ConnectionError::ConnectionError(Kind kind, std::uint64_t code, std::string reason)
    : kind_(kind), code_(code), reason_(std::move(reason)) {}

// Only the kinds that carry a code or reason use them. An application close with code 7 and reason
// "done" reads "closed by peer: 7 (done)", while a timeout ignores both fields.
std::string ConnectionError::text() const {
    switch (kind_) {
        case Kind::TimedOut: return "timed out";
        case Kind::LocallyClosed: return "closed";
        case Kind::ApplicationClosed: return with_reason(std::format("closed by peer: {}", code_), reason_);
        case Kind::ConnectionClosed:
            return with_reason(std::format("aborted by peer: {}", transport_code_text(code_)), reason_);
        case Kind::TransportError:
            return with_reason(std::format("aborted by local: {}", transport_code_text(code_)), reason_);
        case Kind::Reset: return "reset by peer";
        case Kind::EndpointGone: return with_reason("endpoint stopping", reason_);
    }
    return "connection error";
}

// Every kind collapses into IoKind::Other, so code that must tell a timeout from a reset has to
// look at the ConnectionError before converting it.
IoError ConnectionError::to_io_error() const { return IoError::custom(IoKind::Other, debug_string()); }

// A timeout keeps its own error category; all other failures become I/O errors that carry the
// debug string.
KestrolanError ConnectionError::handshake_error() const {
    if (kind_ == Kind::TimedOut) return KestrolanError::timeout();
    return KestrolanError::io(to_io_error());
}

// The meaning of value_ depends on the kind, and connection_ is dereferenced for ConnectionLost
// alone, so an error of that kind must be built with a connection error inside.
std::string StreamError::debug_string() const {
    switch (kind_) {
        case Kind::FinishedEarly: return std::format("FinishedEarly({})", value_);
        case Kind::Reset: return std::format("Reset({})", value_);
        case Kind::Stopped: return std::format("Stopped({})", value_);
        case Kind::ConnectionLost: return std::format("ConnectionLost({})", connection_->debug_string());
        case Kind::ClosedStream: return "ClosedStream";
        case Kind::TooLong: return std::format("TooLong({})", value_);
    }
    return "StreamError";
}

IoError StreamError::to_io_error() const { return IoError::custom(IoKind::Other, debug_string()); }

std::string_view datagram_error_name(DatagramError error) {
    switch (error) {
        case DatagramError::NotEstablished: return "NotEstablished";
        case DatagramError::UnsupportedByPeer: return "UnsupportedByPeer";
        case DatagramError::TooLarge: return "TooLarge";
        case DatagramError::ConnectionLost: return "ConnectionLost";
    }
    return "DatagramError";
}

// --- handles --------------------------------------------------------------

asio::awaitable<std::expected<void, StreamError>> SendStream::write_all(std::span<const std::uint8_t> data) {
    // Local copies keep the connection and the core alive if this handle is destroyed while the
    // write is suspended. The coroutine starts lazily, so the handle and data must still be valid
    // when it is first awaited.
    auto conn = conn_;
    auto core = core_;
    // The bytes are copied because the write continues on the strand, and the copy then moves
    // along with the lambda instead of pointing into the caller's buffer.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    const std::int64_t id = id_;
    co_return co_await on_strand<std::expected<void, StreamError>>(
        core->strand(),
        [conn, core, id, copy = std::move(copy)]() mutable { return conn->write_all(id, std::move(copy)); });
}

// Returns at once and reports no result. Nothing here waits for a write_all that is still
// suspended, so await the write before calling this.
void SendStream::finish() {
    asio::post(core_->strand(), [conn = conn_, core = core_, id = id_] { conn->finish(id); });
}

// Unlike write_all, this passes the caller's own memory to the strand. The buffer behind out must
// stay valid and untouched until the awaitable completes.
asio::awaitable<std::expected<void, StreamError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
    auto conn = conn_;
    auto core = core_;
    const std::int64_t id = id_;
    co_return co_await on_strand<std::expected<void, StreamError>>(
        core->strand(), [conn, core, id, out] { return conn->read_exact(id, out); });
}

// Both halves share the same stream id, connection state and core, so each half can outlive the
// other and the Connection.
BiStream Connection::make_bi(std::int64_t id) const {
    return BiStream{SendStream(core_, state_, id), RecvStream(core_, state_, id)};
}

// The lambda captures core although it never names it in its body: ConnState is built from a plain
// reference to the core, so the core has to be held alive next to the state.
asio::awaitable<std::expected<void, ConnectionError>> Connection::handshake() {
    auto state = state_;
    auto core = core_;
    co_return co_await on_strand<std::expected<void, ConnectionError>>(core->strand(),
                                                                       [state, core] { return state->handshake(); });
}

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::open_bi() {
    auto state = state_;
    auto core = core_;
    // Only the stream id crosses back from the strand; the handles are built afterwards in the
    // caller's coroutine.
    auto id = co_await on_strand<std::expected<std::int64_t, ConnectionError>>(
        core->strand(), [state, core] { return state->open_bi(); });
    if (!id) co_return std::unexpected(id.error());
    co_return make_bi(*id);
}

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::accept_bi() {
    auto state = state_;
    auto core = core_;
    auto id = co_await on_strand<std::expected<std::int64_t, ConnectionError>>(
        core->strand(), [state, core] { return state->accept_bi(); });
    if (!id) co_return std::unexpected(id.error());
    co_return make_bi(*id);
}

std::expected<void, DatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) {
    // The size check runs on the caller's thread so that an error can be returned synchronously.
    // The queueing happens later on the strand, when the connection may have changed.
    if (auto ok = state_->check_datagram(data.size()); !ok) return ok;
    asio::post(core_->strand(),
               [state = state_, core = core_, bytes = std::vector<std::uint8_t>(data.begin(), data.end())]() mutable {
                   state->queue_datagram(std::move(bytes));
               });
    // Success means the datagram was handed over for queueing, not that it was sent or received.
    return {};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> Connection::read_datagram() {
    auto state = state_;
    auto core = core_;
    co_return co_await on_strand<std::expected<std::vector<std::uint8_t>, ConnectionError>>(
        core->strand(), [state, core] { return state->read_datagram(); });
}

// Read directly on the calling thread without a hop, as are close_reason, peer_fingerprint and
// remote_address. The ConnState methods behind them must therefore tolerate callers outside the
// strand.
std::optional<std::size_t> Connection::max_datagram_size() const { return state_->max_datagram_size(); }

asio::awaitable<ConnectionError> Connection::closed() {
    auto state = state_;
    auto core = core_;
    co_return co_await on_strand<ConnectionError>(core->strand(), [state, core] { return state->closed(); });
}

std::optional<ConnectionError> Connection::close_reason() const { return state_->close_reason(); }

void Connection::close(std::uint64_t code, std::string_view reason) {
    // The reason is copied into a string because the caller's view may be gone by the time the
    // posted handler runs.
    asio::post(core_->strand(), [state = state_, core = core_, code, text = std::string(reason)]() mutable {
        state->close(code, std::move(text));
    });
}

std::optional<Fingerprint> Connection::peer_fingerprint() const { return state_->peer_fingerprint(); }

asio::ip::udp::endpoint Connection::remote_address() const { return state_->remote(); }

std::expected<Connection, ConnectError> Endpoint::connect(const asio::ip::udp::endpoint& remote,
                                                          std::string_view server_name) {
    // No hop is needed here, since EndpointCore::connect posts the strand-bound part itself.
    return core_->connect(remote, server_name);
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
    auto core = core_;
    co_return co_await on_strand<std::optional<Connection>>(core->strand(), [core] { return core->accept(); });
}

asio::ip::udp::endpoint Endpoint::local_address() const { return core_->local(); }

asio::awaitable<void> Endpoint::wait_idle() {
    auto core = core_;
    co_await on_strand<void>(core->strand(), [core] { return core->wait_idle(); });
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    asio::post(core_->strand(), [core = core_, code, text = std::string(reason)] { core->close_all(code, text); });
}

// --- the endpoint core ----------------------------------------------------

namespace detail {

// The socket and the timer are both built from strand_, so strand_ must be declared before them in
// the class. The timer's expiry is the maximum time point: it serves as a wake-up signal, and a
// wait on it ends when it is cancelled or rescheduled, not by time passing.
EndpointCore::EndpointCore(asio::any_io_executor executor, std::shared_ptr<TlsConfig> tls)
    : strand_(asio::make_strand(executor)),
      tls_(std::move(tls)),
      socket_(strand_),
      notify_(strand_, asio::steady_timer::time_point::max()) {}

EndpointCore::~EndpointCore() {
    asio::error_code ignored;
    socket_.close(ignored);
}

// Must succeed before start() is called. Each step runs only if the previous one left ec clear, so
// the first failure is the one returned.
std::expected<void, IoError> EndpointCore::bind(const asio::ip::udp::endpoint& local) {
    asio::error_code ec;
    socket_.open(local.protocol(), ec);
    // send() writes synchronously on the strand, and non-blocking mode makes a full buffer return
    // would_block instead of stalling every connection.
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) socket_.bind(local, ec);
    // Reads the address back because a request for port 0 lets the system choose the port.
    if (!ec) local_ = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
}

// Needs a shared_ptr owner for weak_from_this, so it cannot be folded into the constructor. The
// weak pointer keeps the receive loop from holding the endpoint alive.
void EndpointCore::start() {
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto core = weak.lock()) core->receive();
    });
}

void EndpointCore::receive() {
    // One receive is outstanding at a time. rx_buffer_ and rx_from_ are reused, and the next read
    // is armed only after on_receive returns, so the packet view stays valid during dispatch but
    // not beyond it.
    socket_.async_receive_from(asio::buffer(rx_buffer_), rx_from_,
                               [weak = weak_from_this()](const asio::error_code& ec, std::size_t size) {
                                   auto core = weak.lock();
                                   if (!core || ec == asio::error::operation_aborted) return;
                                   if (!ec) core->on_receive(size);
                                   // ICMP errors surface here as refused reads: keep listening.
                                   if (core->socket_.is_open()) core->receive();
                               });
}

// Routes a datagram by its destination connection id, first to a known connection, then, on a
// server, to a new one.
void EndpointCore::on_receive(std::size_t size) {
    const std::span<const std::uint8_t> packet(rx_buffer_.data(), size);
    ngtcp2_version_cid vc{};
    // Short-header packets do not state the length of their connection id, so it must be supplied.
    // Ids issued by this endpoint therefore have to be kCidLength bytes long.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLength);
    if (rv != 0) return;  // not QUIC, or a version we do not speak: drop
    // The id is binary and may contain zero bytes, hence the explicit length.
    const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = by_cid_.find(key); it != by_cid_.end()) {
        if (auto conn = it->second.lock()) {
            conn->on_packet(packet, rx_from_);
            return;
        }
        // The connection behind this id is gone. Its stale entry is dropped and the packet is
        // treated like one with an unknown id.
        by_cid_.erase(it);
    }
    // This check comes after the lookup so that existing connections still receive packets during
    // shutdown, while new ones are turned away.
    if (!is_server() || shut_down_) return;
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
    auto conn = std::make_shared<ConnState>(*this, rx_from_);
    if (auto ok = conn->init_server(header); !ok) {
        log::warn(kTarget, "cannot accept connection", {{"error", ok.error()}});
        return;
    }
    add(conn);
    // The queue holds a strong reference, whereas by_cid_ and conns_ hold weak ones, so queueing
    // keeps an unaccepted connection alive. It is queued before its first packet is processed, so
    // accept() can return a connection whose handshake is unfinished.
    accept_queue_.push_back(conn);
    changed();
    conn->on_packet(packet, rx_from_);
}

void EndpointCore::send(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to) {
    asio::error_code ec;
    socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
    // A full socket buffer loses the packet like the network would; QUIC's
    // loss recovery sends it again.
    if (ec && ec != asio::error::would_block) log::debug(kTarget, "send failed", {{"error", ec.message()}});
}

// The pointer serves for comparison only. Erasing may release the last strong reference, so a
// caller running inside that connection needs its own.
void EndpointCore::forget_pending(const ConnState* conn) {
    std::erase_if(accept_queue_, [conn](const std::shared_ptr<ConnState>& queued) { return queued.get() == conn; });
}

// One connection may be registered under several ids; registering an id again replaces its earlier
// entry.
void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<ConnState>& conn) { by_cid_[cid] = conn; }

void EndpointCore::unregister_cid(const std::string& cid) { by_cid_.erase(cid); }

std::expected<Connection, ConnectError> EndpointCore::connect(const asio::ip::udp::endpoint& remote,
                                                              std::string_view server_name) {
    if (is_server()) return std::unexpected(ConnectError{"endpoint not configured for outgoing connections"});
    if (remote.protocol() != local_.protocol()) {
        return std::unexpected(
            ConnectError{std::format("invalid remote address: {}:{}", remote.address().to_string(), remote.port())});
    }
    if (remote.port() == 0 || remote.address().is_unspecified()) {
        return std::unexpected(
            ConnectError{std::format("invalid remote address: {}:{}", remote.address().to_string(), remote.port())});
    }
    auto conn = std::make_shared<ConnState>(*this, remote);
    // The new ngtcp2 connection is private until it is registered, so it can
    // be built on the caller's thread; joining the endpoint's id map and
    // sending the first flight happen on the strand.
    if (auto ok = conn->init_client(server_name); !ok) return std::unexpected(ConnectError{ok.error()});
    // Capturing both shared pointers keeps the core and connection alive until the handler runs.
    // The connection is added before the first flight goes out, so that replies can be routed to
    // it.
    asio::post(strand_, [self = shared_from_this(), conn] {
        self->add(conn);
        conn->start_client();
    });
    return Connection(shared_from_this(), conn);
}

asio::awaitable<std::optional<Connection>> EndpointCore::accept() {
    for (;;) {
        // Checked again after every wake-up, because another waiter may have taken the connection
        // first. There is no suspension between the checks and the wait, so on the strand no
        // change can slip in between.
        if (!accept_queue_.empty()) {
            auto conn = std::move(accept_queue_.front());
            accept_queue_.pop_front();
            co_return Connection(shared_from_this(), std::move(conn));
        }
        if (shut_down_) co_return std::nullopt;
        asio::error_code ec;
        // Cancelling the timer ends the wait with an error; redirect_error stores it in ec instead
        // of throwing, and the loop simply looks again.
        co_await notify_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Also prunes conns_, so it must run on the strand. A terminated connection no longer counts, even
// if handles to it still exist.
bool EndpointCore::idle() {
    std::erase_if(conns_, [](const std::weak_ptr<ConnState>& weak) {
        auto conn = weak.lock();
        return !conn || conn->terminated();
    });
    return conns_.empty();
}

// The condition is re-evaluated only when notify_ wakes, so ending a connection must be followed
// by a wake-up or this keeps sleeping.
asio::awaitable<void> EndpointCore::wait_idle() {
    while (!idle()) {
        asio::error_code ec;
        co_await notify_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void EndpointCore::close_all(std::uint64_t code, const std::string& reason) {
    // Set before the waiters are woken, so an accept() that finds the queue empty returns nullopt
    // instead of waiting again.
    shut_down_ = true;
    for (const auto& weak : conns_) {
        if (auto conn = weak.lock()) conn->close(code, reason);
    }
    // Cleared after the loop, because the queue may hold the last strong reference to a connection
    // that still has to be closed.
    accept_queue_.clear();
    changed();
}

}  // namespace detail

// --- factories ------------------------------------------------------------

asio::ip::udp::endpoint udp_endpoint(const HostAddress& address) {
    if (address.is_v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
        return {asio::ip::address_v6(bytes, address.scope_id), address.port};
    }
    // The first four bytes are in network order: 192, 168, 1, 5 gives 192.168.1.5.
    return {asio::ip::address_v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}),
            address.port};
}

std::expected<ClientEndpoint, EndpointError> client_pinned_with_identity(asio::any_io_executor executor,
                                                                         std::optional<Fingerprint> pin,
                                                                         const ClientIdentity* identity) {
    // Shared between the TLS configuration and the returned ClientEndpoint, which gives the caller
    // access to what the TLS side records.
    auto observed = std::make_shared<ObservedFingerprint>();
    // GnuTLS sets its cryptographic back end up once per process, when the
    // library is loaded; nothing to do here.
    auto tls = detail::make_client_tls(pin, identity, observed);
    if (!tls) return std::unexpected(tls.error());
    // A trial session proves the configuration can drive QUIC (a TLS 1.3
    // suite usable for initial packets) before any connection is attempted.
    ngtcp2_crypto_conn_ref probe{};
    if (auto session = detail::make_session(**tls, &probe, kServerName); !session) {
        return std::unexpected(EndpointError("quic client config: " + session.error()));
    }
    auto core = std::make_shared<detail::EndpointCore>(std::move(executor), std::move(*tls));
    // Port 0 on the IPv4 wildcard address lets the system pick a free port, and limits this client
    // to IPv4 remotes.
    if (auto bound = core->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)); !bound) {
        return std::unexpected(EndpointError::from_io(bound.error()));
    }
    core->start();
    return ClientEndpoint{Endpoint(std::move(core)), std::move(observed)};
}

// Unlike the client factory, this binds the configured address. If binding fails, the core is
// destroyed on return, which closes its socket.
std::expected<Endpoint, EndpointError> make_server_endpoint(asio::any_io_executor executor,
                                                            const ServerConfig& config) {
    auto tls = detail::make_server_tls(config);
    if (!tls) return std::unexpected(tls.error());
    auto core = std::make_shared<detail::EndpointCore>(std::move(executor), std::move(*tls));
    if (auto bound = core->bind(config.bind); !bound) return std::unexpected(EndpointError::from_io(bound.error()));
    core->start();
    return Endpoint(std::move(core));
}

}  // namespace kestrolan::quic
