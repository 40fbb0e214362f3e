#include "engine/session_frame_source.h"

#include <poll.h>

#include <ctime>

namespace kestrolan::engine {

void SessionFrameSource::wait_for_data(std::chrono::microseconds limit) {
    if (socket_fd_ < 0) {
        FrameSource::wait_for_data(limit);
        return;
    }
    pollfd watch{.fd = socket_fd_, .events = POLLIN, .revents = 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    const timespec timeout{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                           .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
    // An interrupted or failed wait only ends the idle interval early; the
    // next poll of the session finds out what is there.
    (void)::ppoll(&watch, 1, &timeout, nullptr);
}

MediaCounters SessionFrameSource::counters() const {
    const media::SessionStats& s = session_.stats();
    return {.frames_evicted = s.frames_evicted.load(std::memory_order_relaxed),
            .datagrams_received = s.datagrams_received.load(std::memory_order_relaxed),
            .shards_recovered = s.shards_recovered.load(std::memory_order_relaxed),
            .bytes_received = s.bytes_received.load(std::memory_order_relaxed),
            .frames_missed = s.frames_missed.load(std::memory_order_relaxed)};
}

}  // namespace kestrolan::engine
