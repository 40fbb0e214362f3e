#include "session/pump.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstdlib>
#include <format>
#include <limits>
#include <thread>

#include "engine/worker.h"
#include "testing/address_text.h"
#include "testing/hevc_encoder.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace kestrolan::desktop::session {
namespace {

using namespace std::chrono_literals;
namespace kt = kestrolan::testing;
using session::KeyframeRule;
using session::StatsWindow;

// ---------------------------------------------------------------- arithmetic

TEST(SessionFailure, ConnectErrorsBecomeMessagesForTheUser) {
    const std::tuple<KestrolanError, const char*, bool> cases[] = {
        {KestrolanError::crypto(), "Host identity rejected — wrong fingerprint, or the host requires pairing", true},
        {KestrolanError::timeout(), "Connection timed out", false},
        {KestrolanError::closed(), "Connect failed: Closed", false},
        {KestrolanError::invalid_arg("host:port"), "Connect failed: InvalidArg(\"host:port\")", false},
        {KestrolanError::io(IoError::of_kind(IoKind::ConnectionRefused)), "Connect failed: Io(Kind(ConnectionRefused))",
         false},
    };
    for (const auto& [error, msg, trust] : cases) {
        EXPECT_EQ(session::failure_event(error), (Failed{msg, trust})) << error.debug_string();
    }
}

TEST(LatencySample, OnlyBelievableFiguresCount) {
    constexpr std::uint64_t now = 1'700'000'000'000'000'000ull;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::tuple<std::int64_t, std::uint64_t, std::uint64_t, std::optional<std::uint64_t>> cases[] = {
        {0, now, now - 5'000'000, 5000},                   // 5 ms
        {0, now, now - 1999, 1},                           // rounds down to whole microseconds
        {0, now, now - 999, 0},                            // above zero, under a microsecond
        {0, now, now, std::nullopt},                       // zero
        {0, now, now + 1, std::nullopt},                   // from the future
        {0, now, now - 9'999'999'999, 9'999'999},          // just under 10 s
        {0, now, now - 10'000'000'000, std::nullopt},      // 10 s
        {2'000'000'000, now, now - 3'000'000, 2'003'000},  // the offset is added
        {-2'000'000'000, now, now - 3'000'000, std::nullopt},
        {-1'000'000, now, now - 3'000'000, 2000},
        {0, now, kMax, std::nullopt},  // nonsense time stamps cannot wrap
        {0, now, 0, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), kMax, 0, std::nullopt},
        {kMin, 0, kMax, std::nullopt},
        {0, 0, 0, std::nullopt},  // clock before the epoch
    };
    for (const auto& [offset, wall, stamp, want] : cases) {
        EXPECT_EQ(session::latency_sample_us(offset, wall, stamp), want) << offset << " " << wall << " " << stamp;
    }
}

TEST(KeyframeRule, AtMostOneRequestPer100msAndGrowthInTheGapIsAbsorbed) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t evicted;
        std::optional<std::uint64_t> request;
    };
    const Step steps[] = {
        {0ms, 5, std::nullopt},     // the value at start is not a loss
        {10ms, 7, 7},               // first growth: request at once
        {60ms, 9, std::nullopt},    // 50 ms later: too soon
        {130ms, 9, std::nullopt},   // no growth since: nothing owed
        {140ms, 12, 12},            // 130 ms after the request
        {239ms, 13, std::nullopt},  // 99 ms after it
        {240ms, 13, std::nullopt},
        {240ms, 14, 14},  // exactly 100 ms
        {900ms, 14, std::nullopt},
        {901ms, 3, std::nullopt},  // a smaller value is no growth
    };
    KeyframeRule rule(5);
    for (const auto& step : steps) {
        EXPECT_EQ(rule.check(step.evicted, t0 + step.at), step.request) << step.at.count() << " ms";
    }
}

TEST(StatsWindow, FiguresOfOneWindow) {
    StatsWindow w;
    for (int i = 0; i < 60; ++i) w.add_picture(12'500, 2'000 + (i % 2) * 1'000);
    for (std::uint64_t us : {9000u, 3000u, 5000u, 7000u}) w.add_latency(us);
    EXPECT_EQ(w.latency_p50_us(), 7000u);  // upper middle of an even count
    const Stats s = w.stats(1.25f);
    EXPECT_FLOAT_EQ(s.fps, 48.0f);
    EXPECT_FLOAT_EQ(s.mbps, 60 * 12'500 * 8 / 1e6f / 1.25f);
    EXPECT_FLOAT_EQ(s.decode_ms, 2.5f);
    EXPECT_FLOAT_EQ(s.latency_ms, 7.0f);

    w.reset();
    EXPECT_EQ(w.stats(1.0f), (Stats{0, 0, 0, 0}));
    w.add_latency(42);
    EXPECT_EQ(w.latency_p50_us(), 42u);
    for (std::uint64_t us : {1u, 100u}) w.add_latency(us);
    EXPECT_EQ(w.latency_p50_us(), 42u);
}

// ---------------------------------------------------------------- the pump

// The engine's worker replaced by a script: it answers the handshake and
// hands its queue ends to the test, which then plays the host.
class ScriptedEngine {
public:
    explicit ScriptedEngine(engine::HandshakeResult result = {}) : result_(result) {}

    session::Connector connector() {
        return [this](engine::ConnectParams p) {
            seen_params_ = p;
            return engine::NativeClient::connect_with_worker(
                std::move(p), [tx = handoff_.sender, result = result_](engine::WorkerInputs in) {
                    (void)in.handshake.send(engine::HandshakeAnswer(result));
                    (void)tx.send(std::move(in));
                });
        };
    }

    engine::WorkerInputs& host() {
        if (!inputs_) inputs_ = handoff_.receiver.recv_timeout(kt::kHangGuard).value();
        return *inputs_;
    }
    // Every queue end of the worker goes away, as when the connection closes.
    void host_closes() {
        host();
        inputs_.reset();
    }
    const std::optional<engine::ConnectParams>& seen_params() const { return seen_params_; }

private:
    engine::HandshakeResult result_;
    Channel<engine::WorkerInputs> handoff_ = make_unbounded<engine::WorkerInputs>();
    std::optional<engine::WorkerInputs> inputs_;
    std::optional<engine::ConnectParams> seen_params_;
};

SessionParams params_for_test() {
    SessionParams p;
    p.host = testing::loopback_host(9777);
    p.identity = {"CERT", "KEY"};
    p.mode = {1280, 720, 60};
    p.bitrate_kbps = 20000;
    p.pin = quic::Fingerprint{};
    p.pin->fill(0xAB);
    p.compositor = CompositorPref::Kwin;
    p.gamepad = GamepadPref::DualSense;
    return p;
}

// A pump on its own thread with the test holding the UI's ends.
struct PumpRun {
    Channel<SessionEvent> events = make_unbounded<SessionEvent>();
    Channel<DecodedFrame> frames = make_bounded<DecodedFrame>(kDecodedFrameQueueCapacity);
    session::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;

    PumpRun(SessionParams params, session::Connector connector, session::DecodeObserver on_decoded = {},
            session::DecoderOpener open_decoder = {}) {
        thread = std::jthread([this, params = std::move(params), connector = std::move(connector),
                               on_decoded = std::move(on_decoded), open_decoder = std::move(open_decoder),
                               ev = std::move(events.sender), fr = std::move(frames.sender)]() mutable {
            session::pump(std::move(params), std::move(ev), std::move(fr), stop, connector, on_decoded, open_decoder);
        });
    }
    ~PumpRun() { stop->store(true); }

    SessionEvent next_event() {
        auto e = events.receiver.recv_timeout(kt::kHangGuard);
        EXPECT_TRUE(e) << "no session event";
        return e ? std::move(*e) : SessionEvent(Failed{"<none>", false});
    }
    // Waits for the event queue to close (the pump has returned).
    void expect_no_more_events() {
        auto e = events.receiver.recv_timeout(kt::kHangGuard);
        ASSERT_FALSE(e) << "unexpected event index " << e->index();
        EXPECT_EQ(e.error(), RecvError::Closed);
    }
    Stats next_stats() {
        for (;;) {
            auto e = next_event();
            if (auto* s = std::get_if<Stats>(&e)) return *s;
            if (!std::holds_alternative<Connected>(e)) {
                ADD_FAILURE() << "expected Stats, got event index " << e.index();
                return {};
            }
        }
    }

    // A statistics window and the number of pictures in it. The pump logs
    // that number just before it reports the window, so a window's length
    // (a second or more, longer on a busy machine) need not be guessed.
    struct Window {
        Stats stats;
        std::uint64_t pictures = 0;
    };
    // The windows from the first on, until they hold `pictures` in all. A
    // window comes every second or so, pictures or not: a pump that counts
    // too few is stopped by the hang guard.
    std::vector<Window> windows_holding(const testing::LogCapture& cap, std::uint64_t pictures) {
        std::vector<Window> windows;
        std::uint64_t counted = 0;
        const auto deadline = kt::hang_deadline();
        while (counted < pictures && std::chrono::steady_clock::now() < deadline) {
            const Stats s = next_stats();
            const auto lines = cap.matching("stream window");
            if (lines.size() <= windows.size()) {
                ADD_FAILURE() << "a window was reported without its log line";
                break;
            }
            const std::string& line = lines[windows.size()];
            const auto at = line.find("fps=");
            if (at == std::string::npos) {
                ADD_FAILURE() << line;
                break;
            }
            windows.push_back({s, std::stoull(line.substr(at + 4))});
            counted += windows.back().pictures;
        }
        EXPECT_EQ(counted, pictures);
        return windows;
    }
};

class ConnectFailures : public ::testing::TestWithParam<std::pair<KestrolanError, Failed>> {};

TEST_P(ConnectFailures, OneFailedEventAndNothingElse) {
    testing::LogCapture cap;
    const auto& [error, want] = GetParam();
    PumpRun run(params_for_test(), [error](engine::ConnectParams) { return std::unexpected(error); });
    EXPECT_EQ(std::get<Failed>(run.next_event()), want);
    run.expect_no_more_events();
    EXPECT_EQ(cap.count("kestrolan_client::session"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pump, ConnectFailures,
    ::testing::Values(
        std::pair{KestrolanError::crypto(),
                  Failed{"Host identity rejected — wrong fingerprint, or the host requires pairing", true}},
        std::pair{KestrolanError::timeout(), Failed{"Connection timed out", false}},
        std::pair{
            KestrolanError::io(IoError::from_errno(ECONNREFUSED)),
            Failed{"Connect failed: " + KestrolanError::io(IoError::from_errno(ECONNREFUSED)).debug_string(), false}}));

TEST(Pump, ConnectsWithTheSessionParameters) {
    engine::HandshakeResult result;
    result.mode = {1920, 1080, 120};
    result.host_fingerprint = quic::Fingerprint{7, 7, 7};
    ScriptedEngine engine(result);
    PumpRun run(params_for_test(), engine.connector());
    auto connected = std::get<Connected>(run.next_event());
    EXPECT_EQ(connected.mode, (Mode{1920, 1080, 120}));  // the engine's, not the request's
    EXPECT_EQ(connected.host_fingerprint, (quic::Fingerprint{7, 7, 7}));
    ASSERT_TRUE(connected.client);

    const auto& p = engine.seen_params();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host.to_string(), "127.0.0.1:9777");
    EXPECT_EQ(p->mode, (Mode{1280, 720, 60}));
    EXPECT_EQ(p->compositor, CompositorPref::Kwin);
    EXPECT_EQ(p->gamepad, GamepadPref::DualSense);
    EXPECT_EQ(p->bitrate_kbps, 20000u);
    EXPECT_EQ(p->hello_flag, 0);
    EXPECT_FALSE(p->hello_text);
    EXPECT_EQ(p->pin, params_for_test().pin);
    EXPECT_EQ(p->identity, (quic::ClientIdentity{"CERT", "KEY"}));
    EXPECT_EQ(p->timeout, 15s);
}

TEST(Pump, StopFlagSetBeforeTheLoopEndsAtOnceAsAUserStop) {
    testing::LogCapture cap;
    ScriptedEngine engine;
    PumpRun run(params_for_test(), [&engine, &run](engine::ConnectParams p) {
        run.stop->store(true);
        return engine.connector()(std::move(p));
    });
    EXPECT_TRUE(std::holds_alternative<Connected>(run.next_event()));
    EXPECT_EQ(std::get<Ended>(run.next_event()), Ended{std::nullopt});
    run.expect_no_more_events();
    EXPECT_TRUE(run.stop->load());
    const auto ended = cap.matching("session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("total_frames=0"), std::string::npos) << ended[0];
    EXPECT_NE(ended[0].find("reason=user"), std::string::npos) << ended[0];
}

TEST(Pump, ForcedVaapiWithoutAGpuEndsRightAfterConnected) {
    testing::LogCapture cap;
    ::setenv("KESTROLAN_DECODER", "vaapi", 1);
    ScriptedEngine engine;
    PumpRun run(params_for_test(), engine.connector());
    EXPECT_TRUE(std::holds_alternative<Connected>(run.next_event()));
    EXPECT_EQ(std::get<Ended>(run.next_event()), Ended{"video decoder: KESTROLAN_DECODER=vaapi but VAAPI failed"});
    run.expect_no_more_events();
    ::unsetenv("KESTROLAN_DECODER");
    EXPECT_EQ(cap.count("session ended"), 0u);
}

// The UI keeps shares of the engine (the gamepad service's, the stream
// page's) that only its main loop gives back, and after the window has
// gone that loop may never run again. However the session ends, the pump
// closes the connection itself before it returns.
TEST(Pump, TheSessionsEndClosesTheEngineWhileTheUiStillHoldsAShare) {
    struct Case {
        const char* name;
        bool decoder_fails;
    };
    for (const Case& c : {Case{"stopped by the user", false}, Case{"no video decoder", true}}) {
        SCOPED_TRACE(c.name);
        auto worker_ended = std::make_shared<std::atomic<bool>>(false);
        const session::Connector connect = [worker_ended](engine::ConnectParams p) {
            return engine::NativeClient::connect_with_worker(std::move(p), [worker_ended](engine::WorkerInputs in) {
                (void)in.handshake.send(engine::HandshakeAnswer(engine::HandshakeResult{}));
                while (!in.shared.stop->load()) std::this_thread::sleep_for(1ms);
                // Closing the connection takes a moment.
                std::this_thread::sleep_for(20ms);
                worker_ended->store(true);
            });
        };
        session::DecoderOpener open_decoder;
        if (c.decoder_fails) open_decoder = [] { return AppResult<Decoder>(std::unexpected(AppError("none here"))); };
        PumpRun run(params_for_test(), connect, {}, open_decoder);

        auto connected = run.next_event();
        ASSERT_TRUE(std::holds_alternative<Connected>(connected));
        const std::shared_ptr<engine::NativeClient> ui_share = std::get<Connected>(connected).client;
        if (!c.decoder_fails) run.stop->store(true);
        EXPECT_TRUE(std::holds_alternative<Ended>(run.next_event()));
        run.expect_no_more_events();

        EXPECT_TRUE(worker_ended->load()) << "the pump returned with the connection still open";
        EXPECT_EQ(ui_share->next_frame(0s).error(), KestrolanError::closed());
    }
}

media::Frame frame_of(std::vector<std::uint8_t> data, std::uint64_t timestamp, std::uint32_t id) {
    return media::Frame{std::move(data), timestamp, id, 0};
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

TEST(Pump, DecodesFramesReportsStatsAndEndsWhenTheHostLeaves) {
    testing::LogCapture cap;
    auto enc = testing::HevcEncoder::open({.width = 320, .height = 240});
    ASSERT_TRUE(enc) << enc.error();
    // The host's clock runs 2 s ahead of ours; frames left it 30 ms ago.
    constexpr std::int64_t kOffset = 2'000'000'000;
    engine::HandshakeResult result;
    result.mode = {320, 240, 60};
    result.clock_offset_ns = kOffset;
    ScriptedEngine engine(result);
    PumpRun run(params_for_test(), engine.connector());
    ASSERT_TRUE(std::holds_alternative<Connected>(run.next_event()));

    std::uint64_t sent_bytes = 0;
    // A latency sample is taken between a frame's sending and its picture's
    // arrival here: no sample can exceed the longest such wait plus the 30 ms
    // the frames were already old, however slow the machine.
    std::uint64_t longest_wait_ns = 0;
    for (std::uint32_t i = 0; i < 30; ++i) {
        auto unit = enc->next();
        ASSERT_TRUE(unit) << unit.error();
        sent_bytes += unit->size();
        const std::uint64_t sent_ns = now_ns();
        ASSERT_TRUE(
            engine.host().ends.frame_tx.try_send(frame_of(std::move(*unit), sent_ns + kOffset - 30'000'000, i)));
        auto picture = run.frames.receiver.recv_timeout(kt::kHangGuard);
        ASSERT_TRUE(picture) << "no picture for frame " << i;
        longest_wait_ns = std::max(longest_wait_ns, now_ns() - sent_ns);
        const auto& sw = std::get<SoftwareFrame>(picture->picture);
        EXPECT_EQ(sw.width, 320u);
        EXPECT_EQ(sw.height, 240u);
        // What the display path is measured by: the frame and the decoder's share.
        EXPECT_EQ(picture->stamps.frame_id, i);
        EXPECT_GT(picture->stamps.decode_time, std::chrono::nanoseconds::zero());
        // Top-left quadrant is red.
        const std::uint8_t* px = sw.rgba.data() + 60 * sw.stride + 4 * 40;
        EXPECT_GT(px[0], 240);
        EXPECT_LT(px[1], 16);
    }

    // Each window is judged by its own pictures: on a busy machine a window
    // can close before the first frame is sent, and the 30 frames can spread
    // over several windows.
    float megabits = 0;
    for (const auto& [s, pictures] : run.windows_holding(cap, 30)) {
        SCOPED_TRACE(std::to_string(pictures) + " pictures");
        if (pictures == 0) {
            EXPECT_EQ(s, (Stats{0, 0, 0, 0}));
            continue;
        }
        EXPECT_GT(s.fps, 0.0f);
        EXPECT_LE(s.fps, static_cast<float>(pictures));  // a window lasts at least a second
        EXPECT_GT(s.decode_ms, 0.0f);
        // The offset is taken out (once: twice would read 4 s), the 30 ms stay.
        EXPECT_GE(s.latency_ms, 30.0f);
        EXPECT_LE(s.latency_ms, 30.0f + static_cast<float>(longest_wait_ns) / 1e6f + 0.01f);
        // Rate over frame rate is the window's mean frame size, whatever its length.
        megabits += s.mbps / s.fps * static_cast<float>(pictures);
    }
    EXPECT_NEAR(megabits, sent_bytes * 8 / 1e6f, sent_bytes * 8 / 1e6f * 0.001f);

    const auto first = cap.matching("first frame decoded");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("width=320 height=240 path=software"), std::string::npos) << first[0];

    engine.host_closes();
    for (;;) {
        auto e = run.next_event();
        if (std::holds_alternative<Stats>(e)) continue;
        EXPECT_EQ(std::get<Ended>(e), Ended{"Host ended the session"});
        break;
    }
    run.expect_no_more_events();
    EXPECT_TRUE(run.stop->load());
    EXPECT_EQ(cap.count("reason=Host ended the session"), 1u);
    EXPECT_EQ(cap.count("session ended total_frames=30"), 1u);
}

TEST(Pump, SlowUiLosesTheNewestPicturesNotTheSession) {
    testing::LogCapture cap;
    auto units = testing::HevcEncoder::open({.width = 320, .height = 240}).value().take(8).value();
    ScriptedEngine engine;
    PumpRun run(params_for_test(), engine.connector());
    ASSERT_TRUE(std::holds_alternative<Connected>(run.next_event()));
    // The engine's frame queue holds 16: all eight fit at once.
    for (std::uint32_t i = 0; i < units.size(); ++i) {
        ASSERT_TRUE(engine.host().ends.frame_tx.try_send(frame_of(units[i], now_ns(), i)));
    }
    // Every picture counts as decoded, delivered or not.
    for (const auto& [s, pictures] : run.windows_holding(cap, units.size())) {
        EXPECT_LE(s.fps, static_cast<float>(pictures));
        EXPECT_EQ(s.fps > 0, pictures > 0);
    }
    // Only the first two pictures were kept; the six after them were released.
    EXPECT_EQ(run.frames.receiver.try_recv().has_value(), true);
    EXPECT_EQ(run.frames.receiver.try_recv().has_value(), true);
    EXPECT_EQ(run.frames.receiver.try_recv().error(), RecvError::Empty);
    run.stop->store(true);
    for (;;) {
        auto e = run.next_event();
        if (auto* ended = std::get_if<Ended>(&e)) {
            EXPECT_EQ(ended->reason, std::nullopt);
            break;
        }
    }
}

TEST(Pump, WithoutVideoItStillDrainsAudioChecksLossesAndReports) {
    testing::LogCapture cap;
    ScriptedEngine engine;
    PumpRun run(params_for_test(), engine.connector());
    ASSERT_TRUE(std::holds_alternative<Connected>(run.next_event()));
    auto& host = engine.host();

    // Audio is taken even though no picture ever comes: a full queue of 64
    // is emptied again, round after round.
    for (int round = 0; round < 3; ++round) {
        std::uint32_t queued = 0;
        while (host.ends.audio_tx.try_send(engine::AudioPacket{{}, 0, queued})) ++queued;
        ASSERT_TRUE(kt::wait_until([&] {
            return host.ends.audio_tx.try_send(engine::AudioPacket{{}, 0, queued}).has_value();
        })) << "audio not drained, round "
            << round;
    }

    // A loss asks for a keyframe, reporting the counter. Which later losses
    // the 100 ms gap absorbs is KeyframeRule's, checked above with the times
    // given; here a loss well after the gap asks again. The pump stamps its
    // request before queueing it, so a gap counted from its arrival here has
    // passed for the pump too.
    host.shared.frames_evicted->fetch_add(3);
    auto request = host.ends.ctrl_rx.recv_timeout(kt::kHangGuard);
    const auto requested_by = std::chrono::steady_clock::now();
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<engine::KeyframeRequest>(*request));
    std::this_thread::sleep_until(requested_by + KeyframeRule::kMinGap);
    host.shared.frames_evicted->fetch_add(2);
    request = host.ends.ctrl_rx.recv_timeout(kt::kHangGuard);
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<engine::KeyframeRequest>(*request));

    // The pump logs each request just after queueing it.
    EXPECT_TRUE(kt::wait_until([&] { return cap.count("requested keyframe (loss recovery)") >= 2; }));
    EXPECT_EQ(cap.count("requested keyframe (loss recovery) dropped=3"), 1u);
    EXPECT_EQ(cap.count("requested keyframe (loss recovery) dropped=5"), 1u);
    EXPECT_EQ(run.next_stats(), (Stats{0, 0, 0, 0}));
    EXPECT_EQ(run.next_stats(), (Stats{0, 0, 0, 0}));
    EXPECT_GE(cap.count("stream window fps=0 lat_p50_us=0 total_frames=0"), 2u);
    EXPECT_EQ(cap.count("opus decode"), 0u);  // empty packets are concealed, not errors
}

// The host streams from its answer on, while the pump still starts its
// audio devices: frames lost meanwhile (evicted, or turned away by the full
// frame queue) ask for a keyframe as soon as the loop runs.
TEST(Pump, LossesWhileSettingUpAskForAKeyframe) {
    ScriptedEngine engine;
    PumpRun run(params_for_test(), engine.connector());
    ASSERT_TRUE(std::holds_alternative<Connected>(run.next_event()));
    engine.host().shared.frames_evicted->fetch_add(4);
    auto request = engine.host().ends.ctrl_rx.recv_timeout(kt::kHangGuard);
    ASSERT_TRUE(request) << "no keyframe request";
    EXPECT_TRUE(std::holds_alternative<engine::KeyframeRequest>(*request));
}

// Whether the picture shows the test pattern's colours, away from the
// quadrant edges and the moving block; where not, what it shows instead.
std::optional<std::string> pattern_damage(const SoftwareFrame& picture) {
    bool matches = true;
    std::string seen;
    for (auto [x, y] : {std::pair{80, 180}, std::pair{240, 60}, std::pair{240, 180}, std::pair{80, 100}}) {
        const auto want =
            testing::pattern_rgb_at(x, y, static_cast<int>(picture.width), static_cast<int>(picture.height));
        const std::uint8_t* px = picture.rgba.data() + static_cast<std::size_t>(y) * picture.stride + 4u * x;
        for (int c = 0; c < 3; ++c) matches = matches && std::abs(px[c] - want[c]) <= 8;
        seen += std::format(" ({},{})={},{},{}", x, y, px[0], px[1], px[2]);
    }
    if (matches) return std::nullopt;
    return seen;
}

// The host streams from its answer on, one keyframe and then only pictures
// that build on it, and the engine keeps 16 frames. A decoder that takes as
// long as 36 frames to open (a slow VAAPI driver) must be open before the
// connection is asked for, so that no frame waits on it. Whether a frame is
// lost later is the scheduler's affair (a descheduled pump lets the queue
// fill): the pictures before a loss are whole, and a loss asks for a
// keyframe.
TEST(Pump, SlowDecoderSetUpIsOverBeforeTheHostStreams) {
    constexpr std::uint32_t kFrames = 60;
    constexpr std::uint32_t kNoLoss = std::numeric_limits<std::uint32_t>::max();
    auto units = testing::HevcEncoder::open({.width = 320, .height = 240, .keyint = 600}).value().take(kFrames).value();
    std::atomic<std::uint32_t> decoded = 0;
    std::atomic<bool> decoder_open = false;
    std::atomic<bool> connected_with_decoder_open = false;
    ScriptedEngine engine;
    const session::Connector connect = [&, inner = engine.connector()](engine::ConnectParams p) {
        connected_with_decoder_open = decoder_open.load();
        return inner(std::move(p));
    };
    PumpRun run(
        params_for_test(), connect, [&decoded](auto) { ++decoded; },
        [&decoder_open] {
            std::this_thread::sleep_for(600ms);
            auto decoder = Decoder::open(DecoderChoice::Software);
            decoder_open = true;
            return decoder;
        });

    ASSERT_TRUE(std::holds_alternative<Connected>(run.next_event()));
    EXPECT_TRUE(connected_with_decoder_open.load()) << "the connection was asked for before the decoder was open";
    auto& worker = engine.host();

    // The host: 60 frames a second from its answer on, each frame the full
    // queue turns away counted as the media loop counts it.
    std::atomic<bool> streamed = false;
    std::atomic<std::uint32_t> first_lost = kNoLoss;
    std::jthread host([&worker, &units, &streamed, &first_lost] {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < units.size(); ++i) {
            std::this_thread::sleep_until(start + i * 16'667us);
            if (!worker.ends.frame_tx.try_send(frame_of(units[i], now_ns(), i))) {
                std::uint32_t none = kNoLoss;
                first_lost.compare_exchange_strong(none, i);
                worker.shared.frames_evicted->fetch_add(1);
            }
        }
        streamed = true;
    });

    // Pictures are looked at as they come, until every frame is either
    // decoded or lost; the last few may still wait in the picture queue.
    std::uint32_t whole_pictures = 0;
    const auto look_at = [&](const DecodedFrame& picture) {
        if (picture.stamps.frame_id >= first_lost.load()) return;  // built on a lost frame
        const auto damage = pattern_damage(std::get<SoftwareFrame>(picture.picture));
        EXPECT_FALSE(damage) << "picture of frame " << picture.stamps.frame_id << ":" << damage.value_or("");
        ++whole_pictures;
    };
    const bool accounted = kt::poll_until(
        [&] { return streamed.load() && decoded.load() + worker.shared.frames_evicted->load() >= kFrames; },
        kt::hang_deadline(),
        [&] {
            if (auto picture = run.frames.receiver.recv_timeout(50ms)) look_at(*picture);
        });
    ASSERT_TRUE(accounted) << decoded.load() << " of " << kFrames << " decoded";
    while (auto picture = run.frames.receiver.try_recv()) look_at(*picture);
    host.join();
    EXPECT_GT(whole_pictures, 0u);
    if (first_lost.load() == kNoLoss) {
        EXPECT_EQ(worker.ends.ctrl_rx.try_recv().error(), RecvError::Empty) << "a keyframe was asked for, nothing lost";
    } else {
        auto request = worker.ends.ctrl_rx.recv_timeout(kt::kHangGuard);
        ASSERT_TRUE(request) << "frame " << first_lost.load() << " was lost and no keyframe asked for";
        EXPECT_TRUE(std::holds_alternative<engine::KeyframeRequest>(*request));
    }
}

TEST(Pump, OpusPacketsDecodeConcealOrFailPerPacket) {
    testing::LogCapture cap;
    int rc = 0;
    OpusEncoder* raw = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &rc);
    ASSERT_EQ(rc, OPUS_OK);
    std::vector<float> tone(960 * 2);
    for (std::size_t i = 0; i < 960; ++i) tone[2 * i] = tone[2 * i + 1] = 0.3f * std::sin(i * 2 * 3.14159f / 48);
    std::vector<std::uint8_t> packet(4000);
    const int len = opus_encode_float(raw, tone.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    opus_encoder_destroy(raw);
    ASSERT_GT(len, 0);
    packet.resize(static_cast<std::size_t>(len));

    ScriptedEngine engine;
    PumpRun run(params_for_test(), engine.connector());
    ASSERT_TRUE(std::holds_alternative<Connected>(run.next_event()));
    auto& host = engine.host();
    // A good packet, a lost one (empty: concealed), and a corrupt one.
    ASSERT_TRUE(host.ends.audio_tx.try_send(engine::AudioPacket{packet, 0, 1}));
    ASSERT_TRUE(host.ends.audio_tx.try_send(engine::AudioPacket{{}, 0, 2}));
    ASSERT_TRUE(host.ends.audio_tx.try_send(engine::AudioPacket{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 3}));
    ASSERT_TRUE(host.ends.audio_tx.try_send(engine::AudioPacket{packet, 0, 4}));
    // Packets are decoded in order: once the corrupt one has logged, the
    // good and the lost one before it have been decoded without a line.
    ASSERT_TRUE(kt::wait_until([&] { return !cap.matching("opus decode").empty(); }));
    const auto failures = cap.matching("opus decode");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("error=opus_decode_float: "), std::string::npos) << failures[0];
}

// The real engine behind session::start: an address nothing can be reached
// at fails the connect, and that is all the UI hears.
TEST(SessionStart, FailedConnectReachesTheUi) {
    SessionParams p = params_for_test();
    p.host = HostAddress::ipv4_any(9777);
    auto handles = session::start(std::move(p));
    auto event = handles.events.recv_timeout(kt::kHangGuard);
    ASSERT_TRUE(event);
    const auto& failed = std::get<Failed>(*event);
    EXPECT_TRUE(failed.msg.starts_with("Connect failed: ")) << failed.msg;
    EXPECT_FALSE(failed.trust_rejected);
    EXPECT_EQ(handles.events.recv_timeout(kt::kHangGuard).error(), RecvError::Closed);
    EXPECT_EQ(handles.frames.recv_timeout(kt::kHangGuard).error(), RecvError::Closed);
    EXPECT_FALSE(handles.stop->load());
}

}  // namespace
}  // namespace kestrolan::desktop::session
