/*
 * Builds a session from a Config and turns its datagrams into frames. create derives the
 * reassembler limits, picks the erasure coder and the optional crypto, and hands them to the
 * constructor. poll_frame walks the current batch with a cursor kept in the session, opens each
 * datagram when crypto is set, and pushes it into the reassembler until a frame comes out or the
 * batch runs dry.
 */
#include "media/media_session.h"

#include <cstring>

#include "fec/gf16.h"
#include "fec/gf8.h"

namespace kestrolan::media {

std::expected<ReassemblerLimits, KestrolanError> reassembler_limits(const Config& config) {
    auto geometry = validate_config(config);
    if (!geometry) return std::unexpected(geometry.error());
    // max_held_bytes is left at 0, which makes the Reassembler work out its memory cap from the
    // other limits. With 100 data and 20 recovery shards per block, max_shards_per_block is 120.
    return ReassemblerLimits{
        .shard_size = config.shard_payload,
        .max_data_per_block = config.max_data_per_block,
        .max_shards_per_block = config.max_data_per_block + geometry->recovery_per_block,
        .recovery_pct = config.recovery_pct,
        .max_blocks_per_frame = geometry->max_blocks_per_frame,
        .max_frame_bytes = config.max_frame_bytes,
    };
}

std::expected<Session, KestrolanError> Session::create(Config config, std::unique_ptr<Transport> transport) {
    auto limits = reassembler_limits(config);
    if (!limits) return std::unexpected(limits.error());

    std::unique_ptr<fec::ErasureCoder> coder;
    if (config.gf16) {
        coder = std::make_unique<fec::Gf16Coder>();
    } else {
        coder = std::make_unique<fec::Gf8Coder>();
    }
    // A null crypto tells poll_frame to take datagrams as plaintext. The key and salt are read
    // here, before config is moved into the session below.
    std::unique_ptr<SessionCrypto> crypto;
    if (config.encrypt) {
        crypto = std::make_unique<SessionCrypto>(config.key, config.salt, static_cast<std::uint32_t>(config.role));
    }
    return Session(std::move(config), std::move(transport), std::move(coder), std::move(crypto), *limits);
}

Session::Session(Config config, std::unique_ptr<Transport> transport, std::unique_ptr<fec::ErasureCoder> coder,
                 std::unique_ptr<SessionCrypto> crypto, ReassemblerLimits limits)
    : crypto_(std::move(crypto)),
      reassembler_(limits),
      coder_(std::move(coder)),
      transport_(std::move(transport)),
      stats_(std::make_unique<SessionStats>()),
      config_(std::move(config)) {}

Session::~Session() = default;

std::expected<Frame, KestrolanError> Session::poll_frame() {
    if (config_.role == SessionRole::Host) {
        return std::unexpected(KestrolanError::invalid_arg("poll_frame called on a host session"));
    }
    if (buffers_.empty()) {
        buffers_.assign(kRecvBatch, std::vector<std::uint8_t>(kRecvBufferLen, 0));
        for (std::size_t i = 0; i < kRecvBatch; ++i) buffer_views_[i] = buffers_[i];
        plaintext_.resize(kRecvBufferLen);
        // The buffer views point into the vectors' heap storage, which a move
        // of the session keeps in place.
    }
    // One receive per call at most: the caller keeps its books (loss
    // reports, speed-test counts, its stop flag) between calls, and a steady
    // stream of datagrams that complete no frame must not keep it from them.
    bool received_this_call = false;
    // Datagrams left from an earlier call are used up before a new receive: if the fifth of 32
    // completes a frame, the next call resumes at the sixth.
    for (;;) {
        if (batch_next_ >= batch_len_) {
            if (received_this_call) return std::unexpected(KestrolanError::no_frame());
            received_this_call = true;
            auto received = transport_->recv_batch(buffer_views_, lengths_);
            if (!received) return std::unexpected(KestrolanError::io(received.error()));
            batch_len_ = *received;
            batch_next_ = 0;
            if (batch_len_ == 0) return std::unexpected(KestrolanError::no_frame());
        }
        const std::size_t index = batch_next_++;
        const std::size_t len = lengths_[index];
        // The extra byte in each buffer lets an oversized datagram show up as too long here
        // instead of passing as a shorter, truncated one.
        if (len > kMaxDatagram) continue;
        const std::span<const std::uint8_t> datagram(buffers_[index].data(), len);

        std::span<const std::uint8_t> plaintext;
        if (crypto_) {
            if (datagram.size() < 8) continue;
            std::uint64_t sequence = 0;
            // The sequence number is sent most significant byte first: six zero bytes, then 1 and
            // 2, give 258.
            for (std::size_t i = 0; i < 8; ++i) sequence = (sequence << 8) | datagram[i];
            auto opened = crypto_->open_into(sequence, datagram.subspan(8), plaintext_);
            if (!opened) continue;
            plaintext = std::span<const std::uint8_t>(plaintext_.data(), *opened);
        } else {
            // The receive buffer is not touched again before the reassembler
            // has copied what it keeps, so no plain copy is needed.
            plaintext = datagram;
        }
        // Counted only after opening, so datagrams dropped above appear in neither total, and with
        // crypto the bytes leave out the 8-byte sequence number. Relaxed order is enough for
        // independent counters.
        stats_->datagrams_received.fetch_add(1, std::memory_order_relaxed);
        stats_->bytes_received.fetch_add(plaintext.size(), std::memory_order_relaxed);
        if (auto frame = reassembler_.push(plaintext, *coder_, *stats_)) {
            stats_->frames_completed.fetch_add(1, std::memory_order_relaxed);
            return std::move(*frame);
        }
    }
}

}  // namespace kestrolan::media
