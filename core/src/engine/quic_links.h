// The engine's link interfaces over the QUIC layer: the control stream
// (framed messages, read by a pump so that a reader with a deadline never
// abandons a half-read message) and the connection's datagrams.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "engine/links.h"
#include "quic/endpoint.h"

namespace kestrolan::engine {

class QuicControlStream final : public ControlStream {
public:
    // Starts the pump that reads whole messages off `recv` into a queue.
    QuicControlStream(const asio::any_io_executor& executor, quic::BiStream stream);

    asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_msg(
        std::optional<std::chrono::steady_clock::time_point> deadline) override;
    asio::awaitable<std::expected<void, IoError>> write_msg(std::span<const std::uint8_t> payload) override;

    struct Inbox;

private:
    quic::SendStream send_;
    std::shared_ptr<Inbox> inbox_;
};

class QuicDatagramLink final : public DatagramLink {
public:
    explicit QuicDatagramLink(quic::Connection connection) : connection_(std::move(connection)) {}

    asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> recv_datagram() override;
    bool send_datagram(std::span<const std::uint8_t> datagram) override;
    asio::awaitable<void> wait_closed() override;

private:
    quic::Connection connection_;
};

}  // namespace kestrolan::engine
