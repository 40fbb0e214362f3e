/*
 * Cuts a frame into data shards, adds recovery shards block by block, puts a header on each shard,
 * seals it if encryption is on, and sends the result over UDP. prepare does this for both
 * build_frame and prepare_frame; only the latter applies loss, duplication and reordering. The
 * random generator and the sequence counter live in Impl and run on from frame to frame, so the
 * output depends on the order of earlier calls as well as on the seed. A socket comes from connect
 * or bind, and a bound sender needs await_punch to give it a peer before send.
 */
#include "testing/media_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/gnutls_handles.h"
#include "fec/gf16.h"
#include "fec/gf8.h"
#include "media/media_crypto.h"
#include "media/udp.h"
#include "testing/address_text.h"

namespace kestrolan::testing {
namespace {

// Writes sizeof(T) bytes, so the type of the header field decides how far it reaches from its
// offset.
template <class T>
void put_le(std::span<std::uint8_t> out, std::size_t offset, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rounds up without computing a + b - 1, which could overflow. A zero b is not allowed.
std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// State that moves with the sender. It is held by pointer, so a moved-from MediaSender has none
// and must not be used for building or sending.
struct MediaSender::Impl {
    int fd = -1;
    std::mt19937_64 rng;
    // Advances once per sealed datagram, because AES-GCM must not use the same nonce twice under
    // one key.
    std::uint64_t next_sequence = 0;
    std::unique_ptr<fec::ErasureCoder> coder;
    gnutls::AeadCipher cipher;

    ~Impl() {
        // Only -1 means no socket; 0 is a valid descriptor.
        if (fd >= 0) ::close(fd);
    }
};

void write_media_header(const media::MediaHeader& h, std::span<std::uint8_t, media::kMediaHeaderLen> out) {
    // Clears the bytes after packet_type at 36, which no field below writes.
    std::ranges::fill(out, std::uint8_t{0});
    put_le(out, 0, h.timestamp);
    put_le(out, 8, h.frame_id);
    put_le(out, 16, h.frame_len);
    put_le(out, 20, h.flags);
    put_le(out, 24, h.block_idx);
    put_le(out, 26, h.block_count);
    put_le(out, 28, h.data_shards);
    put_le(out, 30, h.recovery_shards);
    put_le(out, 32, h.shard_idx);
    put_le(out, 34, h.payload_len);
    out[36] = h.packet_type;
}

Datagram media_plaintext(const media::MediaHeader& header, std::span<const std::uint8_t> payload) {
    Datagram out(media::kMediaHeaderLen + payload.size());
    write_media_header(header, std::span<std::uint8_t, media::kMediaHeaderLen>(out.data(), media::kMediaHeaderLen));
    std::ranges::copy(payload, out.begin() + media::kMediaHeaderLen);
    return out;
}

namespace {

// Output is the 8 sequence bytes, the ciphertext, then the tag. Returns an empty datagram if
// encryption fails.
Datagram seal_with(gnutls_aead_cipher_hd_t cipher, std::uint32_t salt, std::uint64_t sequence,
                   std::span<const std::uint8_t> plaintext) {
    const auto nonce = media::media_nonce(media::nonce_prefix(salt, 0), sequence);
    Datagram out(8 + plaintext.size() + media::kAeadTagLen);
    // The last 8 bytes of the nonce are the sequence. They go out in clear so the receiver can
    // rebuild the nonce, and are also passed as associated data below, so changing them on the
    // wire makes authentication fail.
    std::memcpy(out.data(), nonce.data() + 4, 8);
    // In: the room after the sequence bytes. Out: the bytes written, which must equal plaintext
    // plus tag.
    std::size_t sealed_len = out.size() - 8;
    const int rc =
        gnutls_aead_cipher_encrypt(cipher, nonce.data(), nonce.size(), nonce.data() + 4, 8, media::kAeadTagLen,
                                   plaintext.data(), plaintext.size(), out.data() + 8, &sealed_len);
    if (rc != 0 || sealed_len != plaintext.size() + media::kAeadTagLen) return {};
    return out;
}

gnutls::AeadCipher make_cipher(std::span<const std::uint8_t, 16> key) {
    // gnutls_datum_t has only a non-const data pointer, hence the cast; the key is just read.
    gnutls_datum_t datum{const_cast<std::uint8_t*>(key.data()), 16};
    gnutls_aead_cipher_hd_t handle = nullptr;
    if (gnutls_aead_cipher_init(&handle, GNUTLS_CIPHER_AES_128_GCM, &datum) != 0) return nullptr;
    return gnutls::AeadCipher(handle);
}

}  // namespace

// Sets up a cipher on each call and leaves the sequence to the caller, so a test can seal any
// number it likes, even a repeated one. Empty on failure.
Datagram seal_media(std::span<const std::uint8_t, 16> key, std::uint32_t salt, std::uint64_t sequence,
                    std::span<const std::uint8_t> plaintext) {
    auto cipher = make_cipher(key);
    if (!cipher) return {};
    return seal_with(cipher.get(), salt, sequence, plaintext);
}

MediaSender::MediaSender(MediaSenderOptions options) : options_(options), impl_(std::make_unique<Impl>()) {
    impl_->rng.seed(options_.seed);
    impl_->next_sequence = options_.first_sequence;
    if (options_.gf16) {
        impl_->coder = std::make_unique<fec::Gf16Coder>();
    } else {
        impl_->coder = std::make_unique<fec::Gf8Coder>();
    }
    if (options_.encrypt) impl_->cipher = make_cipher(options_.key);
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to destroy it.
MediaSender::MediaSender(MediaSender&&) noexcept = default;
MediaSender& MediaSender::operator=(MediaSender&&) noexcept = default;
MediaSender::~MediaSender() = default;

std::expected<MediaSender, IoError> MediaSender::connect(std::string_view peer, MediaSenderOptions options) {
    // A blocking socket of our own: the sender should wait for buffer space
    // rather than lose datagrams before they reach the wire.
    auto transport = udp_connect("127.0.0.1:0", peer);
    if (!transport) return std::unexpected(transport.error());
    MediaSender sender(options);
    // dup gives the sender a descriptor of its own, so the socket stays open after transport goes
    // out of scope. On the error returns below, Impl's destructor closes it.
    sender.impl_->fd = ::dup(transport->fd());
    if (sender.impl_->fd < 0) return std::unexpected(IoError::last_os_error());
    int off = 0;
    // Clearing FIONBIO makes the socket blocking. The flag belongs to the open socket, which both
    // descriptors share.
    if (::ioctl(sender.impl_->fd, FIONBIO, &off) != 0) return std::unexpected(IoError::last_os_error());
    return sender;
}

// Leaves the random generator alone: the next frame continues the sequence of draws and does not
// start again from the seed.
void MediaSender::set_impairments(double loss, bool loss_within_budget, double duplicate, std::size_t reorder_window) {
    options_.loss = loss;
    options_.loss_within_budget = loss_within_budget;
    options_.duplicate = duplicate;
    options_.reorder_window = reorder_window;
}

std::expected<MediaSender, IoError> MediaSender::bind(std::string_view local, MediaSenderOptions options) {
    const auto colon = local.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    unsigned port = 0;
    const std::string host(local.substr(0, colon == std::string_view::npos ? 0 : colon));
    // The missing-colon test must come first, since colon + 1 is only meaningful once a colon was
    // found. Addresses are IPv4 only; port 0 lets the kernel choose, and local_port then tells
    // which.
    if (colon == std::string_view::npos || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        std::sscanf(std::string(local.substr(colon + 1)).c_str(), "%u", &port) != 1 || port > 65535) {
        return std::unexpected(IoError::with_message(IoKind::InvalidInput, "invalid socket address"));
    }
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    MediaSender sender(options);
    sender.impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender.impl_->fd < 0) return std::unexpected(IoError::last_os_error());
    if (::bind(sender.impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return sender;
}

std::expected<std::uint16_t, IoError> MediaSender::await_punch(std::chrono::milliseconds timeout) {
    // A fixed deadline, with the remaining time worked out on each pass, so stray datagrams and
    // interrupted polls don't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(IoError::of_kind(IoKind::TimedOut));
        pollfd p{impl_->fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
        if (ready <= 0) continue;
        std::array<char, 64> buf{};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(impl_->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        // The whole datagram must match. The buffer is larger than the punch text, so a longer
        // datagram that merely starts with it is not taken for a punch.
        if (std::string_view(buf.data(), static_cast<std::size_t>(n)) != media::kPunchPayload) continue;
        // Sets the default destination that send relies on, and from then on the kernel delivers
        // only datagrams from this peer.
        if (::connect(impl_->fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
            return std::unexpected(IoError::last_os_error());
        }
        return ntohs(from.sin_port);
    }
}

std::uint16_t MediaSender::local_port() const {
    if (impl_->fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

std::vector<Datagram> MediaSender::build_frame(std::uint32_t frame_id, std::span<const std::uint8_t> data,
                                               std::uint64_t timestamp, std::uint32_t flags) {
    return std::move(prepare(frame_id, data, timestamp, flags, false).datagrams);
}

Datagram MediaSender::seal_next(std::span<const std::uint8_t> plaintext) {
    // Without a cipher the sequence counter stays where it is.
    if (!impl_->cipher) return Datagram(plaintext.begin(), plaintext.end());
    return seal_with(impl_->cipher.get(), options_.salt, impl_->next_sequence++, plaintext);
}

PreparedFrame MediaSender::prepare_frame(std::uint32_t frame_id, std::span<const std::uint8_t> data,
                                         std::uint64_t timestamp, std::uint32_t flags) {
    return prepare(frame_id, data, timestamp, flags, true);
}

// With the default options a 100000-byte frame needs 84 shards of 1200 bytes, in blocks of 32, 32
// and 20 data shards with 8, 8 and 5 recovery shards. shard_payload and max_data_per_block must
// not be zero, since both are divisors.
PreparedFrame MediaSender::prepare(std::uint32_t frame_id, std::span<const std::uint8_t> data, std::uint64_t timestamp,
                                   std::uint32_t flags, bool impair) {
    const std::size_t shard = options_.shard_payload;
    // An empty frame still gets one shard, all zeros, so there is a datagram to carry its header
    // with frame_len 0.
    const std::size_t total_data = std::max<std::size_t>(1, ceil_div(data.size(), shard));
    const std::size_t per_block = options_.max_data_per_block;
    const std::size_t block_count = ceil_div(total_data, per_block);
    std::uniform_real_distribution<double> chance(0.0, 1.0);

    PreparedFrame out;
    std::size_t next_data = 0;
    for (std::size_t b = 0; b < block_count; ++b) {
        const std::size_t d = std::min(per_block, total_data - next_data);
        const std::size_t r = ceil_div(d * options_.recovery_pct, 100);
        // Shards start zeroed and have equal length, so the last one is padded: 3000 bytes fill
        // two shards and 600 bytes of a third. frame_len in the header keeps the true size.
        std::vector<fec::Shard> shards(d, fec::Shard(shard, 0));
        for (std::size_t i = 0; i < d; ++i) {
            const std::size_t offset = (next_data + i) * shard;
            if (offset < data.size()) {
                const std::size_t n = std::min(shard, data.size() - offset);
                std::memcpy(shards[i].data(), data.data() + offset, n);
            }
        }
        next_data += d;
        if (r > 0) {
            auto recovery = impl_->coder->encode(shards, r);
            // A coder failure gives up the whole frame: no datagrams and no block plans. Sequence
            // numbers used by earlier blocks stay used.
            if (!recovery) return {};
            for (auto& s : *recovery) shards.push_back(std::move(s));
        }

        BlockPlan plan{static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(r), 0, 0};
        for (std::size_t i = 0; i < d + r; ++i) {
            media::MediaHeader h;
            h.timestamp = timestamp;
            h.frame_id = frame_id;
            h.frame_len = static_cast<std::uint32_t>(data.size());
            h.flags = flags;
            h.block_idx = static_cast<std::uint16_t>(b);
            h.block_count = static_cast<std::uint16_t>(block_count);
            h.data_shards = static_cast<std::uint16_t>(d);
            h.recovery_shards = static_cast<std::uint16_t>(r);
            h.shard_idx = static_cast<std::uint16_t>(i);
            h.payload_len = static_cast<std::uint16_t>(shard);
            h.packet_type = media::kVideoShardType;
            Datagram plain = media_plaintext(h, shards[i]);
            // Sealing comes before the loss draw, so a dropped shard still uses up a sequence
            // number and leaves a gap, as real loss would.
            Datagram wire = impl_->cipher ? seal_next(plain) : std::move(plain);
            if (impair && options_.loss > 0.0) {
                // With the budget on, at most r of the d + r shards are dropped, so at least d
                // remain, enough to rebuild the block.
                const bool budget_left = !options_.loss_within_budget || plan.lost < r;
                if (budget_left && chance(impl_->rng) < options_.loss) {
                    ++plan.lost;
                    if (i < d) ++plan.data_lost;
                    continue;
                }
            }
            if (impair && options_.duplicate > 0.0 && chance(impl_->rng) < options_.duplicate) {
                // The copy has the same bytes and the same sequence number, so the receiver sees a
                // true repeat.
                out.datagrams.push_back(wire);
            }
            out.datagrams.push_back(std::move(wire));
        }
        out.blocks.push_back(plan);
    }
    // Runs after all blocks are built, so a window can mix shards of neighbouring blocks but never
    // of two frames. Windows don't overlap: with 8, a datagram moves at most 7 places.
    if (impair && options_.reorder_window > 1) {
        for (std::size_t start = 0; start < out.datagrams.size(); start += options_.reorder_window) {
            const auto first = out.datagrams.begin() + static_cast<std::ptrdiff_t>(start);
            const auto last = out.datagrams.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                          out.datagrams.size(), start + options_.reorder_window));
            std::shuffle(first, last, impl_->rng);
        }
    }
    return out;
}

std::expected<std::size_t, IoError> MediaSender::send(std::span<const Datagram> datagrams) const {
    constexpr std::size_t kChunk = 64;
    std::array<mmsghdr, kChunk> headers;
    std::array<iovec, kChunk> iovs;
    std::size_t sent = 0;
    while (sent < datagrams.size()) {
        const std::size_t chunk = std::min(kChunk, datagrams.size() - sent);
        for (std::size_t i = 0; i < chunk; ++i) {
            const Datagram& d = datagrams[sent + i];
            iovs[i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &iovs[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // May accept fewer than chunk datagrams; the loop then resumes at the first one not taken.
        // 150 datagrams go out as 64, 64 and 22 if none are held back.
        const int n = ::sendmmsg(impl_->fd, headers.data(), static_cast<unsigned>(chunk), 0);
        if (n < 0) {
            // A refused earlier datagram (nobody listening yet) is reported on
            // a later call; it says nothing about this one.
            if (errno == ECONNREFUSED || errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// Returns the frame with its block plans, so a test can compare the receiver's counters with what
// was really dropped.
std::expected<PreparedFrame, IoError> MediaSender::send_frame(std::uint32_t frame_id,
                                                              std::span<const std::uint8_t> data,
                                                              std::uint64_t timestamp, std::uint32_t flags) {
    PreparedFrame frame = prepare_frame(frame_id, data, timestamp, flags);
    auto sent = send(frame.datagrams);
    if (!sent) return std::unexpected(sent.error());
    return frame;
}

}  // namespace kestrolan::testing
