/*
 * Frames control messages with a two-byte length and moves them over a QUIC stream. write_msg
 * sends the buffer made by frame_msg in one write, and read_msg undoes it in two reads, prefix
 * then payload; stream errors are turned into IoError on the way out.
 */
#include "quic/io.h"

namespace kestrolan::quic {

std::expected<std::vector<std::uint8_t>, StreamError> frame_msg(std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxMessage) return std::unexpected(StreamError::too_long(payload.size()));
    std::vector<std::uint8_t> out;
    out.reserve(2 + payload.size());
    // Low byte first: a payload of 300 bytes gets the prefix 2C 01, which read_msg turns back into
    // 44 + 256.
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

asio::awaitable<std::expected<void, IoError>> write_msg(SendStream& stream, std::span<const std::uint8_t> payload) {
    auto framed = frame_msg(payload);
    if (!framed) co_return std::unexpected(framed.error().to_io_error());
    auto written = co_await stream.write_all(*framed);
    if (!written) co_return std::unexpected(written.error().to_io_error());
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_msg(RecvStream& stream) {
    std::array<std::uint8_t, 2> prefix{};
    if (auto got = co_await stream.read_exact(prefix); !got) co_return std::unexpected(got.error().to_io_error());
    const std::size_t length = prefix[0] | (prefix[1] << 8);
    // The two-byte prefix bounds this allocation at 65535 bytes.
    std::vector<std::uint8_t> payload(length);
    if (length == 0) co_return payload;
    if (auto got = co_await stream.read_exact(payload); !got) co_return std::unexpected(got.error().to_io_error());
    co_return payload;
}

}  // namespace kestrolan::quic
