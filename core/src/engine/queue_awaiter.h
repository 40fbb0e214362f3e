// Awaiting a core queue from an Asio coroutine: the receiver's eventfd is
// watched through a duplicate descriptor (the receiver keeps its own), and
// items are drained with try_recv after each wake-up.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <expected>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "base/queue.h"

namespace kestrolan::engine {

template <class T>
class QueueAwaiter {
public:
    QueueAwaiter(const asio::any_io_executor& executor, Receiver<T>& receiver)
        : receiver_(receiver), wake_(executor, ::fcntl(receiver.notify_fd(), F_DUPFD_CLOEXEC, 0)) {}

    // An item, or Closed once every sender is gone and the queue is drained.
    asio::awaitable<std::expected<T, RecvError>> next() {
        for (;;) {
            auto item = receiver_.try_recv();
            if (item || item.error() == RecvError::Closed) co_return item;
            co_await wake_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
            receiver_.clear_notification();
        }
    }

private:
    Receiver<T>& receiver_;
    asio::posix::stream_descriptor wake_;
};

}  // namespace kestrolan::engine
