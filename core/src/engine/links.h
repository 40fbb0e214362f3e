// What the engine's worker and tasks need from the QUIC connection, as two
// small interfaces: the framed control stream, and the connection's
// datagrams and lifetime. The QUIC layer's connection is adapted to them in
// the worker; tests put in-memory fakes behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"

namespace kestrolan::engine {

class ControlStream {
public:
    virtual ~ControlStream() = default;
    // One framed message. With a deadline, reaching it ends the read with an
    // error of kind TimedOut.
    virtual asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_msg(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) = 0;
    virtual asio::awaitable<std::expected<void, IoError>> write_msg(std::span<const std::uint8_t> payload) = 0;
};

class DatagramLink {
public:
    virtual ~DatagramLink() = default;
    // Waits for the next datagram; fails once the connection is gone.
    virtual asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> recv_datagram() = 0;
    // Never waits; false when the datagram could not be handed over.
    virtual bool send_datagram(std::span<const std::uint8_t> datagram) = 0;
    // Returns once the connection has ended, whatever the cause.
    virtual asio::awaitable<void> wait_closed() = 0;
};

}  // namespace kestrolan::engine
