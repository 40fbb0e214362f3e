// The receiving media session behind the media loop's FrameSource
// interface: the one place where the engine meets the media session.
#pragma once

#include <chrono>

#include "engine/media_loop.h"
#include "media/media_session.h"

namespace kestrolan::engine {

// The receiving media session as the media loop polls it.
class SessionFrameSource final : public FrameSource {
public:
    // `socket_fd` is the session's media socket (borrowed, -1 for none).
    SessionFrameSource(media::Session session, int socket_fd) : session_(std::move(session)), socket_fd_(socket_fd) {}
    MediaCounters counters() const override;
    std::expected<media::Frame, KestrolanError> poll_frame() override { return session_.poll_frame(); }
    // Waits on the socket: the loop wakes as a datagram lands instead of at
    // the end of its idle interval.
    void wait_for_data(std::chrono::microseconds limit) override;

private:
    media::Session session_;
    int socket_fd_;
};

}  // namespace kestrolan::engine
