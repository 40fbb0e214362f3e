/*
 * Opens a UDP socket bound to one address and connected to one peer, and moves datagrams through
 * it singly, in batches or as segmented sends. Failed sends and receives are sorted by errno:
 * transient ones come back as a shorter count or an empty result, the others as errors. Segmented
 * sending depends on the process-wide g_gso_state and falls back to send_batch when it is off or
 * the kernel refuses. The punch thread and the port helpers work on plain descriptors outside
 * UdpTransport.
 */
#include "media/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/background_threads.h"
#include "base/thread_name.h"
#include "media/qos.h"

#ifndef UDP_SEGMENT
// Older system headers lack this Linux socket option, so its number is supplied here.
#define UDP_SEGMENT 103
#endif

namespace kestrolan::media {
namespace {

// Relaxed ordering is enough because the value guards no other data.
std::atomic<std::uint8_t> g_gso_state{static_cast<std::uint8_t>(GsoState::Undecided)};

void set_gso(GsoState state) { g_gso_state.store(static_cast<std::uint8_t>(state), std::memory_order_relaxed); }

std::expected<UniqueFd, IoError> bound_socket(const HostAddress& bind) {
    socklen_t length = 0;
    const sockaddr_storage address = bind.to_sockaddr(length);
    UniqueFd socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (socket.get() < 0) return std::unexpected(IoError::last_os_error());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return std::unexpected(IoError::last_os_error());
    return socket;
}

// Owns the socket until release() passes the descriptor to the new UdpTransport, so an early error
// return closes it and a success does not close it twice.
std::expected<UdpTransport, IoError> connected(UniqueFd socket, const HostAddress& peer) {
    socklen_t length = 0;
    const sockaddr_storage address = peer.to_sockaddr(length);
    int rc;
    // Once connected, the kernel delivers datagrams from this peer alone and send needs no
    // address. It also reports port-unreachable replies as ECONNREFUSED, which is why that error
    // counts as transient.
    do {
        rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(IoError::last_os_error());
    grow_socket_buffers(socket.get());
    set_media_qos(socket.get(), QosClass::Video);
    int on = 1;
    if (::ioctl(socket.get(), FIONBIO, &on) != 0) return std::unexpected(IoError::last_os_error());
    return UdpTransport(socket.release());
}

// Must run directly after the failed call, before anything else changes errno. A transient error
// keeps the count of the earlier chunks; any other error replaces it.
std::expected<std::size_t, IoError> fail_or_transient(std::size_t sent_so_far) {
    const int err = errno;
    if (is_transient_socket_error(err)) return sent_so_far;
    return std::unexpected(IoError::from_errno(err));
}

// Errors by which the kernel may refuse segmentation itself; send_segmented then repeats the group
// without it.
bool means_no_offload(int err) {
    return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// The first 15 pauses last 200 ms, so the slower rhythm starts about 3 s in. The stop flag is
// looked at between pauses and may be noticed up to 2 s late, while the stop token cuts a pause
// short.
void run_punch(int fd, std::shared_ptr<std::atomic<bool>> stop, const std::stop_token& dropped) {
    constexpr int kFastSends = 15;
    int sleeps = 0;
    while (!stop->load()) {
        if (::send(fd, kPunchPayload.data(), kPunchPayload.size(), MSG_NOSIGNAL) < 0) break;
        const auto pause = sleeps < kFastSends ? std::chrono::milliseconds(200) : std::chrono::seconds(2);
        if (sleep_unless_stopped(dropped, pause)) break;
        ++sleeps;
    }
    stop.reset();
    ::close(fd);
}

}  // namespace

bool is_transient_socket_error(int error_number) {
    switch (error_number) {
        case ECONNREFUSED:
        case ECONNRESET:
        case EAGAIN:
        case ENETDOWN:
        case ENETUNREACH:
        case ENOBUFS:
        case EHOSTDOWN:
        case EHOSTUNREACH: return true;
        default: return false;
    }
}

GsoState gso_state() { return static_cast<GsoState>(g_gso_state.load(std::memory_order_relaxed)); }

void reset_gso_state_for_testing() { set_gso(GsoState::Undecided); }

std::expected<UdpTransport, IoError> UdpTransport::connect(const HostAddress& bind, const HostAddress& peer) {
    auto socket = bound_socket(bind);
    if (!socket) return std::unexpected(socket.error());
    return connected(std::move(*socket), peer);
}

std::expected<bool, IoError> UdpTransport::send(ConstBytes datagram) const {
    if (::send(fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return true;
    const int err = errno;
    if (is_transient_socket_error(err)) return false;
    return std::unexpected(IoError::from_errno(err));
}

// sendmmsg fails as a whole only when its first datagram fails; a later failure shows as a short
// count. The loop then stops, so the result stays a prefix of the list. 150 datagrams go out as
// 64, 64 and 22.
std::expected<std::size_t, IoError> UdpTransport::send_batch(std::span<const ConstBytes> datagrams) const {
    std::array<mmsghdr, kSendBatchChunk> headers;
    std::array<iovec, kSendBatchChunk> iovs;
    std::size_t sent = 0;
    for (std::size_t start = 0; start < datagrams.size(); start += kSendBatchChunk) {
        const std::size_t chunk = std::min(kSendBatchChunk, datagrams.size() - start);
        for (std::size_t i = 0; i < chunk; ++i) {
            const ConstBytes d = datagrams[start + i];
            iovs[i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &iovs[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd(), headers.data(), static_cast<unsigned>(chunk), 0);
        if (n < 0) return fail_or_transient(sent);
        sent += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < chunk) break;
    }
    return sent;
}

// The kernel cuts one buffer into equal pieces, so only the last datagram may be shorter than the
// first. The count keeps a buffer within 65535 bytes and 64 segments: 1200-byte datagrams give 54,
// 1000-byte ones give 65, capped to 64.
std::size_t gso_segments_per_call(std::span<const ConstBytes> datagrams) {
    if (datagrams.empty()) return 0;
    const std::size_t s = datagrams.front().size();
    if (s == 0) return 0;
    for (std::size_t i = 0; i + 1 < datagrams.size(); ++i) {
        if (datagrams[i].size() != s) return 0;
    }
    if (datagrams.back().size() > s) return 0;
    if (s > 65535) return 1;
    return std::min<std::size_t>(65535 / s, 64);
}

std::expected<std::size_t, IoError> UdpTransport::send_gso(std::span<const ConstBytes> datagrams) const {
    if (datagrams.empty()) return 0;
    GsoState state = gso_state();
    // Only the presence of the variable counts, so even the value 0 turns offload on.
    if (state == GsoState::Undecided) {
        // Offload is opt-in: absent means off for the rest of the process.
        state = std::getenv("KESTROLAN_GSO") != nullptr ? GsoState::On : GsoState::Off;
        set_gso(state);
    }
    if (state == GsoState::Off) return send_batch(datagrams);
    const std::size_t per_call = gso_segments_per_call(datagrams);
    if (per_call == 0) return send_batch(datagrams);
    return send_segmented(datagrams, per_call);
}

// Joins each group into one buffer and passes the segment size in a control message, by which the
// kernel splits it again. The result counts datagrams, not groups.
std::expected<std::size_t, IoError> UdpTransport::send_segmented(std::span<const ConstBytes> datagrams,
                                                                 std::size_t per_call) const {
    const std::uint16_t segment = static_cast<std::uint16_t>(std::min<std::size_t>(datagrams.front().size(), 65535));
    std::vector<std::uint8_t> buffer;
    std::size_t sent = 0;
    for (std::size_t start = 0; start < datagrams.size(); start += per_call) {
        const std::size_t group = std::min(per_call, datagrams.size() - start);
        buffer.clear();
        for (std::size_t i = 0; i < group; ++i) {
            const ConstBytes d = datagrams[start + i];
            buffer.insert(buffer.end(), d.begin(), d.end());
        }
        iovec iov{buffer.data(), buffer.size()};
        // CMSG_FIRSTHDR points into this array, so it needs the alignment of cmsghdr, which plain
        // bytes do not have.
        alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);

        if (::sendmsg(fd(), &msg, 0) < 0) {
            const int err = errno;
            if (is_transient_socket_error(err)) return sent;
            // The refused call sent nothing of its group, so the plain batch starts at this
            // group's first datagram and none goes out twice. Later send_gso calls read Off and
            // skip segmentation.
            if (means_no_offload(err)) {
                set_gso(GsoState::Off);
                auto rest = send_batch(datagrams.subspan(start));
                if (!rest) return std::unexpected(rest.error());
                return sent + *rest;
            }
            return std::unexpected(IoError::from_errno(err));
        }
        sent += group;
    }
    return sent;
}

std::expected<std::optional<std::vector<std::uint8_t>>, IoError> UdpTransport::recv() const {
    // The spare byte exposes oversized datagrams: recv cuts them to the buffer, so a result of
    // 2049 means too long. A zero-byte datagram gives an empty vector, which is not the same as
    // nullopt.
    std::vector<std::uint8_t> buffer(kMaxDatagram + 1);
    const ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
        const int err = errno;
        if (is_transient_socket_error(err)) return std::nullopt;
        return std::unexpected(IoError::from_errno(err));
    }
    if (static_cast<std::size_t>(n) > kMaxDatagram) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::expected<std::size_t, IoError> UdpTransport::recv_batch(std::span<const MutableBytes> buffers,
                                                             std::span<std::size_t> lengths) const {
    constexpr std::size_t kMaxBatch = 64;
    const std::size_t n = std::min({buffers.size(), lengths.size(), kMaxBatch});
    if (n == 0) return 0;
    std::array<mmsghdr, kMaxBatch> headers;
    std::array<iovec, kMaxBatch> iovs;
    for (std::size_t i = 0; i < n; ++i) {
        iovs[i] = iovec{buffers[i].data(), buffers[i].size()};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &iovs[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT keeps this from blocking even when the transport was built from a descriptor in
    // blocking mode. Entries of lengths past the returned count keep their old values.
    const int got = ::recvmmsg(fd(), headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
        const int err = errno;
        if (is_transient_socket_error(err)) return 0;
        return std::unexpected(IoError::from_errno(err));
    }
    for (int i = 0; i < got; ++i) lengths[static_cast<std::size_t>(i)] = headers[static_cast<std::size_t>(i)].msg_len;
    return static_cast<std::size_t>(got);
}

// The descriptor is closed by the thread when it ends, or by the catch block when the thread could
// not start. The caller must not close it in either case.
std::jthread spawn_data_punch(int fd, std::shared_ptr<std::atomic<bool>> stop) {
    try {
        return std::jthread([fd, stop](std::stop_token dropped) mutable {
            set_current_thread_name("kestrolan-data-punch");
            run_punch(fd, std::move(stop), dropped);
        });
    } catch (const std::system_error&) {
        ::close(fd);
        return {};
    }
}

std::expected<std::uint16_t, IoError> reserve_udp_port() {
    // Port 0 lets the kernel choose. The number has to be read while the socket is still open,
    // which it is until this function returns.
    auto socket = bound_socket(HostAddress::ipv4_any(0));
    if (!socket) return std::unexpected(socket.error());
    return local_udp_port(socket->get());
}

std::expected<std::uint16_t, IoError> local_udp_port(int fd) {
    // sockaddr_storage has room for either family; ss_family then selects the layout to read the
    // port from.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return std::unexpected(IoError::last_os_error());
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

}  // namespace kestrolan::media
