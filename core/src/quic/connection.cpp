// One ngtcp2 connection: callbacks, the packet write loop, stream and
// datagram buffers, and the waits behind the public handles. Runs on the
// endpoint's strand only.
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <format>

#include "log/log.h"
#include "quic/endpoint_internal.h"

namespace kestrolan::quic::detail {
namespace {

constexpr std::string_view kTarget = "kestrolan_core::quic::endpoint";
constexpr std::uint8_t kAccessDenied = 49;

// user_data is the ConnState passed as last argument when the ngtcp2 connection was created, so
// the object must keep its address for as long as conn_ exists.
ConnState* self(void* user_data) { return static_cast<ConnState*>(user_data); }

void fill_random(std::uint8_t* dest, std::size_t length) { gnutls_rnd(GNUTLS_RND_NONCE, dest, length); }

// ngtcp2 trampolines: no exception may cross back into C.
int cb_handshake_completed(ngtcp2_conn*, void* user) noexcept { return self(user)->on_handshake_completed(); }

// An exception, such as a failed allocation while buffering, becomes NGTCP2_ERR_CALLBACK_FAILURE.
// ngtcp2_conn_read_pkt then returns that code and on_packet closes the connection through
// fail_local.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t length, void* user, void*) noexcept {
    try {
        return self(user)->on_stream_data(flags, id, std::span(data, length));
    } catch (...) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user, void*) noexcept {
    return self(user)->on_acked(id, offset, length);
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) noexcept {
    try {
        return self(user)->on_stream_open(id);
    } catch (...) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) noexcept {
    return self(user)->on_stream_close(id);
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) noexcept {
    try {
        return self(user)->on_stream_reset(id, code);
    } catch (...) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

int cb_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) noexcept {
    try {
        return self(user)->on_stop_sending(id, code);
    } catch (...) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* user) noexcept {
    try {
        return self(user)->on_datagram(std::span(data, length));
    } catch (...) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

void cb_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) noexcept { fill_random(dest, length); }

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user) noexcept {
    try {
        return self(user)->on_new_cid(cid, token, length);
    } catch (...) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) noexcept {
    try {
        return self(user)->on_remove_cid(cid);
    } catch (...) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) noexcept {
    self(user)->on_extend_stream_data(id);
    return 0;
}

int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) noexcept {
    self(user)->on_streams_available();
    return 0;
}

// The two roles differ only in how the handshake starts: a server derives its first keys from the
// client's Initial packet, while a client creates them itself and may have to answer a Retry. The
// crypto work goes to ngtcp2's own helpers; the cb_ functions lead into ConnState.
ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = cb_handshake_completed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.stream_stop_sending = cb_stop_sending;
    cb.recv_datagram = cb_recv_datagram;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_new_cid;
    cb.remove_connection_id = cb_remove_cid;
    cb.extend_max_stream_data = cb_extend_stream_data;
    cb.extend_max_local_streams_bidi = cb_extend_streams;
    return cb;
}

ngtcp2_settings make_settings() {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Has to come from the same clock as the timestamps passed to later ngtcp2 calls, since ngtcp2
    // compares them.
    settings.initial_ts = now_ts();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // Until a round trip is measured, the probe time-out follows from this guess: 333 ms plus four
    // times half of it is about 1 s.
    settings.initial_rtt = 333 * NGTCP2_MILLISECONDS;
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    settings.pmtud_probes = kPmtudProbes;
    settings.pmtud_probeslen = std::size(kPmtudProbes);
    // Fixed windows: no auto-tuning beyond the advertised sizes.
    settings.max_stream_window = kStreamWindow;
    settings.max_window = kConnectionWindow;
    return settings;
}

ngtcp2_transport_params make_params() {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = kPeerStreams;
    params.initial_max_streams_uni = kPeerStreams;
    params.max_idle_timeout = kMaxIdleTimeout;
    // A non-zero value tells the peer that DATAGRAM frames are accepted here.
    // update_datagram_limit reads the peer's value of the same parameter for the other direction.
    params.max_datagram_frame_size = 65535;
    return params;
}

// Connection ids are raw bytes and may contain zeros, so the length is passed along instead of
// relying on a terminator.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kCidLength;
    fill_random(cid.data, cid.datalen);
    return cid;
}

// Separates a close sent by the peer's application from one raised by its QUIC or TLS layer. The
// reason is copied, because ccerr only points to it.
ConnectionError from_ccerr(const ngtcp2_ccerr& ccerr) {
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION) {
        return ConnectionError(ConnectionError::Kind::ApplicationClosed, ccerr.error_code, std::move(reason));
    }
    return ConnectionError(ConnectionError::Kind::ConnectionClosed, ccerr.error_code, std::move(reason));
}

std::pair<sockaddr_storage, socklen_t> to_sockaddr(const asio::ip::udp::endpoint& ep) {
    sockaddr_storage sa{};
    std::memcpy(&sa, ep.data(), ep.size());
    return {sa, static_cast<socklen_t>(ep.size())};
}

}  // namespace

// Nanoseconds of the steady clock. arm_timer turns ngtcp2 deadlines straight back into
// steady_timer time points, which works only while both use this clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// notify_ is set to the far end of time, so a wait on it ends by cancellation and not by expiry.
// core_keep_ holds the endpoint core alive, which the destructor still needs for unregistering
// ids.
ConnState::ConnState(EndpointCore& core, asio::ip::udp::endpoint remote)
    : core_keep_(core.shared_from_this()),
      core_(core),
      remote_(std::move(remote)),
      timer_(core.strand()),
      notify_(core.strand(), asio::steady_timer::time_point::max()),
      linger_(core.strand()) {
    std::tie(local_sa_, local_len_) = to_sockaddr(core.local());
    std::tie(remote_sa_, remote_len_) = to_sockaddr(remote_);
    conn_ref_.user_data = this;
}

ConnState::~ConnState() {
    for (const std::string& cid : cids_) core_.unregister_cid(cid);
}

// The path points into this object's own address members, so it may be used only while the object
// lives.
ngtcp2_path ConnState::path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local_sa_), local_len_},
                       {reinterpret_cast<sockaddr*>(&remote_sa_), remote_len_},
                       nullptr};
}

// Prepares the TLS session and the ngtcp2 connection but sends nothing; start_client does that.
// The session comes first, since its handle is attached to the connection afterwards.
std::expected<void, std::string> ConnState::init_client(std::string_view server_name) {
    auto session = make_session(core_.tls(), &conn_ref_, server_name);
    if (!session) return std::unexpected(session.error());
    session_ = std::move(*session);
    // The client invents the first destination id too. The server replaces it with an id of its
    // own during the handshake, so only scid, by which packets reach us, is recorded.
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    const ngtcp2_callbacks callbacks = make_callbacks(false);
    const ngtcp2_settings settings = make_settings();
    const ngtcp2_transport_params params = make_params();
    const ngtcp2_path p = path();
    ngtcp2_conn* raw = nullptr;
    if (int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                        nullptr, this);
        rv != 0) {
        return std::unexpected(std::string(ngtcp2_strerror(rv)));
    }
    conn_.reset(raw);
    ngtcp2_conn_set_tls_native_handle(raw, session_.get());
    ngtcp2_conn_set_keep_alive_timeout(raw, kKeepAlive);
    cids_.push_back(cid_key(scid.data, scid.datalen));
    return {};
}

// The id is registered before the first flush, so that a reply to the first packet already finds
// this connection. shared_from_this requires that a shared_ptr owns the object by now.
void ConnState::start_client() {
    for (const std::string& key : cids_) core_.register_cid(key, shared_from_this());
    flush();
}

// Answers a client's first packet, whose header supplies both ids and the version. Unlike
// init_client it registers its ids at once, so the object must already be owned by a shared_ptr.
std::expected<void, std::string> ConnState::init_server(const ngtcp2_pkt_hd& header) {
    auto session = make_session(core_.tls(), &conn_ref_, {});
    if (!session) return std::unexpected(session.error());
    session_ = std::move(*session);
    const ngtcp2_cid scid = random_cid();
    const ngtcp2_callbacks callbacks = make_callbacks(true);
    const ngtcp2_settings settings = make_settings();
    ngtcp2_transport_params params = make_params();
    // The client compares this with the destination id it first used and abandons the handshake if
    // they differ.
    params.original_dcid = header.dcid;
    params.original_dcid_present = 1;
    params.stateless_reset_token_present = 1;
    fill_random(params.stateless_reset_token, sizeof params.stateless_reset_token);
    const ngtcp2_path p = path();
    ngtcp2_conn* raw = nullptr;
    if (int rv = ngtcp2_conn_server_new(&raw, &header.scid, &scid, &p, header.version, &callbacks, &settings, &params,
                                        nullptr, this);
        rv != 0) {
        return std::unexpected(std::string(ngtcp2_strerror(rv)));
    }
    conn_.reset(raw);
    ngtcp2_conn_set_tls_native_handle(raw, session_.get());
    ngtcp2_conn_set_keep_alive_timeout(raw, kKeepAlive);
    // The client keeps using its own choice of our id until it learns ours.
    for (const ngtcp2_cid* cid : {&scid, &header.dcid}) {
        const std::string key = cid_key(cid->data, cid->datalen);
        core_.register_cid(key, shared_from_this());
        cids_.push_back(key);
    }
    return {};
}

// A packet read successfully may bring acknowledgements, window credit or data that needs an
// answer, so a flush follows. After the connection has ended, packets no longer reach ngtcp2.
void ConnState::on_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from) {
    if (terminated_) return;
    if (error_) {
        // Closing period: answer with our close again; draining: stay silent.
        if (!close_packet_.empty()) send(close_packet_);
        return;
    }
    if (from != remote_) return;  // no migration on the control connection
    const ngtcp2_path p = path();
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_.get(), &p, &info, packet.data(), packet.size(), now_ts());
    if (rv == 0) {
        flush();
        return;
    }
    // The peer has closed: its reason becomes ours, and close_packet_ stays empty, which keeps the
    // draining period silent.
    if (rv == NGTCP2_ERR_DRAINING) {
        end(from_ccerr(*ngtcp2_conn_get_ccerr(conn_.get())), true);
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
        end(ConnectionError(ConnectionError::Kind::TransportError, 0, "connection dropped"), false);
    } else {
        fail_local(rv);
    }
}

// Closes the connection because of a local or protocol error: picks the code to report, sends one
// close packet and ends with TransportError. A refused pin reports alert 49 as QUIC code 0x100 +
// 49 = 305.
void ConnState::fail_local(int liberr) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO) {
        // A refused pin gets access_denied; other TLS failures keep the alert
        // GnuTLS chose.
        const std::uint8_t alert = pin_refused_ ? kAccessDenied : ngtcp2_conn_get_tls_alert(conn_.get());
        ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
        ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
    }
    std::array<std::uint8_t, kMaxUdpPayload> buffer{};
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_.get(), nullptr, &info, buffer.data(), buffer.size(), &ccerr, now_ts());
    if (n > 0) {
        // Kept so that on_packet can repeat it when the peer goes on sending. If no close packet
        // could be written, there is nothing to repeat and end skips the lingering period.
        close_packet_.assign(buffer.begin(), buffer.begin() + n);
        send(close_packet_);
    }
    std::string reason = liberr == NGTCP2_ERR_CRYPTO ? std::string() : std::string(ngtcp2_strerror(liberr));
    end(ConnectionError(ConnectionError::Kind::TransportError, ccerr.error_code, std::move(reason)), n > 0);
}

// Has no effect once the connection has ended, so the first close decides code and reason. ccerr
// only points into reason, which is therefore moved away only after the packet has been written.
void ConnState::close(std::uint64_t code, std::string reason) {
    if (error_ || !conn_) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    std::array<std::uint8_t, kMaxUdpPayload> buffer{};
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_.get(), nullptr, &info, buffer.data(), buffer.size(), &ccerr, now_ts());
    if (n > 0) {
        close_packet_.assign(buffer.begin(), buffer.begin() + n);
        send(close_packet_);
    }
    end(ConnectionError(ConnectionError::Kind::LocallyClosed, code, std::move(reason)), n > 0);
}

// The single way into the ended state; later calls return at once, so the first error stays.
// Received datagrams and stream data are kept, and readers can still take them before they see the
// error.
void ConnState::end(ConnectionError error, bool linger) {
    if (error_) return;
    log::debug(kTarget, "connection ended", {{"reason", error.text()}});
    error_ = error;
    {
        // error_ belongs to the strand, while shared_error_ is the copy close_reason hands to
        // other threads.
        std::lock_guard lock(shared_mutex_);
        shared_error_ = std::move(error);
    }
    // Set after shared_error_, so a thread that sees state 2 also finds the reason.
    state_ = 2;
    timer_.cancel();
    datagrams_out_.clear();
    changed();
    core_.changed();
    if (linger && conn_) {
        // Closing or draining period: three probe time-outs.
        linger_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_.get())));
        // The weak pointer keeps a pending timer from prolonging the connection's life; if the
        // object is gone, the handler does nothing.
        linger_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
            if (ec) return;
            if (auto conn = weak.lock()) conn->finish_termination();
        });
    } else {
        finish_termination();
    }
}

// From here on_packet ignores whatever arrives. Waiters on both the connection and the endpoint
// are woken, as either may be waiting for the termination.
void ConnState::finish_termination() {
    terminated_ = true;
    core_.forget_pending(this);
    changed();
    core_.changed();
}

void ConnState::send(std::span<const std::uint8_t> packet) { core_.send(packet, remote_); }

// Sends whatever ngtcp2 and the queues have ready, and is called after each step that may have
// produced something. in_flush_ turns a nested call into a no-op, so two packet loops never
// interleave.
void ConnState::flush() {
    if (error_ || !conn_ || in_flush_) return;
    in_flush_ = true;
    std::array<std::uint8_t, kMaxUdpPayload> buffer{};
    const ngtcp2_tstamp ts = now_ts();
    const std::size_t limit = std::min(buffer.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()));
    // The cap bounds how long one flush occupies the strand. The loop also stops when a write
    // error has ended the connection.
    for (int packets = 0; packets < 256 && !error_; ++packets) {
        if (!write_one_packet(std::span(buffer.data(), limit), ts)) break;
    }
    in_flush_ = false;
    if (error_) return;
    // Tells ngtcp2 when this burst was sent, from which the pacer derives the next send time. It
    // must precede arm_timer, which reads the resulting deadline.
    ngtcp2_conn_update_pkt_tx_time(conn_.get(), ts);
    update_datagram_limit();
    arm_timer();
}

// Builds and sends one packet; false when there is nothing (more) to send.
bool ConnState::write_one_packet(std::span<std::uint8_t> buffer, ngtcp2_tstamp ts) {
    ngtcp2_pkt_info info{};
    // One packet may take several rounds: the MORE flags let ngtcp2 keep the packet open while
    // further frames are added, and the loop leaves once it is complete, nothing can be sent or an
    // error occurs.
    for (;;) {
        ngtcp2_ssize written = 0;
        // Datagrams go ahead of stream data, but wait until the handshake is done. If a packet is
        // completed without the front datagram, that datagram stays queued for the next one.
        if (!datagrams_out_.empty() && handshake_done_) {
            const auto& front = datagrams_out_.front();
            ngtcp2_vec vec{const_cast<std::uint8_t*>(front.data()), front.size()};
            int accepted = 0;
            written = ngtcp2_conn_writev_datagram(conn_.get(), nullptr, &info, buffer.data(), buffer.size(), &accepted,
                                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec,
                                                  // ngtcp2 asserts on a zero-length vector; an empty
                                                  // datagram is a frame with no vectors at all.
                                                  front.empty() ? 0 : 1, ts);
            // Nothing written and nothing taken is also how ngtcp2 says that
            // congestion control or the pacer holds the packet back: then the
            // datagram waits for the flush the timer brings at the pacer's
            // time. Only one that no packet can carry is given up.
            const bool too_big =
                written == NGTCP2_ERR_INVALID_ARGUMENT || (written == 0 && !accepted && front.size() > max_datagram_);
            if (accepted || too_big) {
                datagrams_out_bytes_ -= front.size();
                datagrams_out_.pop_front();
            }
            if (written == NGTCP2_ERR_WRITE_MORE || written == NGTCP2_ERR_INVALID_ARGUMENT) continue;
            if (written == 0 && too_big) continue;
        } else {
            // The first stream with data it may send, else no stream.
            std::int64_t id = -1;
            StreamState* st = nullptr;
            // Streams are tried in the order of streams_, so an earlier one with data is served
            // first. A FIN without remaining data also counts as something to send.
            for (auto& [sid, s] : streams_) {
                if (s.write_shut || s.data_blocked) continue;
                if (s.sent < s.queued || (s.fin_queued && !s.fin_sent)) {
                    id = sid;
                    st = &s;
                    break;
                }
            }
            ngtcp2_vec vec{};
            std::size_t vec_count = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            if (st) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
                // Finds the chunk holding the next unsent byte. With chunks_base 100, chunks of 50
                // and 80 bytes and sent at 170, the first ends at 150, so the second is used from
                // offset 20.
                std::uint64_t base = st->chunks_base;
                for (auto& chunk : st->chunks) {
                    if (st->sent < base + chunk.size()) {
                        const std::size_t skip = static_cast<std::size_t>(st->sent - base);
                        vec = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
                        vec_count = 1;
                        break;
                    }
                    base += chunk.size();
                }
                // FIN is offered only when this piece reaches the end of the queued data. With
                // several chunks left, the earlier ones go out without it.
                if (st->fin_queued && st->sent + vec.len == st->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize consumed = -1;
            // With id -1 no stream data is added, but ngtcp2 can still write acknowledgements and
            // retransmissions, or finish the packet that earlier rounds left open.
            written = ngtcp2_conn_writev_stream(conn_.get(), nullptr, &info, buffer.data(), buffer.size(), &consumed,
                                                flags, id, vec_count ? &vec : nullptr, vec_count, ts);
            // consumed stays -1 when no stream frame was written, and is 0 for a frame with only a
            // FIN. ngtcp2 may take less than offered, so the FIN counts as sent only when all
            // queued bytes are.
            if (st && consumed >= 0) {
                st->sent += static_cast<std::uint64_t>(consumed);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->queued) st->fin_sent = true;
            }
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
            // Without the mark the next round would pick the same stream again and never get past
            // it. on_extend_stream_data clears it once the peer grants more room.
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                st->data_blocked = true;
                continue;
            }
            // The sending side is gone, so the stream leaves the search for good and the other
            // streams get their turn.
            if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                st->write_shut = true;
                changed();
                continue;
            }
        }
        if (written < 0) {
            fail_local(static_cast<int>(written));
            return false;
        }
        // Zero means there is nothing to send, or that congestion control or the pacer holds it
        // back; in the second case the timer brings the next flush.
        if (written == 0) return false;
        send(buffer.first(static_cast<std::size_t>(written)));
        return true;
    }
}

// Setting a new expiry cancels the previous wait, whose handler then sees an error code and
// returns. So each flush can simply arm again.
void ConnState::arm_timer() {
    if (error_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
    // ngtcp2 uses the largest value for having no deadline at all.
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        if (ec) return;
        if (auto conn = weak.lock()) conn->on_timer();
    });
}

void ConnState::on_timer() {
    if (error_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now_ts());
    // An idle time-out ends the connection silently: no close packet is sent and no lingering
    // period follows.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        end(ConnectionError(ConnectionError::Kind::TimedOut, 0, {}), false);
        return;
    }
    if (rv != 0) {
        fail_local(rv);
        return;
    }
    flush();
}

// Does nothing until the handshake is done and the peer's parameters are known. It runs again
// after each flush, because the length of the peer's connection id enters the result.
void ConnState::update_datagram_limit() {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
    if (!handshake_done_ || !remote) return;
    datagrams_supported_ = remote->max_datagram_frame_size > 0;
    // Room left in a minimum-size packet: header (1 + connection id +
    // up to 4 bytes of packet number), the AEAD tag, and the DATAGRAM frame's
    // type and length. Holding to the minimum keeps every datagram sendable
    // whatever the path MTU turns out to be.
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_.get());
    // For an 8-byte connection id this is 1 + 8 + 4 + 16 + 1 + 4 = 34 bytes.
    const std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + 4;
    // The peer's limit covers the whole frame, so type and length come off it: 65535 leaves 65530.
    // A limit of 5 or less leaves room only for an empty datagram.
    const std::size_t frame_limit =
        remote->max_datagram_frame_size > 5 ? static_cast<std::size_t>(remote->max_datagram_frame_size) - 5 : 0;
    max_datagram_ = std::min(kMinUdpPayload - overhead, frame_limit);
}

int ConnState::on_handshake_completed() {
    // Has to be set before update_datagram_limit, which returns early without it.
    handshake_done_ = true;
    {
        std::lock_guard lock(shared_mutex_);
        shared_peer_fp_ = peer_certificate_fingerprint(session_.get());
    }
    update_datagram_limit();  // before publishing the state: senders read both
    state_ = 1;
    changed();
    return 0;
}

const TlsConfig& ConnState::tls() const { return core_.tls(); }

// Passes the server's own certificate, the first of the chain, to the configured verifier. Without
// a verifier or a certificate the answer is no, but pin_refused_ stays false, so fail_local
// reports the alert of GnuTLS and not access_denied.
bool ConnState::check_server_certificate() {
    const auto& verify = core_.tls().verify;
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_.get(), &count);
    if (!verify || !certs || count == 0) {
        pin_refused_ = false;
        return false;
    }
    const bool accepted = verify->verify_server_cert(std::span(certs[0].data, certs[0].size));
    pin_refused_ = !accepted;
    return accepted;
}

int ConnState::on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data) {
    // The two low bits of a stream id give its kind: bit 0 is set for streams opened by the
    // server, bit 1 for unidirectional ones. Ids 0 and 4 are client streams in both directions, 3
    // is a one-way server stream.
    const bool bidi = (id & 0x2) == 0;
    if (!bidi) {
        // Nothing in this protocol uses unidirectional streams: discard,
        // but keep the peer's window open.
        ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, data.size());
        ngtcp2_conn_extend_max_offset(conn_.get(), data.size());
        return 0;
    }
    // No window credit is returned here, only when read_exact takes the bytes. A slow reader thus
    // holds the peer back, and unread data stays within the advertised window.
    StreamState& st = stream(id);
    st.received.insert(st.received.end(), data.begin(), data.end());
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.fin_received = true;
    changed();
    return 0;
}

int ConnState::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    StreamState& st = it->second;
    st.acked = std::max(st.acked, offset + length);
    // ngtcp2 refers to the queued bytes without copying them and may need them for a
    // retransmission, so a chunk is freed only when acknowledged in full. With chunks_base 0, a
    // 100-byte chunk and acked at 60, it stays.
    while (!st.chunks.empty() && st.chunks_base + st.chunks.front().size() <= st.acked) {
        st.chunks_base += st.chunks.front().size();
        st.chunks.pop_front();
    }
    changed();
    return 0;
}

// Called for streams the peer opens. Two-way ones wait in incoming_bidi_ for accept_bi; one-way
// ones are not offered to anyone.
int ConnState::on_stream_open(std::int64_t id) {
    if ((id & 0x2) == 0) {
        stream(id);
        incoming_bidi_.push_back(id);
        changed();
    }
    return 0;
}

// Only the code is noted. read_exact still serves a request that the buffered bytes can satisfy,
// and reports the reset afterwards.
int ConnState::on_stream_reset(std::int64_t id, std::uint64_t code) {
    stream(id).reset_code = code;
    changed();
    return 0;
}

// The peer no longer wants our data. write_shut stops the packet loop from offering it, and
// stop_code gives write_all the exact reason.
int ConnState::on_stop_sending(std::int64_t id, std::uint64_t code) {
    StreamState& st = stream(id);
    st.stop_code = code;
    st.write_shut = true;
    changed();
    return 0;
}

int ConnState::on_stream_close(std::int64_t id) {
    // Stream 4 was opened by the client, so it is remote on the server and local on the client.
    // Only a stream the peer opened gives it back one stream of its allowance; without that it
    // would eventually run out.
    const bool remote_initiated = ((id & 0x1) != 0) != core_.is_server();
    if (remote_initiated && conn_) {
        if ((id & 0x2) == 0) {
            ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
        }
    }
    auto it = streams_.find(id);
    // The entry itself stays, so that bytes received before the close can still be read.
    if (it != streams_.end()) it->second.write_shut = true;
    changed();
    return 0;
}

int ConnState::on_datagram(std::span<const std::uint8_t> data) {
    datagrams_in_.emplace_back(data.begin(), data.end());
    datagrams_in_bytes_ += data.size();
    // The oldest datagrams go first when the reader falls behind. The new one is dropped too if it
    // alone exceeds the buffer.
    while (datagrams_in_bytes_ > kDatagramReceiveBuffer && !datagrams_in_.empty()) {
        datagrams_in_bytes_ -= datagrams_in_.front().size();
        datagrams_in_.pop_front();
    }
    changed();
    return 0;
}

// ngtcp2 asks for another id the peer may use for us. It is registered before the peer can learn
// it, and listed in cids_ so that the destructor can unregister it.
int ConnState::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    cid->datalen = length;
    fill_random(cid->data, length);
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    const std::string key = cid_key(cid->data, cid->datalen);
    core_.register_cid(key, shared_from_this());
    cids_.push_back(key);
    return 0;
}

int ConnState::on_remove_cid(const ngtcp2_cid* cid) {
    const std::string key = cid_key(cid->data, cid->datalen);
    core_.unregister_cid(key);
    std::erase(cids_, key);
    return 0;
}

// Only lifts the mark. The data goes out with the flush that on_packet makes after reading the
// packet.
void ConnState::on_extend_stream_data(std::int64_t id) {
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second.data_blocked = false;
}

// Suspends until the next change, without saying which, so callers loop and test their condition
// again. Redirecting the error makes the cancelled wait a plain return and not an exception.
asio::awaitable<void> ConnState::wait_change() {
    asio::error_code ec;
    co_await notify_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::expected<void, ConnectionError>> ConnState::handshake() {
    for (;;) {
        if (error_) co_return std::unexpected(*error_);
        if (handshake_done_) co_return std::expected<void, ConnectionError>{};
        co_await wait_change();
    }
}

// Waits for the handshake, and also while the peer's stream limit is used up; a raised limit wakes
// it. The peer learns of the stream only when something is sent on it.
asio::awaitable<std::expected<std::int64_t, ConnectionError>> ConnState::open_bi() {
    for (;;) {
        if (error_) co_return std::unexpected(*error_);
        if (handshake_done_) {
            std::int64_t id = -1;
            const int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
            if (rv == 0) {
                stream(id);
                co_return id;
            }
            // Other failures go to this caller alone and leave the connection running.
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return std::unexpected(
                    ConnectionError(ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)));
            }
        }
        co_await wait_change();
    }
}

// Streams that arrived before the connection ended are still handed out; the error follows once
// the queue is empty.
asio::awaitable<std::expected<std::int64_t, ConnectionError>> ConnState::accept_bi() {
    for (;;) {
        if (!incoming_bidi_.empty()) {
            const std::int64_t id = incoming_bidi_.front();
            incoming_bidi_.pop_front();
            co_return id;
        }
        if (error_) co_return std::unexpected(*error_);
        co_await wait_change();
    }
}

// Takes over the data, queues it and then waits until enough is acknowledged, so a caller that
// awaits each write cannot pile up memory. The data is queued before the wait, so part of it may
// have reached the peer even when an error is returned.
asio::awaitable<std::expected<void, StreamError>> ConnState::write_all(std::int64_t id,
                                                                       std::vector<std::uint8_t> data) {
    if (error_) co_return std::unexpected(StreamError::connection_lost(*error_));
    StreamState& st = stream(id);
    // Tested before write_shut, which on_stop_sending sets as well; the other order would hide the
    // peer's code behind a plain closed error.
    if (st.stop_code) co_return std::unexpected(StreamError::stopped(*st.stop_code));
    if (st.fin_queued || st.write_shut) co_return std::unexpected(StreamError::closed_stream());
    if (!data.empty()) {
        st.queued += data.size();
        st.chunks.push_back(std::move(data));
        flush();
    }
    // Wait while more than the send window is still unacknowledged.
    for (;;) {
        if (error_) co_return std::unexpected(StreamError::connection_lost(*error_));
        // Looked up afresh each round, so no reference is held across the suspension.
        StreamState& s = stream(id);
        if (s.stop_code) co_return std::unexpected(StreamError::stopped(*s.stop_code));
        if (s.queued - s.acked <= kSendWindow) co_return std::expected<void, StreamError>{};
        co_await wait_change();
    }
}

// Marks the end behind the data already queued and does not wait for delivery. A second call has
// no effect.
void ConnState::finish(std::int64_t id) {
    StreamState& st = stream(id);
    if (error_ || st.fin_queued || st.write_shut) return;
    st.fin_queued = true;
    flush();
}

// Fills out completely or fails, and out must stay valid while this waits. Window credit is
// returned only when a read completes, so a request must not exceed kStreamWindow: the peer could
// never send enough to satisfy it.
asio::awaitable<std::expected<void, StreamError>> ConnState::read_exact(std::int64_t id, std::span<std::uint8_t> out) {
    for (;;) {
        StreamState& st = stream(id);
        // Buffered bytes come before a reset, an end or a lost connection, so data that arrived in
        // time is not lost to them. An empty request succeeds at once.
        if (st.received.size() >= out.size()) {
            std::copy_n(st.received.begin(), out.size(), out.begin());
            st.received.erase(st.received.begin(), st.received.begin() + static_cast<std::ptrdiff_t>(out.size()));
            // Returns the taken bytes to both the stream's and the connection's window; the flush
            // carries the new limits to the peer, which might otherwise stay blocked.
            if (!error_ && !out.empty()) {
                ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, out.size());
                ngtcp2_conn_extend_max_offset(conn_.get(), out.size());
                flush();
            }
            co_return std::expected<void, StreamError>{};
        }
        if (st.reset_code) co_return std::unexpected(StreamError::reset(*st.reset_code));
        // The stream ended short of the request. The remainder is discarded and only its length
        // reported: with 3 bytes left for a request of 8, the error carries 3.
        if (st.fin_received) {
            const std::size_t got = st.received.size();
            st.received.clear();
            co_return std::unexpected(StreamError::finished_early(got));
        }
        if (error_) co_return std::unexpected(StreamError::connection_lost(*error_));
        co_await wait_change();
    }
}

// Does not wait and does not check the size; check_datagram does that.
void ConnState::queue_datagram(std::vector<std::uint8_t> data) {
    if (error_) return;
    datagrams_out_bytes_ += data.size();
    datagrams_out_.push_back(std::move(data));
    // A full queue loses its oldest entries, since late datagrams are worth least. The newest
    // stays even if it alone exceeds the buffer.
    while (datagrams_out_bytes_ > kDatagramSendBuffer && datagrams_out_.size() > 1) {
        datagrams_out_bytes_ -= datagrams_out_.front().size();
        datagrams_out_.pop_front();
    }
    flush();
}

// Datagrams received before the connection ended are delivered first, then the error.
asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> ConnState::read_datagram() {
    for (;;) {
        if (!datagrams_in_.empty()) {
            std::vector<std::uint8_t> out = std::move(datagrams_in_.front());
            datagrams_in_.pop_front();
            datagrams_in_bytes_ -= out.size();
            co_return out;
        }
        if (error_) co_return std::unexpected(*error_);
        co_await wait_change();
    }
}

asio::awaitable<ConnectionError> ConnState::closed() {
    while (!error_) co_await wait_change();
    co_return *error_;
}

// Reads the copy behind the mutex, not error_, so it may be called from outside the strand.
std::optional<ConnectionError> ConnState::close_reason() const {
    std::lock_guard lock(shared_mutex_);
    return shared_error_;
}

std::optional<Fingerprint> ConnState::peer_fingerprint() const {
    std::lock_guard lock(shared_mutex_);
    return shared_peer_fp_;
}

// Empty before the handshake, after the end, and when the peer takes no datagrams.
std::optional<std::size_t> ConnState::max_datagram_size() const {
    if (state_ != 1 || !datagrams_supported_) return std::nullopt;
    return max_datagram_.load();
}

// States are 0 until the handshake completes, 1 while established and 2 once ended. The answer
// holds only for this moment: the connection may end before the datagram is queued, and
// queue_datagram then drops it.
std::expected<void, DatagramError> ConnState::check_datagram(std::size_t size) const {
    switch (state_.load()) {
        case 0: return std::unexpected(DatagramError::NotEstablished);
        case 2: return std::unexpected(DatagramError::ConnectionLost);
        default: break;
    }
    if (!datagrams_supported_) return std::unexpected(DatagramError::UnsupportedByPeer);
    if (size > max_datagram_) return std::unexpected(DatagramError::TooLarge);
    return {};
}

}  // namespace kestrolan::quic::detail
