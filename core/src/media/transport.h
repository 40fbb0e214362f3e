// The datagram transport of the media path. The receiving session only ever
// calls recv_batch; the send side exists for the host role and for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrolan::media {

using ConstBytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// The largest media datagram; anything longer is not ours.
inline constexpr std::size_t kMaxDatagram = 2048;

// Every operation is a plain system call on the object's socket, so a
// transport can be shared by reference without a lock. Transient socket
// errors (see is_transient_socket_error) never come back as errors.
class Transport {
public:
    virtual ~Transport() = default;

    // true when sent, false when a transient error dropped it.
    virtual std::expected<bool, IoError> send(ConstBytes datagram) const = 0;
    // The number sent from the start of the list.
    virtual std::expected<std::size_t, IoError> send_batch(std::span<const ConstBytes> datagrams) const = 0;
    // Like send_batch, with UDP segmentation offload where the kernel has it.
    virtual std::expected<std::size_t, IoError> send_gso(std::span<const ConstBytes> datagrams) const = 0;
    // One datagram, or nothing when none is ready, a transient error hit, or
    // the datagram was longer than 2048 bytes.
    virtual std::expected<std::optional<std::vector<std::uint8_t>>, IoError> recv() const = 0;
    // Fills up to min(buffers, lengths, 64) datagrams without blocking and stores
    // their lengths in order; a datagram longer than its buffer is cut to it.
    virtual std::expected<std::size_t, IoError> recv_batch(std::span<const MutableBytes> buffers,
                                                           std::span<std::size_t> lengths) const = 0;
};

}  // namespace kestrolan::media
