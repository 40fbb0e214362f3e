// In-memory stand-ins for the QUIC connection behind the engine's control
// stream and datagram interfaces. Each direction is a core queue, so a test
// (or the test host) plays the host by pushing and draining bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/queue.h"
#include "engine/links.h"

namespace kestrolan::testing {

using Bytes = std::vector<std::uint8_t>;

struct FakeControlStream final : engine::ControlStream {
    // from_host closing (every sender gone) reads as the stream finishing.
    FakeControlStream(Receiver<Bytes> from_host, Sender<Bytes> to_host)
        : from_host_(std::move(from_host)), to_host_(std::move(to_host)) {}

    asio::awaitable<std::expected<Bytes, IoError>> read_msg(
        std::optional<std::chrono::steady_clock::time_point> deadline) override;
    asio::awaitable<std::expected<void, IoError>> write_msg(std::span<const std::uint8_t> payload) override;

private:
    Receiver<Bytes> from_host_;
    Sender<Bytes> to_host_;
};

struct FakeDatagramLink final : engine::DatagramLink {
    // The connection "ends" when every sender of `alive` is gone; an item
    // sent on it is a sign of life that wait_closed takes and goes on.
    FakeDatagramLink(Receiver<Bytes> from_host, Sender<Bytes> to_host, Receiver<int> alive)
        : from_host_(std::move(from_host)), to_host_(std::move(to_host)), alive_(std::move(alive)) {}

    asio::awaitable<std::expected<Bytes, IoError>> recv_datagram() override;
    bool send_datagram(std::span<const std::uint8_t> datagram) override;
    asio::awaitable<void> wait_closed() override;

    // Signs of life wait_closed has taken: proof that a task reached its
    // wait for the end.
    std::size_t signs_of_life() const { return signs_of_life_.load(); }

private:
    Receiver<Bytes> from_host_;
    Sender<Bytes> to_host_;
    Receiver<int> alive_;
    std::atomic<std::size_t> signs_of_life_{0};
};

// Both sides of a fake control stream and datagram link.
struct FakeConnection {
    FakeConnection();

    Sender<Bytes> control_to_client;
    Receiver<Bytes> control_from_client;
    Sender<Bytes> datagrams_to_client;
    Receiver<Bytes> datagrams_from_client;
    Sender<int> alive;  // reset() to end the connection; send() a sign of life

    std::unique_ptr<FakeControlStream> stream;
    std::shared_ptr<FakeDatagramLink> link;
};

}  // namespace kestrolan::testing
