// Playback of the host's sound: a "kestrolan-audio" thread runs a PipeWire
// main loop with one playback stream fed from a jitter buffer. The session
// offers decoded sample buffers (interleaved stereo f32, 48 kHz) and never
// waits for the player; failures are logged and the session goes on silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "session/jitter_buffer.h"
#include "session/pw_loop.h"

namespace kestrolan::desktop::session {

using SampleBuffer = std::vector<float>;

inline constexpr std::size_t kSampleQueueCapacity = 64;

class AudioPlayer {
public:
    // Starts the playback thread. Fails only when the thread cannot be
    // started ("spawn audio thread"); a PipeWire failure ends the thread with
    // a WARN line instead, and the player then discards what it is offered.
    static std::expected<AudioPlayer, DeviceError> spawn();

    AudioPlayer(AudioPlayer&&) noexcept = default;
    AudioPlayer& operator=(AudioPlayer&&) noexcept = delete;
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;
    // Stops the loop and joins the thread: returns once the stream is gone.
    ~AudioPlayer();

    // Never waits. Full: 64 buffers are already waiting and this one was
    // discarded; Closed: the playback thread has gone.
    std::expected<void, SendError> offer(SampleBuffer samples) const { return samples_.try_send(std::move(samples)); }

private:
    AudioPlayer(Sender<SampleBuffer> samples, Sender<Terminate> terminate, std::thread thread)
        : samples_(std::move(samples)), terminate_(std::move(terminate)), thread_(std::move(thread)) {}

    Sender<SampleBuffer> samples_;
    Sender<Terminate> terminate_;
    std::thread thread_;
};

// At least one Opus packet's worth (10 ms) is written per callback.
inline constexpr std::uint64_t kMinCallbackFrames = 480;

// How many frames one process callback writes: the fewest whole graph
// periods (`requested_frames`) that cover kMinCallbackFrames, capped by the
// data area; the whole area when the stream made no request (0).
std::size_t frames_per_callback(std::uint64_t requested_frames, std::size_t area_frames);

// The state of the playback stream's process callback; touched only by the
// playback thread.
class PlayerData final : public StreamHandler {
public:
    explicit PlayerData(Receiver<SampleBuffer> samples) : samples_(std::move(samples)) {}

    // Drains the sample queue, then fills the first data block of `buffer`
    // from the jitter buffer and sets its chunk: frames_per_callback() of the
    // request and the data area. Throws std::runtime_error for a data block
    // without a chunk descriptor, before consuming samples.
    void process(spa_buffer* buffer, std::uint64_t requested_frames) override;

    const JitterBuffer& jitter() const { return queue_; }

private:
    Receiver<SampleBuffer> samples_;
    JitterBuffer queue_;
};

// The playback stream's loop description (name, properties, messages), for
// running the loop with another handler in front of PlayerData.
const StreamLoopSpec& playback_loop_spec();

// The body of the playback thread: runs until a Terminate arrives, or
// returns the failed set-up step.
std::expected<void, DeviceError> pw_thread(Receiver<SampleBuffer> samples, Receiver<Terminate> terminate);

}  // namespace kestrolan::desktop::session
