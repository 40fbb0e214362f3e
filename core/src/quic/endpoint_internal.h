// Internal state behind the QUIC handles. Everything here is touched only
// on the endpoint's strand.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/endpoint.h"
#include "quic/tls.h"

namespace kestrolan::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Transport settings of the control connection.
inline constexpr std::uint64_t kMaxIdleTimeout = 8 * NGTCP2_SECONDS;
inline constexpr std::uint64_t kKeepAlive = 4 * NGTCP2_SECONDS;
inline constexpr std::uint64_t kStreamWindow = 1'250'000;
inline constexpr std::uint64_t kConnectionWindow = (std::uint64_t{1} << 62) - 1;
inline constexpr std::uint64_t kPeerStreams = 100;
inline constexpr std::uint64_t kSendWindow = 10'000'000;
inline constexpr std::size_t kDatagramReceiveBuffer = 1'250'000;
inline constexpr std::size_t kDatagramSendBuffer = 1'048'576;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kMinUdpPayload = 1200;
// Path-MTU probes, which ngtcp2 tries in this order, skipping sizes that can
// no longer improve on what it has confirmed. Its built-in list tops out at
// 1444, short of the maximum. First the full Ethernet size, then PPPoE, then
// what common tunnels leave, down to IPv6's minimum MTU (each less 48 bytes
// of IPv6 and UDP headers).
inline constexpr std::uint16_t kPmtudProbes[] = {1452, 1444, 1406, 1342, 1232};
static_assert(*std::ranges::max_element(kPmtudProbes) == kMaxUdpPayload);
static_assert(std::ranges::all_of(kPmtudProbes, [](std::size_t size) { return size > kMinUdpPayload; }),
              "ngtcp2 takes only probes above the minimum packet size");
inline constexpr std::size_t kCidLength = 16;

ngtcp2_tstamp now_ts();

struct StreamState {
    // Sending: chunks stay put until acknowledged, as ngtcp2 keeps pointers
    // into them for retransmission.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::uint64_t queued = 0;       // end offset of everything queued
    std::uint64_t sent = 0;         // end offset handed to ngtcp2
    std::uint64_t acked = 0;        // contiguous acknowledged offset
    bool fin_queued = false;
    bool fin_sent = false;
    bool data_blocked = false;
    bool write_shut = false;
    std::optional<std::uint64_t> stop_code;

    // Receiving.
    std::deque<std::uint8_t> received;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
};

class EndpointCore;

class ConnState : public std::enable_shared_from_this<ConnState> {
public:
    ConnState(EndpointCore& core, asio::ip::udp::endpoint remote);
    ~ConnState();
    ConnState(const ConnState&) = delete;
    ConnState& operator=(const ConnState&) = delete;

    // Creation (on the strand). The server form takes the first packet's header.
    // init_client may run on any thread (the state is private until then);
    // start_client runs on the strand.
    std::expected<void, std::string> init_client(std::string_view server_name);
    void start_client();
    std::expected<void, std::string> init_server(const ngtcp2_pkt_hd& header);

    void on_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from);

    // Strand-side operations behind the public handles.
    asio::awaitable<std::expected<void, ConnectionError>> handshake();
    asio::awaitable<std::expected<std::int64_t, ConnectionError>> open_bi();
    asio::awaitable<std::expected<std::int64_t, ConnectionError>> accept_bi();
    asio::awaitable<std::expected<void, StreamError>> write_all(std::int64_t id, std::vector<std::uint8_t> data);
    void finish(std::int64_t id);
    asio::awaitable<std::expected<void, StreamError>> read_exact(std::int64_t id, std::span<std::uint8_t> out);
    void queue_datagram(std::vector<std::uint8_t> data);
    asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> read_datagram();
    asio::awaitable<ConnectionError> closed();
    void close(std::uint64_t code, std::string reason);

    bool terminated() const { return terminated_; }
    bool ended() const { return error_.has_value(); }

    // Read from other threads.
    std::optional<ConnectionError> close_reason() const;
    std::optional<Fingerprint> peer_fingerprint() const;
    std::optional<std::size_t> max_datagram_size() const;
    std::expected<void, DatagramError> check_datagram(std::size_t size) const;
    const asio::ip::udp::endpoint& remote() const { return remote_; }

    // ngtcp2 callbacks (through trampolines).
    int on_handshake_completed();
    int on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data);
    int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
    int on_stream_open(std::int64_t id);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_stop_sending(std::int64_t id, std::uint64_t code);
    int on_stream_close(std::int64_t id);
    int on_datagram(std::span<const std::uint8_t> data);
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
    int on_remove_cid(const ngtcp2_cid* cid);
    void on_extend_stream_data(std::int64_t id);
    void on_streams_available() { changed(); }
    bool check_server_certificate();

    ngtcp2_conn* conn() const { return conn_.get(); }
    const TlsConfig& tls() const;

private:
    struct ConnDeleter {
        void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
    };

    void changed() { notify_.cancel(); }
    asio::awaitable<void> wait_change();
    void flush();
    bool write_one_packet(std::span<std::uint8_t> buffer, ngtcp2_tstamp ts);
    void arm_timer();
    void on_timer();
    // Ends the connection: records why, sends a close when `close_packet`
    // asks for one, and starts the closing/draining period (or ends at once).
    void fail_local(int liberr);
    void end(ConnectionError error, bool linger);
    void finish_termination();
    void send(std::span<const std::uint8_t> packet);
    void update_datagram_limit();
    StreamState& stream(std::int64_t id) { return streams_[id]; }
    ngtcp2_path path();

    // Owned: a connection may outlive every endpoint handle (the engine
    // drops its endpoint once connected). The core holds connections only
    // weakly, except those waiting in its accept queue.
    std::shared_ptr<EndpointCore> core_keep_;
    EndpointCore& core_;
    asio::ip::udp::endpoint remote_;
    sockaddr_storage local_sa_{};
    socklen_t local_len_ = 0;
    sockaddr_storage remote_sa_{};
    socklen_t remote_len_ = 0;

    ngtcp2_crypto_conn_ref conn_ref_{};
    gnutls::Session session_;  // declared before conn_: ngtcp2 goes first
    std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;

    asio::steady_timer timer_;
    asio::steady_timer notify_;  // never expires; cancel() wakes all waiters
    asio::steady_timer linger_;  // end of the closing or draining period

    std::map<std::int64_t, StreamState> streams_;
    std::deque<std::int64_t> incoming_bidi_;
    std::deque<std::vector<std::uint8_t>> datagrams_in_;
    std::size_t datagrams_in_bytes_ = 0;
    std::deque<std::vector<std::uint8_t>> datagrams_out_;
    std::size_t datagrams_out_bytes_ = 0;
    std::vector<std::uint8_t> close_packet_;
    std::vector<std::string> cids_;  // registered with the endpoint
    bool handshake_done_ = false;
    bool pin_refused_ = false;
    bool terminated_ = false;
    bool in_flush_ = false;
    std::optional<ConnectionError> error_;

    // Snapshots for other threads.
    mutable std::mutex shared_mutex_;
    std::optional<ConnectionError> shared_error_;
    std::optional<Fingerprint> shared_peer_fp_;
    std::atomic<int> state_{0};  // 0 handshaking, 1 established, 2 ended
    std::atomic<std::size_t> max_datagram_{0};
    std::atomic<bool> datagrams_supported_{false};
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    EndpointCore(asio::any_io_executor executor, std::shared_ptr<TlsConfig> tls);
    ~EndpointCore();

    std::expected<void, IoError> bind(const asio::ip::udp::endpoint& local);
    void start();  // begins receiving; call once the core is owned by a shared_ptr

    Strand& strand() { return strand_; }
    const TlsConfig& tls() const { return *tls_; }
    bool is_server() const { return tls_->is_server; }
    const asio::ip::udp::endpoint& local() const { return local_; }

    void send(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to);
    void register_cid(const std::string& cid, const std::shared_ptr<ConnState>& conn);
    void unregister_cid(const std::string& cid);
    void add(const std::shared_ptr<ConnState>& conn) { conns_.push_back(conn); }
    void changed() { notify_.cancel(); }
    void forget_pending(const ConnState* conn);

    std::expected<Connection, ConnectError> connect(const asio::ip::udp::endpoint& remote,
                                                    std::string_view server_name);
    asio::awaitable<std::optional<Connection>> accept();
    asio::awaitable<void> wait_idle();
    void close_all(std::uint64_t code, const std::string& reason);

private:
    void receive();
    void on_receive(std::size_t size);
    bool idle();

    Strand strand_;
    std::shared_ptr<TlsConfig> tls_;
    asio::ip::udp::endpoint local_;
    std::array<std::uint8_t, 65536> rx_buffer_{};  // before the socket: outlives its pending read
    asio::ip::udp::endpoint rx_from_;
    asio::ip::udp::socket socket_;
    asio::steady_timer notify_;
    std::map<std::string, std::weak_ptr<ConnState>> by_cid_;
    std::vector<std::weak_ptr<ConnState>> conns_;
    std::deque<std::shared_ptr<ConnState>> accept_queue_;
    bool shut_down_ = false;
};

}  // namespace kestrolan::quic::detail
