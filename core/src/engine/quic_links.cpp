/*
 * Adapts a QUIC stream and a QUIC connection to the engine's link interfaces. Incoming control
 * messages take two steps: a detached coroutine reads them off the stream into an unbounded queue,
 * and read_msg() takes them from there, with or without a deadline. The two sides share an Inbox,
 * which also carries the reason reading stopped. Control writes and datagrams go straight to the
 * QUIC layer.
 */
#include "engine/quic_links.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "engine/queue_awaiter.h"
#include "quic/io.h"

namespace kestrolan::engine {

using Bytes = std::vector<std::uint8_t>;

// Messages read so far, and why reading stopped once it has.
struct QuicControlStream::Inbox {
    Receiver<Bytes> messages;
    // Guards the failure alone; the queue is used without it.
    std::mutex mutex;
    std::optional<IoError> failure;
};

namespace {

asio::awaitable<void> pump_messages(quic::RecvStream recv, Sender<Bytes> messages,
                                    std::shared_ptr<QuicControlStream::Inbox> inbox) {
    for (;;) {
        auto message = co_await quic::read_msg(recv);
        if (!message) {
            // The failure is stored before the coroutine's sender goes away, so a reader that sees
            // the queue closed finds it.
            std::lock_guard lock(inbox->mutex);
            inbox->failure = message.error();
            co_return;  // dropping the sender tells the reader
        }
        if (!messages.try_send(std::move(*message))) co_return;  // nobody reads any more
    }
}

}  // namespace

QuicControlStream::QuicControlStream(const asio::any_io_executor& executor, quic::BiStream stream)
    : send_(std::move(stream.send)), inbox_(std::make_shared<Inbox>()) {
    auto queue = make_unbounded<Bytes>();
    inbox_->messages = std::move(queue.receiver);
    // The pump owns the receive half and a share of the inbox and does not touch this object, so
    // it may outlive it.
    asio::co_spawn(executor, pump_messages(std::move(stream.recv), std::move(queue.sender), inbox_), asio::detached);
}

asio::awaitable<std::expected<Bytes, IoError>> QuicControlStream::read_msg(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    QueueAwaiter<Bytes> next(executor, inbox_->messages);
    std::optional<std::expected<Bytes, RecvError>> item;
    if (deadline) {
        asio::steady_timer timer(executor, *deadline);
        // Whichever finishes first cancels the other. A time-out gives up only the wait on the
        // queue: the pump reads on, and a later call can still get the message.
        auto first = co_await (next.next() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return std::unexpected(IoError::of_kind(IoKind::TimedOut));
        item.emplace(std::move(std::get<0>(first)));
    } else {
        item.emplace(co_await next.next());
    }
    if (*item) co_return std::move(**item);
    // Reached once the queue is closed and drained, so messages read before a failure are handed
    // out first.
    std::lock_guard lock(inbox_->mutex);
    co_return std::unexpected(inbox_->failure.value_or(IoError::of_kind(IoKind::UnexpectedEof)));
}

asio::awaitable<std::expected<void, IoError>> QuicControlStream::write_msg(std::span<const std::uint8_t> payload) {
    co_return co_await quic::write_msg(send_, payload);
}

asio::awaitable<std::expected<Bytes, IoError>> QuicDatagramLink::recv_datagram() {
    auto datagram = co_await connection_.read_datagram();
    if (!datagram) co_return std::unexpected(datagram.error().to_io_error());
    co_return std::move(*datagram);
}

bool QuicDatagramLink::send_datagram(std::span<const std::uint8_t> datagram) {
    return connection_.send_datagram(datagram).has_value();
}

asio::awaitable<void> QuicDatagramLink::wait_closed() { (void)co_await connection_.closed(); }

}  // namespace kestrolan::engine
