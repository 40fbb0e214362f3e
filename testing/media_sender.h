// The host's side of the media path, for tests and benchmarks: cuts frames
// into blocks of shards, adds recovery shards with our coders, writes the
// 40-byte media header, seals with AES-128-GCM, and sends over UDP with
// sendmmsg. Loss, reordering and duplication come from a seed, so every run
// with the same seed sends the same datagrams.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/reassembler.h"

namespace kestrolan::testing {

using Datagram = std::vector<std::uint8_t>;

struct MediaSenderOptions {
    std::size_t shard_payload = 1200;
    std::uint16_t max_data_per_block = 32;
    std::uint8_t recovery_pct = 25;
    bool gf16 = false;
    bool encrypt = false;
    std::array<std::uint8_t, 16> key{};
    std::uint32_t salt = 0;
    std::uint64_t first_sequence = 1;

    std::uint64_t seed = 1;
    double loss = 0.0;                // chance that a datagram is dropped
    bool loss_within_budget = false;  // never drop more than R shards of a block
    double duplicate = 0.0;           // chance that a datagram is sent twice
    std::size_t reorder_window = 0;   // shuffle within runs of this many datagrams (0, 1: keep order)
};

// What the sender did to one block, for tests that check the counters.
struct BlockPlan {
    std::uint16_t data = 0;
    std::uint16_t recovery = 0;
    std::size_t data_lost = 0;
    std::size_t lost = 0;
};

struct PreparedFrame {
    std::vector<Datagram> datagrams;  // in sending order, impairments applied
    std::vector<BlockPlan> blocks;
};

// Writes a media header (little-endian, unread bytes zero) into the first 40
// bytes of `out`.
void write_media_header(const media::MediaHeader& header, std::span<std::uint8_t, media::kMediaHeaderLen> out);
// A plaintext datagram: header followed by the payload.
Datagram media_plaintext(const media::MediaHeader& header, std::span<const std::uint8_t> payload);
// Seals like the host: sequence (big-endian) then AES-128-GCM of the
// plaintext with the tag, nonce prefix carrying direction bit 0.
Datagram seal_media(std::span<const std::uint8_t, 16> key, std::uint32_t salt, std::uint64_t sequence,
                    std::span<const std::uint8_t> plaintext);

class MediaSender {
public:
    // Opens a UDP socket on 127.0.0.1 connected to `peer` ("address:port").
    static std::expected<MediaSender, IoError> connect(std::string_view peer, MediaSenderOptions options);
    // Binds `local` ("address:port") without a peer, as a host's media
    // socket does; the peer comes from the first punch datagram.
    static std::expected<MediaSender, IoError> bind(std::string_view local, MediaSenderOptions options);
    // Waits up to `timeout` for a "KSpunch1" datagram, connects the socket to
    // its source and returns that source's port. Other datagrams are ignored.
    std::expected<std::uint16_t, IoError> await_punch(std::chrono::milliseconds timeout);

    // A sender that only builds datagrams (no socket).
    explicit MediaSender(MediaSenderOptions options);

    MediaSender(MediaSender&&) noexcept;
    MediaSender& operator=(MediaSender&&) noexcept;
    ~MediaSender();

    // The clean datagrams of one frame, blocks in order, each block's data
    // shards then its recovery shards. Consumes sequence numbers.
    std::vector<Datagram> build_frame(std::uint32_t frame_id, std::span<const std::uint8_t> data,
                                      std::uint64_t timestamp = 0, std::uint32_t flags = 0);
    // build_frame with the configured loss, duplication and reordering.
    PreparedFrame prepare_frame(std::uint32_t frame_id, std::span<const std::uint8_t> data, std::uint64_t timestamp = 0,
                                std::uint32_t flags = 0);

    // Seals one plaintext with the sender's key and its next sequence number
    // (a copy of the plaintext when encryption is off).
    Datagram seal_next(std::span<const std::uint8_t> plaintext);

    // sendmmsg in chunks of 64 on a blocking socket; the number sent.
    std::expected<std::size_t, IoError> send(std::span<const Datagram> datagrams) const;
    // prepare_frame + send.
    std::expected<PreparedFrame, IoError> send_frame(std::uint32_t frame_id, std::span<const std::uint8_t> data,
                                                     std::uint64_t timestamp = 0, std::uint32_t flags = 0);

    const MediaSenderOptions& options() const { return options_; }
    // Changes loss, duplication and reordering from the next frame on.
    void set_impairments(double loss, bool loss_within_budget, double duplicate = 0.0, std::size_t reorder_window = 0);
    // The UDP port the sender sends from (0 without a socket).
    std::uint16_t local_port() const;

private:
    PreparedFrame prepare(std::uint32_t frame_id, std::span<const std::uint8_t> data, std::uint64_t timestamp,
                          std::uint32_t flags, bool impair);

    struct Impl;
    MediaSenderOptions options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrolan::testing
