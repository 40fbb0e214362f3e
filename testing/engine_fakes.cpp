/*
 * Implements the engine's control stream and datagram link over unbounded in-memory queues.
 * FakeConnection makes five queues and splits each one: one end stays in a public member for the
 * test, the other moves into the stream or the link. Reads wait through a QueueAwaiter on the
 * calling coroutine's executor, and a queue that has ended becomes an I/O error.
 */
#include "testing/engine_fakes.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "engine/queue_awaiter.h"

namespace kestrolan::testing {

asio::awaitable<std::expected<Bytes, IoError>> FakeControlStream::read_msg(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    engine::QueueAwaiter<Bytes> next(executor, from_host_);
    std::optional<std::expected<Bytes, RecvError>> item;
    if (deadline) {
        asio::steady_timer timer(executor, *deadline);
        // Whichever finishes first cancels the other: index 0 is a message, index 1 the timer.
        // Without a deadline the read waits as long as the queue stays open.
        auto first = co_await (next.next() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return std::unexpected(IoError::of_kind(IoKind::TimedOut));
        item.emplace(std::move(std::get<0>(first)));
    } else {
        item.emplace(co_await next.next());
    }
    if (!*item) co_return std::unexpected(IoError::with_message(IoKind::UnexpectedEof, "stream finished"));
    co_return std::move(**item);
}

asio::awaitable<std::expected<void, IoError>> FakeControlStream::write_msg(std::span<const std::uint8_t> payload) {
    // The bytes are copied into the queue, so the caller's span need only last for this call.
    if (!to_host_.try_send(Bytes(payload.begin(), payload.end())))
        co_return std::unexpected(IoError::with_message(IoKind::BrokenPipe, "stream reset"));
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<Bytes, IoError>> FakeDatagramLink::recv_datagram() {
    engine::QueueAwaiter<Bytes> next(co_await asio::this_coro::executor, from_host_);
    auto item = co_await next.next();
    // Separate from wait_closed, which watches only alive_: a test can end the datagrams while the
    // connection still counts as open.
    if (!item) co_return std::unexpected(IoError::with_message(IoKind::NotConnected, "connection closed"));
    co_return std::move(*item);
}

bool FakeDatagramLink::send_datagram(std::span<const std::uint8_t> datagram) {
    return to_host_.try_send(Bytes(datagram.begin(), datagram.end())).has_value();
}

asio::awaitable<void> FakeDatagramLink::wait_closed() {
    // The items' values are ignored. Two sends followed by a reset of the sender add 2 to the
    // count and then let this return.
    engine::QueueAwaiter<int> next(co_await asio::this_coro::executor, alive_);
    while (co_await next.next()) ++signs_of_life_;
}

// "in" and "out" are seen from the client: the sender of control_in stays with the test, and its
// receiver goes to the stream.
FakeConnection::FakeConnection() {
    auto control_in = make_unbounded<Bytes>();
    auto control_out = make_unbounded<Bytes>();
    auto dgram_in = make_unbounded<Bytes>();
    auto dgram_out = make_unbounded<Bytes>();
    auto life = make_unbounded<int>();
    control_to_client = std::move(control_in.sender);
    control_from_client = std::move(control_out.receiver);
    datagrams_to_client = std::move(dgram_in.sender);
    datagrams_from_client = std::move(dgram_out.receiver);
    alive = std::move(life.sender);
    stream = std::make_unique<FakeControlStream>(std::move(control_in.receiver), std::move(control_out.sender));
    // As a shared_ptr the link can be handed on while the test keeps a copy to read signs_of_life.
    link = std::make_shared<FakeDatagramLink>(std::move(dgram_in.receiver), std::move(dgram_out.sender),
                                              std::move(life.receiver));
}

}  // namespace kestrolan::testing
