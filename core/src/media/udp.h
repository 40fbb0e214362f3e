// The media path's one connected UDP socket, plus the punch thread that keeps
// the way back from the host open through address translation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/host_address.h"
#include "base/unique_fd.h"
#include "media/transport.h"

namespace kestrolan::media {

// EAGAIN, ECONNREFUSED, ECONNRESET, ENETDOWN, ENETUNREACH, ENOBUFS, EHOSTDOWN
// and EHOSTUNREACH: a send or receive that hits one of these is simply lost.
bool is_transient_socket_error(int error_number);

class UdpTransport final : public Transport {
public:
    // Binds a socket of `bind`'s family to it and connects it to `peer`.
    static std::expected<UdpTransport, IoError> connect(const HostAddress& bind, const HostAddress& peer);

    explicit UdpTransport(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }

    std::expected<bool, IoError> send(ConstBytes datagram) const override;
    std::expected<std::size_t, IoError> send_batch(std::span<const ConstBytes> datagrams) const override;
    std::expected<std::size_t, IoError> send_gso(std::span<const ConstBytes> datagrams) const override;
    std::expected<std::optional<std::vector<std::uint8_t>>, IoError> recv() const override;
    std::expected<std::size_t, IoError> recv_batch(std::span<const MutableBytes> buffers,
                                                   std::span<std::size_t> lengths) const override;

private:
    std::expected<std::size_t, IoError> send_segmented(std::span<const ConstBytes> datagrams,
                                                       std::size_t per_call) const;
    UniqueFd fd_;
};

inline constexpr std::size_t kSendBatchChunk = 64;

// The process-wide segmentation-offload decision. It is made once, from
// KESTROLAN_GSO at the first send_gso call, and only ever moves towards Off.
enum class GsoState : std::uint8_t { Undecided = 0, On = 1, Off = 2 };
GsoState gso_state();
// For tests that need to see the first-call decision again.
void reset_gso_state_for_testing();

// How many datagrams one offloaded sendmsg may carry, or 0 when the list
// cannot be segmented (uneven sizes, a longer last datagram, empty ones).
std::size_t gso_segments_per_call(std::span<const ConstBytes> datagrams);

// Starts the "kestrolan-data-punch" thread, which takes over `fd` (a
// duplicate of the media socket) and sends "KSpunch1" 15 times 200 ms apart
// and then every 2 s until `stop` is set, a send fails or the returned
// handle goes: dropping it wakes the thread from its pause and joins it, so
// the engine that started it can end without leaving it behind. An empty
// handle when no thread could be started (`fd` is closed then).
std::jthread spawn_data_punch(int fd, std::shared_ptr<std::atomic<bool>> stop);

inline constexpr std::string_view kPunchPayload = "KSpunch1";

// A UDP port that no socket holds right now: one is bound to 0.0.0.0:0 for a
// moment and closed again, so another program may take the port before the
// caller binds it.
std::expected<std::uint16_t, IoError> reserve_udp_port();

// The local port of the socket `fd`, IPv4 or IPv6.
std::expected<std::uint16_t, IoError> local_udp_port(int fd);

}  // namespace kestrolan::media
