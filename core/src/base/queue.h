// Multi-producer, single-consumer queues: the only channel between threads.
//
// - Bounded queues never block a producer: an item that does not fit is
//   discarded (try_send reports Full).
// - A queue is closed for the receiver once every sender is gone; items
//   already queued are still delivered first.
// - Senders learn that the receiver is gone (Closed) and their items are
//   dropped.
// - The receiver exposes an eventfd that is readable whenever an item or the
//   close may be waiting, so a GLib main-context source or an Asio
//   descriptor can await it without a thread of its own.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrolan {

enum class SendError : std::uint8_t { Full, Closed };
enum class RecvError : std::uint8_t { Empty, Timeout, Closed };

namespace detail {

template <class T>
class QueueState {
public:
    explicit QueueState(std::size_t capacity)
        : capacity_(capacity), event_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~QueueState() {
        if (event_fd_ >= 0) ::close(event_fd_);
    }
    QueueState(const QueueState&) = delete;
    QueueState& operator=(const QueueState&) = delete;

    std::expected<void, SendError> push(T&& item) {
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_) return std::unexpected(SendError::Closed);
            if (capacity_ != 0 && items_.size() >= capacity_) return std::unexpected(SendError::Full);
            items_.push_back(std::move(item));
        }
        wake();
        return {};
    }

    std::expected<T, RecvError> pop_until(std::chrono::steady_clock::time_point deadline, bool wait) {
        std::unique_lock lock(mutex_);
        while (items_.empty()) {
            if (senders_ == 0) return std::unexpected(RecvError::Closed);
            if (!wait) return std::unexpected(RecvError::Empty);
            if (deadline == std::chrono::steady_clock::time_point::max()) {
                ready_.wait(lock);
            } else if (ready_.wait_until(lock, deadline) == std::cv_status::timeout && items_.empty()) {
                return std::unexpected(senders_ == 0 ? RecvError::Closed : RecvError::Timeout);
            }
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        bool closed = false;
        {
            std::lock_guard lock(mutex_);
            closed = --senders_ == 0;
        }
        if (closed) wake();
    }

    void drop_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_alive_ = false;
            dropped.swap(items_);
        }
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return senders_ == 0 && items_.empty();
    }

    bool receiver_alive() const {
        std::lock_guard lock(mutex_);
        return receiver_alive_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    int event_fd() const { return event_fd_; }

    void clear_notification() const {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof count);
    }

private:
    void wake() {
        ready_.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
    }

    const std::size_t capacity_;  // 0: unbounded
    const int event_fd_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::size_t senders_ = 1;
    bool receiver_alive_ = true;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Never blocks. Full: a bounded queue had no room and the item was
    // discarded. Closed: the receiver is gone (or this sender is empty).
    std::expected<void, SendError> try_send(T item) const {
        if (!state_) return std::unexpected(SendError::Closed);
        return state_->push(std::move(item));
    }
    // For unbounded queues; the same as try_send.
    std::expected<void, SendError> send(T item) const { return try_send(std::move(item)); }

    bool is_closed() const { return !state_ || !state_->receiver_alive(); }
    explicit operator bool() const { return state_ != nullptr; }

    // Gives up this sender early; the queue closes when the last one goes.
    void reset() {
        if (auto state = std::exchange(state_, nullptr)) state->drop_sender();
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Empty when nothing is queued yet, Closed when nothing ever will be.
    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::Closed);
        return state_->pop_until({}, false);
    }
    // Blocks until an item arrives or the queue closes.
    std::expected<T, RecvError> recv() {
        if (!state_) return std::unexpected(RecvError::Closed);
        return state_->pop_until(std::chrono::steady_clock::time_point::max(), true);
    }
    std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!state_) return std::unexpected(RecvError::Closed);
        return state_->pop_until(deadline, true);
    }
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }

    // True once every sender is gone and everything queued was received.
    bool is_closed() const { return !state_ || state_->closed(); }
    std::size_t size() const { return state_ ? state_->size() : 0; }

    // Readable while an item or the close may be waiting. Read it with
    // clear_notification() before draining with try_recv(), never after,
    // or a wake-up that lands in between is lost.
    int notify_fd() const { return state_ ? state_->event_fd() : -1; }
    void clear_notification() const {
        if (state_) state_->clear_notification();
    }

    explicit operator bool() const { return state_ != nullptr; }

    void reset() {
        if (auto state = std::exchange(state_, nullptr)) state->drop_receiver();
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

// capacity > 0.
template <class T>
Channel<T> make_bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
Channel<T> make_unbounded() {
    auto state = std::make_shared<detail::QueueState<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestrolan
