// Control stream framing: every message is a u16 little-endian payload
// length followed by the payload.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/error.h"
#include "quic/endpoint.h"

namespace kestrolan::quic {

inline constexpr std::size_t kMaxMessage = 65535;

// The length prefix and the payload as one buffer. A payload over 65535
// bytes is refused (TooLong) before anything is written.
std::expected<std::vector<std::uint8_t>, StreamError> frame_msg(std::span<const std::uint8_t> payload);

// Writes one framed message. Errors: Io of category Other carrying the
// stream error.
asio::awaitable<std::expected<void, IoError>> write_msg(SendStream& stream, std::span<const std::uint8_t> payload);

// Reads one framed message; a length of 0 gives an empty payload without
// reading further. A stream that ends early gives FinishedEarly with the
// number of bytes read of the current part.
asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_msg(RecvStream& stream);

}  // namespace kestrolan::quic
