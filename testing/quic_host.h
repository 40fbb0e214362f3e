// A loopback QUIC host for tests: the server side of the control
// connection on a thread of its own, running a handler per connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "quic/client_identity.h"
#include "quic/endpoint.h"

namespace kestrolan::testing {

class QuicTestHost {
public:
    using Handler = std::function<asio::awaitable<void>(quic::Connection)>;

    struct Options {
        // The host's certificate and key; a fresh identity when absent.
        std::optional<quic::ClientIdentity> identity{};
        // Key text to install instead of the identity's own (a host that
        // cannot prove possession of its certificate's key).
        std::optional<std::string> foreign_key_pem{};
        // Handed the body of every ClientHello, on the host's thread.
        std::function<void(std::span<const std::uint8_t>)> on_client_hello{};
    };

    // Starts listening on 127.0.0.1 with an ephemeral port.
    static std::expected<std::unique_ptr<QuicTestHost>, std::string> start(Handler handler, Options options);
    static std::expected<std::unique_ptr<QuicTestHost>, std::string> start(Handler handler) {
        return start(std::move(handler), Options{});
    }
    ~QuicTestHost();
    QuicTestHost(const QuicTestHost&) = delete;
    QuicTestHost& operator=(const QuicTestHost&) = delete;

    std::uint16_t port() const { return port_; }
    const quic::Fingerprint& fingerprint() const { return fingerprint_; }
    const quic::ClientIdentity& identity() const { return identity_; }

private:
    QuicTestHost() = default;

    asio::io_context context_{1};  // first: outlives everything bound to it
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
    std::optional<quic::Endpoint> endpoint_;
    quic::ClientIdentity identity_;
    quic::Fingerprint fingerprint_{};
    std::uint16_t port_ = 0;
    std::future<void> accepting_;  // ready once the endpoint has shut down
    std::thread thread_;
};

}  // namespace kestrolan::testing
