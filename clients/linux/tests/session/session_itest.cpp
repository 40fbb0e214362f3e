// Whole sessions against the test host over loopback: the real engine,
// HEVC from libx265 decoded in software, the host's Opus tone played into
// PipeWire's null sink (started by tools/test/with).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/background_threads.h"
#include "quic/identity.h"
#include "session/pump.h"
#include "testing/address_text.h"
#include "testing/child_process.h"
#include "testing/hevc_encoder.h"
#include "testing/log_capture.h"
#include "testing/silent_port.h"
#include "testing/test_host.h"
#include "testing/tone.h"
#include "testing/wait_until.h"
#include "testing/wav.h"

namespace kestrolan::desktop::session {
namespace {

using namespace std::chrono_literals;
namespace kt = kestrolan::testing;

quic::ClientIdentity client_identity() {
    static const quic::ClientIdentity identity = quic::generate_identity().value();
    return identity;
}

SessionParams params_for(std::uint16_t port, std::optional<quic::Fingerprint> pin) {
    SessionParams p;
    p.host = kt::loopback_host(port);
    p.identity = client_identity();
    p.mode = {320, 240, 60};
    p.pin = pin;
    return p;
}

// The host streams real HEVC: 2 s of the test pattern, a keyframe every
// half second, looping.
std::vector<kt::Bytes> hevc_units() {
    auto enc = kt::HevcEncoder::open({.width = 320, .height = 240, .keyint = 30});
    EXPECT_TRUE(enc) << enc.error();
    auto units = enc->take(120);
    EXPECT_TRUE(units) << units.error();
    return units ? *units : std::vector<kt::Bytes>{};
}

std::unique_ptr<kt::TestHost> start_host(kt::TestHostOptions options) {
    auto host = kt::TestHost::start(std::move(options));
    EXPECT_TRUE(host) << host.error();
    return host ? std::move(*host) : nullptr;
}

std::optional<SessionEvent> next_non_stats(session::Handles& h, std::vector<Stats>* stats) {
    const auto deadline = kt::hang_deadline();
    for (;;) {
        auto e = h.events.recv_until(deadline);
        if (!e) return std::nullopt;
        if (auto* s = std::get_if<Stats>(&*e)) {
            if (stats != nullptr) stats->push_back(*s);
            continue;
        }
        return std::move(*e);
    }
}

// Where the picture does not show the test pattern's colours (away from
// the quadrant edges and the moving block), what it shows instead.
std::optional<std::string> pattern_damage(const SoftwareFrame& picture) {
    bool matches = true;
    std::string seen;
    for (auto [x, y] : {std::pair{80, 180}, std::pair{240, 60}, std::pair{240, 180}, std::pair{80, 100}}) {
        const auto want = kt::pattern_rgb_at(x, y, 320, 240);
        const std::uint8_t* px = picture.rgba.data() + static_cast<std::size_t>(y) * picture.stride + 4u * x;
        for (int c = 0; c < 3; ++c) matches = matches && std::abs(px[c] - want[c]) <= 8;
        seen += std::format(" ({},{})={},{},{}", x, y, px[0], px[1], px[2]);
    }
    if (matches) return std::nullopt;
    return seen;
}

// A damaged picture must come with a frame the engine counted as lost; the
// media loop stores its count at the start of its next turn, so the count
// may trail the picture by a moment.
bool loss_was_counted(const engine::NativeClient& client) {
    return kt::wait_until([&] { return client.frames_evicted() > 0; });
}

std::filesystem::path scratch(const char* name) {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path dir = std::filesystem::path(base != nullptr ? base : "/tmp") / "session-itest";
    std::filesystem::create_directories(dir);
    return dir / name;
}

TEST(SessionWithTestHost, StreamsPicturesSoundAndStatsUntilTheHostCloses) {
    kt::LogCapture cap("debug");
    kt::TestHostOptions options;
    options.frames = hevc_units();
    ASSERT_EQ(options.frames.size(), 120u);
    options.fps = 60;
    // The host's clock runs 20 s away from ours: a latency figure that kept
    // it would be 10 s or more, which no sample may be, so only the
    // engine's estimate taking it out leaves samples at all.
    options.clock_offset_ns = 20'000'000'000;
    auto host = start_host(options);
    ASSERT_TRUE(host);

    const auto wav = scratch("sink.wav");
    std::filesystem::remove(wav);  // read while it grows, below
    auto recorder = kt::ChildProcess::start({"pw-record", "--target", "test-sink", "-P", "stream.capture.sink=true",
                                             "--format", "f32", "--rate", "48000", "--channels", "2", wav.string()});
    ASSERT_TRUE(recorder) << recorder.error();

    auto handles = session::start(params_for(host->port(), host->fingerprint()));
    auto first = next_non_stats(handles, nullptr);
    ASSERT_TRUE(first);
    const auto* connected = std::get_if<Connected>(&*first);
    ASSERT_TRUE(connected) << "event index " << first->index();
    EXPECT_EQ(connected->host_fingerprint, host->fingerprint());
    EXPECT_EQ(connected->mode, (Mode{320, 240, 60}));

    // Pictures: the pattern's colours where the host drew them. The set-up
    // no longer loses frames, so a damaged picture means a frame was lost on
    // the way: on a loaded machine the media loop or the pump can fall
    // behind, or the socket can overflow and lose a frame whole. The damage
    // lasts until the host's answer to the keyframe request (or its next
    // keyframe, every 30 frames). Every such loss is counted by the engine;
    // damage without one is a fault.
    const auto& client = *connected->client;
    int pictures = 0;
    std::vector<Stats> stats;
    std::optional<SessionEvent> unexpected;
    // Two seconds of sound in the sink so far (windows of 0.1 s), read from
    // the recording as it grows. Reading all of it is not free: the
    // recording is looked at ten times a second at most.
    auto next_listen = std::chrono::steady_clock::now();
    const auto two_seconds_sounded = [&] {
        if (std::chrono::steady_clock::now() < next_listen) return false;
        next_listen = std::chrono::steady_clock::now() + 100ms;
        const auto so_far = kt::read_wav_f32(wav);
        if (!so_far) return false;
        const auto powers = kt::power_by_window(kt::first_channel(so_far->samples), 4800);
        return std::ranges::count_if(powers, [](double p) { return p >= 0.001; }) >= 20;
    };
    // Until the session has shown pictures, reported two statistics windows,
    // one of them with pictures, and played two seconds of sound; pictures
    // are looked at as they come.
    const bool streamed = kt::poll_until(
        [&] {
            if (::testing::Test::HasFatalFailure()) return true;
            while (auto e = handles.events.try_recv()) {
                if (auto* s = std::get_if<Stats>(&*e)) {
                    stats.push_back(*s);
                } else {
                    unexpected = std::move(*e);
                    return true;
                }
            }
            return pictures > 0 && stats.size() >= 2 &&
                   std::ranges::any_of(stats, [](const Stats& s) { return s.fps > 0; }) && two_seconds_sounded();
        },
        kt::hang_deadline(),
        [&] {
            auto picture = handles.frames.recv_timeout(50ms);
            if (!picture) return;
            const auto& sw = std::get<SoftwareFrame>(picture->picture);
            ASSERT_EQ(sw.width, 320u);
            ASSERT_EQ(sw.height, 240u);
            ++pictures;
            if (const auto damage = pattern_damage(sw)) {
                ASSERT_TRUE(loss_was_counted(client))
                    << "damaged picture " << pictures << " with no frame lost:" << *damage;
            }
        });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(unexpected) << "event index " << unexpected->index() << " while streaming";
    ASSERT_TRUE(streamed) << pictures << " pictures, " << stats.size() << " statistics windows";

    host->close_connection();
    auto ended = next_non_stats(handles, &stats);
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::get<Ended>(*ended), Ended{"Host ended the session"});
    EXPECT_EQ(handles.events.recv_timeout(kt::kHangGuard).error(), RecvError::Closed);
    EXPECT_TRUE(handles.stop->load());
    recorder->stop(SIGINT);

    // Each window's figures against the pictures the pump logged for it
    // just before reporting it.
    const auto windows = cap.matching("stream window");
    ASSERT_EQ(windows.size(), stats.size());
    std::uint64_t counted = 0;
    for (std::size_t i = 0; i < stats.size(); ++i) {
        const auto& s = stats[i];
        SCOPED_TRACE(windows[i]);
        const auto at = windows[i].find("fps=");
        ASSERT_NE(at, std::string::npos);
        const std::uint64_t in_window = std::stoull(windows[i].substr(at + 4));
        counted += in_window;
        // A window lasts at least a second.
        EXPECT_LE(s.fps, static_cast<float>(in_window));
        EXPECT_EQ(s.fps > 0, in_window > 0);
        if (s.fps == 0) continue;
        EXPECT_GT(s.mbps, 0.0f);
        EXPECT_GT(s.decode_ms, 0.0f);
        EXPECT_GT(s.latency_ms, 0.0f);
        EXPECT_LT(s.latency_ms, 10'000.0f);
    }
    // No picture is counted twice.
    EXPECT_LE(counted, host->record().frames_sent);

    EXPECT_EQ(cap.count("first frame decoded width=320 height=240 path=software"), 1u);
    EXPECT_EQ(cap.count("reason=Host ended the session"), 1u);
    EXPECT_EQ(cap.count("audio disabled"), 0u);
    EXPECT_EQ(cap.count("opus decode"), 0u);

    // The host's 440 Hz tone came out of the sink.
    auto recorded = kt::read_wav_f32(wav);
    ASSERT_TRUE(recorded) << recorded.error();
    const auto mono = kt::first_channel(recorded->samples);
    std::size_t sounding = 0;
    std::size_t on_pitch = 0;
    for (const auto& w : kt::dominant_by_window(mono, 4800)) {
        if (w.total_power < 0.001) continue;
        ++sounding;
        if (std::abs(w.frequency_hz - 440) <= 15) ++on_pitch;
    }
    EXPECT_GE(sounding, 20u) << "less than two seconds of sound reached the sink";
    EXPECT_GE(on_pitch * 10, sounding * 9) << on_pitch << " of " << sounding << " windows at 440 Hz";
}

// A set-up as slow as 36 frames (a VAAPI driver taking its time) is over
// before the host streams, through the real engine: the host streams one
// keyframe and then only pictures built on it, so a lost frame damages all
// after it, and such damage must come with a counted loss.
TEST(SessionWithTestHost, SlowDecoderSetUpIsOverBeforeConnecting) {
    constexpr std::size_t kFrames = 90;
    auto encoder = kt::HevcEncoder::open({.width = 320, .height = 240, .keyint = 600});
    ASSERT_TRUE(encoder) << encoder.error();
    auto units = encoder->take(kFrames);
    ASSERT_TRUE(units) << units.error();
    kt::TestHostOptions options;
    options.frames = std::move(*units);
    options.frame_count = kFrames;
    options.audio = false;
    auto host = start_host(options);
    ASSERT_TRUE(host);

    auto events = make_unbounded<SessionEvent>();
    auto frames = make_bounded<DecodedFrame>(kDecodedFrameQueueCapacity);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The promise is the order: the decoder is open before the host is asked
    // to stream, so no frame waits on it. Whether the first frames then fit
    // in the engine's queue until the first decode is the machine's speed;
    // a frame lost to a busy machine is counted and asks for a keyframe.
    std::atomic<bool> decoder_open = false;
    std::atomic<bool> connected_with_decoder_open = false;
    std::atomic<std::size_t> decoded = 0;
    std::jthread session_thread([&, params = params_for(host->port(), host->fingerprint()),
                                 ev = std::move(events.sender), fr = std::move(frames.sender)]() mutable {
        session::pump(
            std::move(params), std::move(ev), std::move(fr), stop,
            [&](engine::ConnectParams p) {
                connected_with_decoder_open = decoder_open.load();
                return engine::NativeClient::connect(std::move(p));
            },
            [&](auto) { ++decoded; },
            [&] {
                std::this_thread::sleep_for(600ms);
                auto decoder = Decoder::open(DecoderChoice::Software);
                decoder_open = true;
                return decoder;
            });
    });
    auto first = events.receiver.recv_timeout(kt::kHangGuard);
    ASSERT_TRUE(first);
    const auto* connected = std::get_if<Connected>(&*first);
    ASSERT_TRUE(connected) << "event index " << first->index();

    // Pictures are looked at as they come, until every frame is either
    // decoded or counted lost; the last few may still wait in the queue.
    const auto& client = *connected->client;
    int pictures = 0;
    const auto look_at = [&](const DecodedFrame& picture) {
        ++pictures;
        if (const auto damage = pattern_damage(std::get<SoftwareFrame>(picture.picture))) {
            EXPECT_TRUE(loss_was_counted(client))
                << "damaged picture " << pictures << " with no frame lost:" << *damage;
        }
    };
    const bool accounted =
        kt::poll_until([&] { return decoded.load() + client.frames_evicted() >= kFrames; }, kt::hang_deadline(),
                       [&] {
                           if (auto picture = frames.receiver.recv_timeout(50ms)) look_at(*picture);
                       });
    ASSERT_TRUE(accounted) << decoded.load() << " of " << kFrames << " decoded";
    while (auto picture = frames.receiver.try_recv()) look_at(*picture);
    EXPECT_GT(pictures, 0);
    EXPECT_TRUE(connected_with_decoder_open.load()) << "the connection was asked for before the decoder was open";
    const bool lost_any = client.frames_evicted() > 0;

    stop->store(true);
    first = std::unexpected(RecvError::Closed);  // the UI's share of the engine
    session_thread.join();
    ASSERT_TRUE(host->wait_for([](const kt::HostRecord& r) { return r.close_text.has_value(); }));
    if (!lost_any) {
        EXPECT_EQ(host->record().keyframe_requests, 0u);
    }
}

// The test host as a program, as the demo and the windowed end-to-end test
// run it: --pattern grants the pattern's mode and streams it, and
// --print-inputs prints each input event as a JSON line when it arrives.
TEST(TestHostProgram, StreamsThePatternAndPrintsEachInput) {
    const auto out = scratch("testhost.out");
    auto program =
        kt::ChildProcess::start({KESTROLAN_TESTHOST, "--pattern", "--print-inputs", "--no-audio"}, out.string());
    ASSERT_TRUE(program) << program.error();
    auto printed = [&] {
        std::ifstream file(out);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    ASSERT_TRUE(kt::wait_until([&] { return printed().find("fingerprint=") != std::string::npos; })) << printed();
    const std::string banner = printed();
    const auto port_at = banner.find("listening=127.0.0.1:") + std::string_view("listening=127.0.0.1:").size();
    const auto port = static_cast<std::uint16_t>(std::stoul(banner.substr(port_at)));
    const auto fingerprint = kt::fingerprint_from_hex(banner.substr(banner.find("fingerprint=") + 12, 64));
    ASSERT_TRUE(fingerprint);

    auto handles = session::start(params_for(port, fingerprint));
    auto first = next_non_stats(handles, nullptr);
    ASSERT_TRUE(first);
    const auto* connected = std::get_if<Connected>(&*first);
    ASSERT_TRUE(connected) << "event index " << first->index();
    EXPECT_EQ(connected->mode, (Mode{640, 360, 60}));  // not the 320 × 240 asked for
    auto picture = handles.frames.recv_timeout(kt::kHangGuard);
    ASSERT_TRUE(picture);
    EXPECT_EQ(std::visit([](const auto& f) { return std::pair{f.width, f.height}; }, picture->picture),
              (std::pair{640u, 360u}));

    const std::vector<engine::InputEvent> inputs = {
        {.kind = engine::InputKind::PointerAbs, .code = 0, .x = 320, .y = -1, .extra = (640u << 16) | 360u},
        {.kind = engine::InputKind::KeyDown, .code = 0x41},
    };
    for (const auto& e : inputs) ASSERT_TRUE(connected->client->input_tx().send(e));
    std::vector<nlohmann::json> lines;
    ASSERT_TRUE(kt::wait_until([&] {
        lines.clear();
        std::istringstream text(printed());
        for (std::string line; std::getline(text, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == "input") lines.push_back(j);
        }
        return lines.size() >= inputs.size();
    })) << printed();
    EXPECT_EQ(
        lines[0],
        (nlohmann::json{
            {"event", "input"}, {"kind", 3}, {"code", 0}, {"x", 320}, {"y", -1}, {"extra", (640u << 16) | 360u}}));
    EXPECT_EQ(lines[1],
              (nlohmann::json{{"event", "input"}, {"kind", 0}, {"code", 0x41}, {"x", 0}, {"y", 0}, {"extra", 0}}));

    handles.stop->store(true);
    ASSERT_TRUE(next_non_stats(handles, nullptr));
    EXPECT_EQ(WEXITSTATUS(program->stop(SIGTERM)), 0);
}

TEST(SessionWithTestHost, LossesAskForKeyframesAtMostEvery100ms) {
    kt::LogCapture cap("debug");
    kt::TestHostOptions options;
    options.frames = hevc_units();
    options.audio = false;
    // Losses beyond what the recovery shards can repair: frames get evicted.
    options.loss = 0.25;
    options.loss_within_budget = false;
    auto host = start_host(options);
    ASSERT_TRUE(host);

    // Every request the pump makes falls between its start and the Ended
    // event it sends last.
    const auto started = std::chrono::steady_clock::now();
    auto handles = session::start(params_for(host->port(), host->fingerprint()));
    auto first = next_non_stats(handles, nullptr);
    ASSERT_TRUE(first && std::holds_alternative<Connected>(*first));
    ASSERT_TRUE(kt::wait_until([&] { return cap.count("requested keyframe (loss recovery)") >= 2; }));
    ASSERT_TRUE(host->wait_for([](const kt::HostRecord& r) { return r.keyframe_requests >= 1; }));
    handles.stop->store(true);

    first.reset();  // the UI's share of the engine
    auto ended = next_non_stats(handles, nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::get<Ended>(*ended), Ended{std::nullopt});
    EXPECT_EQ(handles.events.recv_timeout(kt::kHangGuard).error(), RecvError::Closed);

    ASSERT_TRUE(host->wait_for([](const kt::HostRecord& r) { return r.close_text.has_value(); }));
    const auto record = host->record();
    const auto requests = cap.count("requested keyframe (loss recovery)");
    // One per 100 ms at most (the first may come at once). The gaps between
    // them are KeyframeRule's, checked with the times given in pump_test.
    EXPECT_LE(requests, static_cast<std::size_t>(elapsed / KeyframeRule::kMinGap) + 1);
    EXPECT_LE(record.keyframe_requests, requests);
    EXPECT_EQ(cap.count("reason=user"), 1u);
}

// The program ends every session before it exits: the UI hears of the end
// before the thread has closed its engine and sound stream, so the end must
// wait for the thread itself, not for the last event.
TEST(SessionWithTestHost, TheProgramsEndStopsARunningSessionAndWaitsForItsThread) {
    kt::TestHostOptions options;
    options.frames = hevc_units();
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto handles = session::start(params_for(host->port(), host->fingerprint()));
    {
        auto first = next_non_stats(handles, nullptr);
        ASSERT_TRUE(first && std::holds_alternative<Connected>(*first));
    }

    ASSERT_TRUE(kestrolan::stop_background_threads(kt::hang_deadline()));
    EXPECT_TRUE(handles.stop->load());
    // Nothing left to wait for: the last event is queued, the thread gone.
    std::optional<SessionEvent> last;
    for (auto e = handles.events.try_recv(); e; e = handles.events.try_recv()) last = std::move(*e);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<Ended>(*last), Ended{std::nullopt});
    EXPECT_EQ(handles.events.try_recv().error(), RecvError::Closed);
    EXPECT_TRUE(host->wait_for([](const kt::HostRecord& r) { return r.close_text.has_value(); }));
    // With none running it returns at once, whatever the deadline.
    EXPECT_TRUE(kestrolan::stop_background_threads(std::chrono::steady_clock::now()));
}

TEST(SessionWithTestHost, ForcedVaapiEndsTheSessionAfterConnected) {
    kt::TestHostOptions options;
    options.stream_video = false;
    options.audio = false;
    auto host = start_host(options);
    ASSERT_TRUE(host);
    ::setenv("KESTROLAN_DECODER", "vaapi", 1);
    auto handles = session::start(params_for(host->port(), host->fingerprint()));
    auto first = next_non_stats(handles, nullptr);
    auto second = next_non_stats(handles, nullptr);
    ::unsetenv("KESTROLAN_DECODER");
    ASSERT_TRUE(first && std::holds_alternative<Connected>(*first));
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<Ended>(*second), Ended{"video decoder: KESTROLAN_DECODER=vaapi but VAAPI failed"});
    EXPECT_EQ(handles.events.recv_timeout(kt::kHangGuard).error(), RecvError::Closed);
}

TEST(SessionWithTestHost, ConnectFailuresReachTheUiAsFailed) {
    kt::TestHostOptions options;
    options.stream_video = false;
    options.audio = false;
    auto host = start_host(options);
    ASSERT_TRUE(host);

    quic::Fingerprint wrong = host->fingerprint();
    wrong[0] ^= 0xFF;
    kt::SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    struct Case {
        const char* name;
        SessionParams params;
        Failed want;
    };
    const Case cases[] = {
        {"wrong pin",
         params_for(host->port(), wrong),
         {"Host identity rejected — wrong fingerprint, or the host requires pairing", true}},
        // The QUIC handshake's idle time-out (8 s) ends the attempt before
        // the pump's 15 s wait; either way the user reads a time-out.
        {"silent host", params_for(silent.port(), std::nullopt), {"Connection timed out", false}},
    };
    // All at once: the silent host takes the handshake's 8 s.
    std::vector<session::Handles> running;
    for (const auto& c : cases) running.push_back(session::start(c.params));
    for (std::size_t i = 0; i < running.size(); ++i) {
        auto e = running[i].events.recv_timeout(kt::kHangGuard);
        ASSERT_TRUE(e) << cases[i].name;
        const auto& failed = std::get<Failed>(*e);
        EXPECT_EQ(failed.msg, cases[i].want.msg) << cases[i].name;
        EXPECT_EQ(failed.trust_rejected, cases[i].want.trust_rejected) << cases[i].name;
        EXPECT_EQ(running[i].events.recv_timeout(kt::kHangGuard).error(), RecvError::Closed) << cases[i].name;
    }
}

}  // namespace
}  // namespace kestrolan::desktop::session
