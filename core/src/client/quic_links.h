// The engine's link interfaces over the QUIC layer: the control stream
// (framed messages, read by a pump so that a reader with a deadline never
// abandons a half-read message) and the connection's datagrams.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "client/links.h"
#include "client/media_loop.h"
#include "quic/endpoint.h"
#include "session.h"

namespace kestrolan::client {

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

// The receiving media session as the media loop polls it.
class SessionFrameSource final : public FrameSource {
public:
    // `socket_fd` is the session's media socket (borrowed, -1 for none).
    SessionFrameSource(Session session, int socket_fd) : session_(std::move(session)), socket_fd_(socket_fd) {}
    MediaCounters counters() const override;
    std::expected<Frame, KestrolanError> poll_frame() override { return session_.poll_frame(); }
    // Waits on the socket: the loop wakes as a datagram lands instead of at
    // the end of its idle interval.
    void wait_for_data(std::chrono::microseconds limit) override;

private:
    Session session_;
    int socket_fd_;
};

}  // namespace kestrolan::client
