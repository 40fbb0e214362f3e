/*
 * Implements the control stream, datagram link and frame source on top of a QUIC connection and a
 * media session. Incoming control messages travel from a detached pump coroutine through an
 * unbounded queue to read_msg, while outgoing ones go straight to the send stream. Pump and stream
 * object share the Inbox, which holds the queue's receiving end and the error that ended reading.
 */
#include "client/quic_links.h"

#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "client/queue_awaiter.h"
#include "quic/io.h"

namespace kestrolan::client {

using Bytes = std::vector<std::uint8_t>;

// Messages read so far, and why reading stopped once it has.
struct QuicControlStream::Inbox {
    Receiver<Bytes> messages;
    // Guards failure only; the queue does its own locking.
    std::mutex mutex;
    std::optional<IoError> failure;
};

namespace {

// The pump co-owns the inbox, so it can still record its failure after the QuicControlStream is
// gone. The failure is stored before the sender is destroyed, so a reader that finds the queue
// closed by a read error also finds the reason.
asio::awaitable<void> pump_messages(quic::RecvStream recv, Sender<Bytes> messages,
                                    std::shared_ptr<QuicControlStream::Inbox> inbox) {
    for (;;) {
        auto message = co_await quic::read_msg(recv);
        if (!message) {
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
    // The queue's only sender moves into the pump, so the end of the pump closes the queue.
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
        // The deadline cancels just the wait on the queue, not the pump's read, so a message that
        // has half arrived is still completed and queued for a later call.
        auto first = co_await (next.next() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return std::unexpected(IoError::of_kind(IoKind::TimedOut));
        item.emplace(std::move(std::get<0>(first)));
    } else {
        item.emplace(co_await next.next());
    }
    if (*item) co_return std::move(**item);
    std::lock_guard lock(inbox_->mutex);
    // Reached once the queue is closed and drained; UnexpectedEof stands in when the pump recorded
    // no error.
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

void SessionFrameSource::wait_for_data(std::chrono::microseconds limit) {
    if (socket_fd_ < 0) {
        FrameSource::wait_for_data(limit);
        return;
    }
    pollfd watch{.fd = socket_fd_, .events = POLLIN, .revents = 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    // tv_nsec must stay below one second or ppoll rejects the timeout, hence the split: 2,500,000
    // microseconds become 2 s and 500,000,000 ns.
    const timespec timeout{.tv_sec = static_cast<time_t>(ns / 1'000'000'000), .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
    // An interrupted or failed wait only ends the idle interval early; the
    // next poll of the session finds out what is there.
    (void)::ppoll(&watch, 1, &timeout, nullptr);
}

MediaCounters SessionFrameSource::counters() const {
    const SessionStats& s = session_.stats();
    // Each counter is loaded atomically but the four are not one consistent snapshot: a datagram
    // arriving between the loads may show in one and not yet in another.
    return {.frames_evicted = s.frames_evicted.load(std::memory_order_relaxed),
            .datagrams_received = s.datagrams_received.load(std::memory_order_relaxed),
            .shards_recovered = s.shards_recovered.load(std::memory_order_relaxed),
            .bytes_received = s.bytes_received.load(std::memory_order_relaxed)};
}

}  // namespace kestrolan::client
