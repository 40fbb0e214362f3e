// The session pump: the body of the per-connection "kestrolan-session"
// thread. It opens the video decoder, connects, reports the outcome, sets
// up sound and the microphone, then decodes video and audio,
// offers pictures to the UI, measures latency, asks for keyframes after
// losses and reports statistics until the UI stops it or the host leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/stream_options.h"
#include "engine/native_client.h"
#include "quic/client_identity.h"
#include "session/decoded_picture.h"
#include "session/video_decoder.h"

namespace kestrolan::desktop::session {

// What the engine is opened with, plus the microphone switch. The pump
// always sends no Hello tail (flag 0, no text) and waits 15 s for the
// connection, whatever those fields say.
struct SessionParams : engine::ConnectParams {
    bool mic_enabled = false;
};

struct Connected {
    Mode mode;
    quic::Fingerprint host_fingerprint{};
    std::shared_ptr<engine::NativeClient> client;
};

struct Failed {
    std::string msg;
    bool trust_rejected = false;

    friend bool operator==(const Failed&, const Failed&) = default;
};

struct Ended {
    std::optional<std::string> reason;  // none: stopped by the user

    friend bool operator==(const Ended&, const Ended&) = default;
};

struct Stats {
    float fps = 0;
    float mbps = 0;
    float decode_ms = 0;
    float latency_ms = 0;

    friend bool operator==(const Stats&, const Stats&) = default;
};

using SessionEvent = std::variant<Connected, Failed, Ended, Stats>;

inline constexpr std::size_t kDecodedFrameQueueCapacity = 2;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct Handles {
    Receiver<SessionEvent> events;
    Receiver<DecodedFrame> frames;
    StopFlag stop;
};

// Opens the engine; NativeClient::connect outside the tests.
using Connector =
    std::function<std::expected<std::shared_ptr<engine::NativeClient>, KestrolanError>(engine::ConnectParams)>;

// Creates the queues and the stop flag and starts the "kestrolan-session"
// thread running pump(), released to the program's end, which stops it
// (as `stop` does) and waits for it. Ends the process when the thread
// cannot be started.
Handles start(SessionParams params);

// Told how long the decoder took on each picture, on the session thread,
// just before the picture is offered to the UI queue. How a measurement
// tells the decoder's share of a picture's latency from the path around it.
using DecodeObserver = std::function<void(std::chrono::steady_clock::duration)>;

// Opens the video decoder; Decoder::open() (KESTROLAN_DECODER) when empty.
// How a test makes the set-up as slow as a machine whose VAAPI driver takes
// its time.
using DecoderOpener = std::function<AppResult<Decoder>()>;

// The thread body. Everything it has to say goes through `events` and the
// log. Once it has connected, it closes the engine's connection before it
// returns, whoever else still holds a share of the engine.
void pump(SessionParams params, Sender<SessionEvent> events, Sender<DecodedFrame> frames, StopFlag stop,
          const Connector& connect = &engine::NativeClient::connect, const DecodeObserver& on_decoded = {},
          const DecoderOpener& open_decoder = {});

// ---- the pump's arithmetic, kept apart so it can be tested on its own

// The Failed event for a connect error.
Failed failure_event(const KestrolanError& error);

// Host-to-here latency in whole microseconds, or nothing when the figure
// is not believable (0 or less, or 10 s or more). `offset_ns` moves the
// host's clock onto ours.
std::optional<std::uint64_t> latency_sample_us(std::int64_t offset_ns, std::uint64_t now_ns,
                                               std::uint64_t frame_timestamp_ns);

// Asks for a keyframe when the engine's evicted-frames counter grew, at
// most once per 100 ms; growth inside that gap is absorbed, not deferred.
class KeyframeRule {
public:
    static constexpr std::chrono::milliseconds kMinGap{100};

    explicit KeyframeRule(std::uint64_t evicted_at_start) : last_evicted_(evicted_at_start) {}

    // The counter value to report when a request is due now.
    std::optional<std::uint64_t> check(std::uint64_t evicted, std::chrono::steady_clock::time_point now);

private:
    std::uint64_t last_evicted_;
    std::optional<std::chrono::steady_clock::time_point> last_request_;
};

// One statistics window (about a second of pictures).
class StatsWindow {
public:
    StatsWindow() { latency_us_.reserve(256); }

    void add_picture(std::uint64_t encoded_bytes, std::uint64_t decode_us) {
        ++frames_;
        bytes_ += encoded_bytes;
        decode_us_ += decode_us;
    }
    void add_latency(std::uint64_t us) { latency_us_.push_back(us); }

    std::uint32_t frames() const { return frames_; }
    // The median latency sample (the upper one of an even count), 0 without samples.
    std::uint64_t latency_p50_us();
    // The window's figures over `elapsed` seconds.
    Stats stats(float elapsed_s);
    // Empties the window, keeping the sample storage.
    void reset();

private:
    std::uint32_t frames_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t decode_us_ = 0;
    std::vector<std::uint64_t> latency_us_;
};

}  // namespace kestrolan::desktop::session
