// The engine's receive path for video: a blocking loop that polls the
// receiving media session, hands complete frames to the frame queue, keeps
// the speed-test probe's counters and reports loss to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/guarded.h"
#include "base/queue.h"
#include "engine/engine_messages.h"
#include "engine/probe.h"
#include "media/frame.h"

namespace kestrolan::engine {

// Frames with this flag are the host's own business and never reach the application.
inline constexpr std::uint32_t kFrameFlagDiscard = 0x8;

struct MediaCounters {
    std::uint64_t frames_evicted = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t shards_recovered = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t frames_missed = 0;
};

// The receiving session as the loop sees it; the loop is its only user.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual MediaCounters counters() const = 0;
    // NoFrame when nothing is complete; any other error ends the loop.
    virtual std::expected<media::Frame, KestrolanError> poll_frame() = 0;
    // Idles after a NoFrame poll for at most `limit`; a source that can tell
    // when data arrives returns earlier, which shortens a frame's hand-off.
    virtual void wait_for_data(std::chrono::microseconds limit) { std::this_thread::sleep_for(limit); }
};

struct MediaLoopParams {
    std::unique_ptr<FrameSource> source;
    Sender<media::Frame> frames;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<Guarded<ProbeState>> probe;
    std::shared_ptr<std::atomic<std::uint64_t>> frames_evicted;
    // The frames the full queue turned away, also counted on their own:
    // they are part of frames_evicted, but not the network's doing.
    std::shared_ptr<std::atomic<std::uint64_t>> frames_turned_away = std::make_shared<std::atomic<std::uint64_t>>(0);
    Sender<CtrlRequest> control;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::microseconds idle_sleep{300};
};

// Runs until stop is set or the source fails; releases everything it was given.
void media_loop(MediaLoopParams params);

// The body of the media loop's thread. The worker only waits for the loop to
// end, whatever its outcome, but an exception escaping a thread would end the
// whole process: it is logged here instead, and the loop counts as ended.
void run_media_loop(MediaLoopParams params);

}  // namespace kestrolan::engine
