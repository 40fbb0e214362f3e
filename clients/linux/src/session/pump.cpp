#include "session/pump.h"

#include <opus/opus.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/background_threads.h"
#include "base/overloaded.h"
#include "log/log.h"
#include "session/audio_packet_decode.h"
#include "session/audio_player.h"
#include "session/mic.h"
#include "session/opus_handles.h"

namespace kestrolan::desktop::session {
namespace {

constexpr std::string_view kTarget = "kestrolan_client::session";
constexpr auto kFrameWait = std::chrono::milliseconds(4);
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr std::int64_t kMaxLatencyNs = 10'000'000'000;

std::uint64_t wall_clock_ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::uint64_t whole_us(std::chrono::steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::string_view picture_path(const DecodedPicture& picture) {
    return std::visit(Overloaded{
                          [](const SoftwareFrame&) { return std::string_view("software"); },
                          [](const DmabufFrame&) { return std::string_view("vaapi-dmabuf"); },
                      },
                      picture);
}

std::pair<std::uint32_t, std::uint32_t> picture_size(const DecodedPicture& picture) {
    return std::visit([](const auto& f) { return std::pair{f.width, f.height}; }, picture);
}

// Everything the loop owns. Members are declared in reverse release order,
// so the implicit teardown when the pump returns follows the session's own:
// microphone, Opus decoder, player, video decoder, engine share.
struct PumpState {
    std::shared_ptr<engine::NativeClient> client;
    std::optional<Decoder> decoder;
    std::optional<AudioPlayer> player;
    opus::DecoderPtr opus;
    std::optional<MicStreamer> mic;

    std::int64_t clock_offset = 0;
    std::optional<KeyframeRule> keyframes;
    std::uint64_t total_frames = 0;
    std::chrono::steady_clock::time_point window_start;
    StatsWindow window;
    std::vector<float> pcm;

    void handle_frame(media::Frame frame, const Sender<DecodedFrame>& frames, const DecodeObserver& on_decoded);
    void request_keyframe_if_lost();
    void drain_audio();
    void report_stats(const Sender<SessionEvent>& events);
};

void PumpState::handle_frame(media::Frame frame, const Sender<DecodedFrame>& frames, const DecodeObserver& on_decoded) {
    const auto t0 = std::chrono::steady_clock::now();
    auto decoded = decoder->decode(frame.data);
    const auto decode_time = std::chrono::steady_clock::now() - t0;
    if (!decoded) {
        log::debug(kTarget, "decode error (recovering)", {{"error", decoded.error().outermost()}});
        return;
    }
    if (!decoded->has_value()) return;
    DecodedFrame picture{
        .picture = std::move(**decoded),
        .stamps = {.frame_id = frame.frame_id,
                   .decode_time = std::chrono::duration_cast<std::chrono::nanoseconds>(decode_time)},
    };

    if (total_frames++ == 0) {
        const auto [width, height] = picture_size(picture.picture);
        log::info(kTarget, "first frame decoded",
                  {{"width", width}, {"height", height}, {"path", picture_path(picture.picture)}});
    }
    if (auto sample = latency_sample_us(clock_offset, wall_clock_ns(), frame.timestamp)) window.add_latency(*sample);
    const std::uint64_t decode_us = whole_us(std::chrono::steady_clock::now() - t0);
    if (on_decoded) on_decoded(decode_time);
    // A full or closed queue hands the picture back inside the error path,
    // where it is released: a slow UI loses pictures, it never delays them.
    (void)frames.try_send(std::move(picture));
    window.add_picture(frame.data.size(), decode_us);
}

void PumpState::request_keyframe_if_lost() {
    const std::uint64_t evicted = client->frames_evicted();
    if (auto dropped = keyframes->check(evicted, std::chrono::steady_clock::now())) {
        (void)client->ctrl_tx().try_send(engine::CtrlRequest(engine::KeyframeRequest{}));
        log::debug(kTarget, "requested keyframe (loss recovery)", {{"dropped", *dropped}});
    }
}

void PumpState::drain_audio() {
    for (;;) {
        auto packet = client->next_audio(std::chrono::nanoseconds::zero());
        if (!packet) return;
        if (!player || !opus) continue;
        if (auto samples = decode_audio_packet(opus.get(), packet->data, pcm)) (void)player->offer(std::move(*samples));
    }
}

void PumpState::report_stats(const Sender<SessionEvent>& events) {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - window_start;
    if (elapsed < std::chrono::seconds(1)) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    const float elapsed_s = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;

    log::debug(kTarget, "stream window",
               {{"fps", window.frames()}, {"lat_p50_us", window.latency_p50_us()}, {"total_frames", total_frames}});
    (void)events.try_send(SessionEvent(window.stats(elapsed_s)));
    window.reset();
    window_start = now;
}

}  // namespace

Failed failure_event(const KestrolanError& error) {
    switch (error.kind()) {
        case KestrolanError::Kind::Crypto:
            return {"Host identity rejected — wrong fingerprint, or the host requires pairing", true};
        case KestrolanError::Kind::Timeout: return {"Connection timed out", false};
        default: return {"Connect failed: " + error.debug_string(), false};
    }
}

std::optional<std::uint64_t> latency_sample_us(std::int64_t offset_ns, std::uint64_t now_ns,
                                               std::uint64_t frame_timestamp_ns) {
    // The time stamp comes from the network: do the sum wide enough that no
    // value of it can wrap.
    __extension__ using Wide = __int128;
    const Wide latency =
        static_cast<Wide>(offset_ns) + static_cast<Wide>(now_ns) - static_cast<Wide>(frame_timestamp_ns);
    if (latency <= 0 || latency >= kMaxLatencyNs) return std::nullopt;
    return static_cast<std::uint64_t>(latency) / 1000;
}

std::optional<std::uint64_t> KeyframeRule::check(std::uint64_t evicted, std::chrono::steady_clock::time_point now) {
    if (evicted <= last_evicted_) return std::nullopt;
    last_evicted_ = evicted;
    if (last_request_ && now - *last_request_ < kMinGap) return std::nullopt;
    last_request_ = now;
    return evicted;
}

std::uint64_t StatsWindow::latency_p50_us() {
    if (latency_us_.empty()) return 0;
    const auto middle = latency_us_.begin() + static_cast<std::ptrdiff_t>(latency_us_.size() / 2);
    std::nth_element(latency_us_.begin(), middle, latency_us_.end());
    return *middle;
}

Stats StatsWindow::stats(float elapsed_s) {
    Stats s;
    s.fps = static_cast<float>(frames_) / elapsed_s;
    s.mbps = static_cast<float>(bytes_) * 8.0f / 1'000'000.0f / elapsed_s;
    s.decode_ms = frames_ == 0 ? 0.0f : static_cast<float>(decode_us_) / static_cast<float>(frames_) / 1000.0f;
    s.latency_ms = static_cast<float>(latency_p50_us()) / 1000.0f;
    return s;
}

void StatsWindow::reset() {
    frames_ = 0;
    bytes_ = 0;
    decode_us_ = 0;
    latency_us_.clear();
}

void pump(SessionParams params, Sender<SessionEvent> events, Sender<DecodedFrame> frames, StopFlag stop,
          const Connector& connect, const DecodeObserver& on_decoded, const DecoderOpener& open_decoder) {
    // The host streams from the moment it has answered and the engine keeps
    // only 16 frames, so the decoder (slow to open where a VAAPI driver
    // takes its time) is ready before we ask: no frame waits on it, and no
    // picture is damaged by a gap at the start. Its failure is reported in
    // its usual place, after Connected.
    auto decoder = open_decoder ? open_decoder() : Decoder::open();

    const bool mic_enabled = params.mic_enabled;
    engine::ConnectParams connect_params = std::move(static_cast<engine::ConnectParams&>(params));
    connect_params.hello_flag = 0;
    connect_params.hello_text = std::nullopt;
    connect_params.timeout = kConnectTimeout;
    auto connected = connect(std::move(connect_params));
    if (!connected) {
        (void)events.send(SessionEvent(failure_event(connected.error())));
        return;
    }

    PumpState s;
    s.client = std::move(*connected);
    // What is left of the set-up only starts threads; should a frame still
    // be lost before the loop runs, it counts as a loss.
    s.keyframes.emplace(s.client->frames_evicted());
    (void)events.send(SessionEvent(Connected{s.client->mode(), s.client->host_fingerprint(), s.client}));

    if (!decoder) {
        (void)events.send(SessionEvent(Ended{"video decoder: " + decoder.error().outermost()}));
        s.client->close();  // as at the end of a session that ran, below
        return;
    }
    s.decoder.emplace(std::move(*decoder));

    if (auto player = AudioPlayer::spawn()) {
        s.player.emplace(std::move(*player));
    } else {
        log::warn(kTarget, "audio disabled", {{"error", player.error().message}});
    }

    int opus_rc = OPUS_OK;
    s.opus.reset(opus_decoder_create(kOpusRate, kOpusChannels, &opus_rc));
    if (opus_rc != OPUS_OK || !s.opus) {
        s.opus.reset();
        log::warn(kTarget, "opus decoder failed — audio disabled",
                  {{"error", opus_error_text("opus_decoder_create", opus_rc == OPUS_OK ? OPUS_ALLOC_FAIL : opus_rc)}});
    }

    if (mic_enabled) {
        if (auto mic = MicStreamer::spawn(s.client)) {
            s.mic.emplace(std::move(*mic));
        } else {
            log::warn(kTarget, "mic uplink disabled", {{"error", mic.error().message}});
        }
    }

    s.clock_offset = s.client->clock_offset_ns();
    s.window_start = std::chrono::steady_clock::now();
    s.pcm.assign(kOpusScratchFloats, 0.0f);

    std::optional<std::string> reason;
    for (;;) {
        if (stop->load()) break;
        auto frame = s.client->next_frame(kFrameWait);
        if (frame) {
            s.handle_frame(std::move(*frame), frames, on_decoded);
        } else if (frame.error().is(KestrolanError::Kind::Closed)) {
            reason = "Host ended the session";
            break;
        } else if (!frame.error().is(KestrolanError::Kind::NoFrame)) {
            reason = "session: " + frame.error().debug_string();
            break;
        }
        s.request_keyframe_if_lost();
        s.drain_audio();
        s.report_stats(events);
    }

    log::info(kTarget, "session ended",
              {{"total_frames", s.total_frames}, {"reason", reason ? std::string_view(*reason) : "user"}});
    stop->store(true);
    (void)events.send(SessionEvent(Ended{std::move(reason)}));

    // The order the threads are stopped in: each reset joins what it owns.
    s.pcm = {};
    s.mic.reset();
    s.opus.reset();
    s.player.reset();
    s.decoder.reset();
    // The gamepad service and the stream page hold shares that only the
    // UI's main loop gives back, and once the window is gone that loop may
    // never run again: the session closes its connection itself rather than
    // wait to be the last holder.
    s.client->close();
    s.client.reset();
}

Handles start(SessionParams params) {
    auto events = make_unbounded<SessionEvent>();
    auto frames = make_bounded<DecodedFrame>(kDecodedFrameQueueCapacity);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = start_background_thread(
        "kestrolan-session", [params = std::move(params), events_tx = std::move(events.sender),
                              frames_tx = std::move(frames.sender), stop](std::stop_token program_ends) mutable {
            // The UI hears that a session ended before its thread has
            // closed the engine and the sound stream; the program's end
            // stops it as hiding its page does, and waits for the rest.
            const std::stop_callback end_with_program(program_ends, [stop] { stop->store(true); });
            pump(std::move(params), std::move(events_tx), std::move(frames_tx), stop);
        });
    if (!started) {
        // Nothing can run a session without its thread; this is not recoverable.
        std::fprintf(stderr, "spawn session thread: %s\n", started.error().display_string().c_str());
        std::abort();
    }
    return Handles{std::move(events.receiver), std::move(frames.receiver), std::move(stop)};
}

}  // namespace kestrolan::desktop::session
