// The engine against the test host over loopback: the real worker, QUIC
// connection, media socket and receiving session.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/background_threads.h"
#include "engine/native_client.h"
#include "testing/address_text.h"
#include "testing/host_wire.h"
#include "testing/log_capture.h"
#include "testing/test_host.h"
#include "testing/thread_state.h"
#include "testing/wait_until.h"

namespace kestrolan::engine {
namespace {

namespace kt = kestrolan::testing;
using namespace std::chrono_literals;
using kt::kHangGuard;
using testing::Bytes;
using testing::ClockReplies;
using testing::HostRecord;
using testing::TestHost;
using testing::TestHostOptions;

std::unique_ptr<TestHost> start_host(TestHostOptions options) {
    auto host = TestHost::start(std::move(options));
    if (!host) ADD_FAILURE() << host.error();
    return host ? std::move(*host) : nullptr;
}

ConnectParams params_for(const TestHost& host) {
    ConnectParams p;
    p.host = testing::loopback_host(host.port());
    p.mode = {1920, 1080, 60};
    p.timeout = kHangGuard;  // the host answers; the time-out only ends a hung run
    return p;
}

TestHostOptions quiet_host() {
    TestHostOptions o;
    o.stream_video = false;
    o.audio = false;
    return o;
}

TEST(EngineLoopbackTest, HandshakeAdoptsWhatTheHostGranted) {
    kestrolan::testing::LogCapture cap("info");
    auto options = quiet_host();
    options.granted_mode = Mode{1280, 720, 30};
    options.compositor = CompositorPref::Gamescope;
    options.gamepad = GamepadPref::DualSense;
    options.u32_at_55 = 77;
    options.color.bytes = {9, 8, 7, 6};
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = NativeClient::connect(params_for(*host));
    ASSERT_TRUE(client) << client.error().debug_string();
    EXPECT_EQ((*client)->mode(), (Mode{1280, 720, 30}));
    EXPECT_EQ((*client)->host_fingerprint(), host->fingerprint());
    EXPECT_EQ((*client)->host_compositor(), CompositorPref::Gamescope);
    EXPECT_EQ((*client)->host_gamepad(), GamepadPref::DualSense);
    EXPECT_EQ((*client)->color().bytes, (std::array<std::uint8_t, 4>{9, 8, 7, 6}));
    EXPECT_EQ(cap.count("host resolved compositor compositor=gamescope"), 1u);
    EXPECT_EQ(cap.count("host resolved gamepad backend gamepad=dualsense"), 1u);

    const auto record = host->record();
    ASSERT_TRUE(record.hello);
    EXPECT_EQ(record.hello->wire_size, 26u);
    EXPECT_EQ(record.hello->version, 2u);
    EXPECT_EQ(record.hello->mode, (Mode{1920, 1080, 60}));
    EXPECT_TRUE(record.client_media_port);

    // Destroying the object closes with code 0 and "client closed".
    client->reset();
    EXPECT_TRUE(host->wait_for([](const HostRecord& r) { return r.close_text.has_value(); }));
    EXPECT_EQ(host->record().close_text.value_or(""), "closed by peer: 0 (client closed)");
}

TEST(EngineLoopbackTest, ShortestWelcomeGivesDefaults) {
    kestrolan::testing::LogCapture cap("info");
    auto options = quiet_host();
    options.welcome_size = 53;
    options.compositor = CompositorPref::Kwin;  // cut off with the rest
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = NativeClient::connect(params_for(*host));
    ASSERT_TRUE(client) << client.error().debug_string();
    EXPECT_EQ((*client)->host_compositor(), CompositorPref::Auto);
    EXPECT_EQ((*client)->host_gamepad(), GamepadPref::Auto);
    EXPECT_EQ((*client)->color(), quic::ColorInfo{});
    EXPECT_EQ(cap.count("host resolved"), 0u);
}

struct FailureCase {
    std::string name;
    std::string host;  // read as the session runner reads it; empty: 127.0.0.1
    enum { HostPort, DeadPort } port;
    enum { NoPin, HostPin, OtherPin } pin;
    std::function<void(TestHostOptions&)> adjust;
    std::string expected;  // debug form, or a prefix of it ending in '*'

    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class EngineFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EngineFailureTest, ConnectFails) {
    const auto& c = GetParam();
    auto options = quiet_host();
    if (c.adjust) c.adjust(options);
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto params = params_for(*host);
    if (c.port == FailureCase::DeadPort) {
        auto dead = start_host(quiet_host());
        params.host.port = dead->port();
        dead->stop();  // nothing answers there any more
    }
    if (c.pin == FailureCase::HostPin) params.pin = host->fingerprint();
    if (c.pin == FailureCase::OtherPin) params.pin = quic::Fingerprint{1, 2, 3};
    // Threads another test may still be ending.
    const auto workers_before = kt::threads_named("kestrolan-clien");
    const auto punches_before = kt::threads_named("kestrolan-data-");
    // A text the engine's rule refuses never reaches the engine: reading it
    // is the connect's first step and its failure the connect's answer.
    auto client = [&]() -> std::expected<std::shared_ptr<NativeClient>, KestrolanError> {
        if (!c.host.empty()) {
            const auto address = parse_host(c.host, params.host.port, AddressRule::Engine);
            if (!address) return std::unexpected(address.error());
            params.host = *address;
        }
        return NativeClient::connect(params);
    }();
    // Read at once: a worker or punch thread still tearing down after its
    // answer would show here, and a program that ended now would run the
    // libraries' exit-time destructors under it.
    const auto workers = kt::threads_named("kestrolan-clien");
    const auto punches = kt::threads_named("kestrolan-data-");
    ASSERT_FALSE(client);
    EXPECT_TRUE(std::ranges::includes(workers_before, workers)) << "a worker outlived its failed connect";
    EXPECT_TRUE(std::ranges::includes(punches_before, punches)) << "a punch thread outlived its failed connect";
    const auto text = client.error().debug_string();
    if (c.expected.ends_with('*'))
        EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << text;
    else
        EXPECT_EQ(text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EngineFailureTest,
    ::testing::Values(
        FailureCase{
            "host_name", "localhost", FailureCase::HostPort, FailureCase::NoPin, {}, R"(InvalidArg("host:port"))"},
        FailureCase{"bare_ipv6", "::1", FailureCase::HostPort, FailureCase::NoPin, {}, R"(InvalidArg("host:port"))"},
        FailureCase{"host_with_port",
                    "127.0.0.1:1",
                    FailureCase::HostPort,
                    FailureCase::NoPin,
                    {},
                    R"(InvalidArg("host:port"))"},
        FailureCase{
            "scoped_ipv6", "[fe80::1%2]", FailureCase::HostPort, FailureCase::NoPin, {}, R"(InvalidArg("connect"))"},
        FailureCase{"pin_mismatch", "", FailureCase::HostPort, FailureCase::OtherPin, {}, "Crypto"},
        // Nothing answers, so no certificate was seen: not a trust failure,
        // and the handshake's idle time-out reads as the time-out it is.
        FailureCase{"unreachable_with_pin", "", FailureCase::DeadPort, FailureCase::OtherPin, {}, "Timeout"},
        FailureCase{"welcome_52_bytes", "", FailureCase::HostPort, FailureCase::HostPin,
                    [](TestHostOptions& o) { o.welcome_size = 52; }, R"(InvalidArg("bad Welcome"))"},
        FailureCase{"odd_shard_payload", "", FailureCase::HostPort, FailureCase::NoPin,
                    [](TestHostOptions& o) { o.shard_payload = 1201; },
                    R"(InvalidArg("shard_payload must be even and > 0"))"},
        // 200 data and 56 recovery shards are more than GF(2^8) can number:
        // the media socket and the punch thread exist when this fails.
        FailureCase{"blocks_beyond_gf8", "", FailureCase::HostPort, FailureCase::NoPin,
                    [](TestHostOptions& o) {
                        o.max_data_per_block = 200;
                        o.recovery_pct = 28;
                    },
                    R"(InvalidArg("max_data_per_block + recovery exceeds the FEC scheme's shard ceiling"))"}),
    [](const auto& info) { return info.param.name; });

struct ClockCase {
    std::string name;
    ClockReplies replies;
    std::uint32_t expected_rounds;  // 0: no estimate
    std::uint32_t expected_requests;
};

class EngineClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(EngineClockTest, RoundsAndOffset) {
    kestrolan::testing::LogCapture cap("info");
    const auto& c = GetParam();
    auto options = quiet_host();
    options.clock = c.replies;
    options.clock_answers = 3;
    options.clock_offset_ns = 5'000'000'000;  // the host's clock runs 5 s ahead
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = NativeClient::connect(params_for(*host));
    ASSERT_TRUE(client) << client.error().debug_string();
    // A request the host never answers may still be on its way to it.
    ASSERT_TRUE(host->wait_for([&](const HostRecord& r) { return r.clock_requests >= c.expected_requests; }));
    EXPECT_EQ(host->record().clock_requests, c.expected_requests);
    if (c.expected_rounds == 0) {
        EXPECT_EQ((*client)->clock_offset_ns(), 0);
        EXPECT_EQ(cap.count("clock skew estimated"), 0u);
    } else {
        EXPECT_NEAR(static_cast<double>((*client)->clock_offset_ns()), 5e9, 50e6);
        EXPECT_EQ(cap.count(std::format("rounds={}", c.expected_rounds)), 1u);
        EXPECT_EQ(cap.count("clock skew estimated (host-client) offset_ns="), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineClockTest,
                         ::testing::Values(ClockCase{"all_eight", ClockReplies::All, 8, 8},
                                           ClockCase{"three_then_junk", ClockReplies::ThenJunk, 3, 4},
                                           ClockCase{"none_within_two_seconds", ClockReplies::None, 0, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(EngineLoopbackTest, HostDatagramsReachTheirQueues) {
    auto options = quiet_host();
    options.datagrams_after_start = {
        {0xC9, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0},  // 12-byte audio
        testing::audio_datagram(7, 99, Bytes{}),
        testing::audio_datagram(8, 100, Bytes{1, 2, 3}),
        {0xCA, 1, 0, 2, 0, 3},  // 6-byte rumble
        testing::rumble_datagram({.pad = 1, .low = 0x100, .high = 0x200}),
        {0xCD, 1, 0, 1, 2},  // 5-byte LED
        testing::hid_datagram(LedOutput{.pad = 0, .r = 1, .g = 2, .b = 3}),
        testing::hid_datagram(PlayerLedsOutput{.pad = 1, .mask = 5}),
        testing::hid_datagram(TriggerEffectOutput{.pad = 0, .side = 1, .data = {}}),
        {0xCD, 9, 0, 0},
        testing::hdr_datagram(HdrMeta{}),
        {0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {0xCC, 1, 0, 0, 1, 0, 0, 0, 0},
    };
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = *NativeClient::connect(params_for(*host));
    EXPECT_EQ(client->next_audio(kHangGuard).value(), (AudioPacket{.data = {}, .timestamp = 99, .seq = 7}));
    EXPECT_EQ(client->next_audio(kHangGuard).value(), (AudioPacket{.data = {1, 2, 3}, .timestamp = 100, .seq = 8}));
    EXPECT_EQ(client->next_rumble(kHangGuard).value(), (Rumble{.pad = 1, .low = 0x100, .high = 0x200}));
    EXPECT_EQ(client->next_hidout(kHangGuard).value(), (HidOutput{LedOutput{.pad = 0, .r = 1, .g = 2, .b = 3}}));
    EXPECT_EQ(client->next_hidout(kHangGuard).value(), (HidOutput{PlayerLedsOutput{.pad = 1, .mask = 5}}));
    EXPECT_EQ(client->next_hidout(kHangGuard).value(),
              (HidOutput{TriggerEffectOutput{.pad = 0, .side = 1, .data = {}}}));
    // Queued later than everything above, so the junk has had its chance too.
    ASSERT_TRUE(host->send_datagram(testing::rumble_datagram({.pad = 9, .low = 0, .high = 0})));
    EXPECT_EQ(client->next_rumble(kHangGuard)->pad, 9);
    EXPECT_EQ(client->next_audio(0s).error(), KestrolanError::no_frame());
    EXPECT_EQ(client->next_hidout(0s).error(), KestrolanError::no_frame());
}

TEST(EngineLoopbackTest, RealOpusAudioArrives) {
    auto options = quiet_host();
    options.audio = true;
    options.audio_count = 20;
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = *NativeClient::connect(params_for(*host));
    for (std::uint32_t seq = 0; seq < 20; ++seq) {
        auto packet = client->next_audio(kHangGuard);
        ASSERT_TRUE(packet) << seq;
        EXPECT_EQ(packet->seq, seq);
        EXPECT_FALSE(packet->data.empty());
    }
}

TEST(EngineLoopbackTest, UplinksArriveAsTheHostReadsThem) {
    auto host = start_host(quiet_host());
    ASSERT_TRUE(host);
    auto client = *NativeClient::connect(params_for(*host));
    const InputEvent pointer{
        .kind = InputKind::PointerAbs, .code = 0, .x = 100, .y = -5, .extra = (1280u << 16) | 720u};
    const RichInput touch = TouchInput{.pad = 0, .finger = 1, .down = 1, .x = 65535, .y = 2};
    const RichInput motion = MotionInput{.pad = 0, .gyro = {-1, 2, -3}, .accel = {4, -5, 6}};
    ASSERT_TRUE(client->input_tx().send(pointer));
    ASSERT_TRUE(client->rich_tx().send(touch));
    ASSERT_TRUE(client->rich_tx().send(motion));
    ASSERT_TRUE(client->send_mic(41, 123456789, {9, 8, 7}));
    ASSERT_TRUE(client->ctrl_tx().send(KeyframeRequest{}));
    ASSERT_TRUE(host->wait_for([](const HostRecord& r) {
        return !r.inputs.empty() && r.rich.size() == 2 && !r.mic.empty() && r.keyframe_requests == 1;
    }));
    const auto record = host->record();
    EXPECT_EQ(record.inputs.front(), pointer);
    EXPECT_EQ(record.rich[0], touch);
    EXPECT_EQ(record.rich[1], motion);
    EXPECT_EQ(record.mic.front(), (MicPacket{.seq = 41, .capture_ns = 123456789, .data = {9, 8, 7}}));
    EXPECT_TRUE(record.other_datagrams.empty());
}

TEST(EngineLoopbackTest, FramesFlowAndLossIsReported) {
    auto options = quiet_host();
    options.stream_video = true;
    options.frame_count = 90;
    options.fps = 120;
    options.loss = 0.05;
    options.loss_within_budget = true;
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = *NativeClient::connect(params_for(*host));
    // The shards the host drops are all within the FEC's budget, so every
    // frame is rebuilt. The only frames this thread may miss are those the
    // full queue turned away while it waited for a processor on a busy
    // machine; a frame lost on the network side is a fault, and ends the
    // wait as soon as it shows. frames_evicted() is read first: it is stored
    // a turn after the frames it counts as turned away.
    std::vector<media::Frame> frames;
    const auto lost_on_the_way = [&] {
        const auto evicted = client->frames_evicted();
        return evicted - std::min(evicted, client->frames_turned_away());
    };
    ASSERT_TRUE(kt::wait_until([&] {
        while (auto frame = client->next_frame(0s)) frames.push_back(std::move(*frame));
        return frames.size() + client->frames_evicted() >= 90 || lost_on_the_way() > 0;
    })) << frames.size()
        << " frames arrived, last id " << (frames.empty() ? 0 : frames.back().frame_id) << ", "
        << client->frames_evicted() << " counted lost, host sent " << host->record().frames_sent;
    EXPECT_EQ(lost_on_the_way(), 0u) << "frames evicted by the reassembler or never seen";
    EXPECT_EQ(frames.size() + client->frames_turned_away(), 90u)
        << client->frames_turned_away() << " turned away by the full queue";
    const auto sent = host->record().frame_checksums;
    for (const auto& f : frames) {
        ASSERT_LE(f.frame_id, sent.size());
        EXPECT_EQ(testing::fnv1a64(f.data), sent[f.frame_id - 1]) << f.frame_id;
    }
    // Recovered shards make the loss visible to the host within a report or two.
    ASSERT_TRUE(host->wait_for([](const HostRecord& r) { return !r.loss_reports.empty(); }));
    EXPECT_GT(host->record().punches, 0u);
}

TEST(EngineLoopbackTest, ModeSwitchAcceptedOrRejected) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        kestrolan::testing::LogCapture cap("info");
        auto options = quiet_host();
        options.accept_mode_switch = accept;
        auto host = start_host(options);
        ASSERT_TRUE(host);
        auto client = *NativeClient::connect(params_for(*host));
        ASSERT_TRUE(client->ctrl_tx().send(SwitchModeRequest{.mode = {2560, 1440, 144}}));
        const auto needle = accept ? "host accepted mode switch" : "host rejected mode switch active=Mode";
        ASSERT_TRUE(kt::wait_until([&] { return cap.count(needle) > 0; }));
        EXPECT_EQ(cap.count(needle), 1u);
        EXPECT_EQ(client->mode(), (accept ? Mode{2560, 1440, 144} : Mode{1920, 1080, 60}));
    }
}

TEST(EngineLoopbackTest, ProbeBeforeAndAfterTheReply) {
    auto options = quiet_host();
    // Two datagrams a millisecond for 60 ms: the client's socket holds the
    // whole burst even at the kernel's default buffer cap, so none of it is
    // lost while the media loop waits for a processor.
    options.probe_rate_cap_kbps = 8'000;
    // The second probe gets no burst: otherwise one that starts before this
    // thread reads the fresh state is counted in it, as it should be.
    options.probes_to_answer = 1;
    // The client's counts freeze at the reply, which comes by the control
    // stream while the burst comes by the media socket: a media loop kept
    // off the processor for the whole burst takes it only after the reply,
    // and the probe counts none of it. The reply waits until the client has
    // taken the burst, so that the figures it freezes are the burst's own.
    options.hold_probe_replies = true;
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = *NativeClient::connect(params_for(*host));
    ASSERT_TRUE(client->request_probe(3'000'000, 60));
    const auto early = client->probe_result();
    EXPECT_FALSE(early.done);
    EXPECT_EQ(early.goodput_kbps, 0u);
    EXPECT_EQ(early.loss_pct, 0.0f);

    ASSERT_TRUE(host->wait_for([](const HostRecord& r) { return !r.probe_replies.empty(); }));
    const ProbeReply sent = host->record().probe_replies.front();
    ASSERT_GT(sent.wire_packets_sent, 0u);
    ASSERT_TRUE(kt::wait_until([&] { return client->probe_result().delivered_packets >= sent.wire_packets_sent; }))
        << client->probe_result().delivered_packets << " of the " << sent.wire_packets_sent
        << " datagrams sent were counted";
    const auto live = client->probe_result();
    EXPECT_FALSE(live.done);
    EXPECT_EQ(live.delivered_packets, sent.wire_packets_sent);
    EXPECT_EQ(live.delivered_bytes, sent.host_goodput_bytes);
    EXPECT_EQ(live.goodput_kbps, 0u) << "no duration before the reply";
    host->release_probe_replies();

    ProbeOutcome outcome;
    ASSERT_TRUE(kt::wait_until([&] { return (outcome = client->probe_result()).done; }));
    EXPECT_EQ(outcome.duration_ms, 60u);
    EXPECT_EQ(outcome.wire_packets_sent, sent.wire_packets_sent);
    EXPECT_EQ(outcome.host_goodput_bytes, sent.host_goodput_bytes);
    // Every datagram of the burst arrived, and nothing else did.
    EXPECT_EQ(outcome.delivered_packets, sent.wire_packets_sent);
    EXPECT_EQ(outcome.delivered_bytes, sent.host_goodput_bytes);
    EXPECT_EQ(outcome.loss_pct, 0.0f);
    EXPECT_EQ(outcome.goodput_kbps, sent.host_goodput_bytes * 8 / 60);
    EXPECT_EQ(host->record().probe_requests.front(), (ProbeRequest{.rate_kbps = 3'000'000, .duration_ms = 60}));

    ASSERT_TRUE(client->request_probe(1000, 100));
    const auto again = client->probe_result();
    EXPECT_FALSE(again.done);
    EXPECT_EQ(again.duration_ms, 0u);
    EXPECT_EQ(again.wire_packets_sent, 0u);
    EXPECT_EQ(again.host_goodput_bytes, 0u);
    EXPECT_EQ(again.goodput_kbps, 0u);
    // Nothing the first probe counted carries over, and its burst was taken
    // whole before its reply: none of it is left to count in this one.
    EXPECT_EQ(again.delivered_packets, 0u);
    ASSERT_TRUE(host->wait_for([](const HostRecord& r) { return r.probe_requests.size() == 2; }));
    EXPECT_EQ(host->record().probe_requests.back(), (ProbeRequest{.rate_kbps = 1000, .duration_ms = 100}));
}

TEST(EngineLoopbackTest, HostCloseDrainsQueuedFramesThenClosed) {
    // One frame more than the client's frame queue holds: the one it turns
    // away is counted, which shows that the queue is full before the close.
    constexpr std::uint32_t kQueued = 16;
    auto options = quiet_host();
    options.stream_video = true;
    options.frame_count = kQueued + 1;
    options.frame_bytes = 2'000;  // small: no socket buffer overflows, and nothing is lost on the way
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = *NativeClient::connect(params_for(*host));
    ASSERT_TRUE(kt::wait_until([&] { return client->frames_evicted() > 0; }));
    EXPECT_EQ(client->frames_evicted(), 1u);
    host->close_connection();
    std::uint32_t drained = 0;
    for (;;) {
        auto frame = client->next_frame(kHangGuard);
        if (!frame) {
            EXPECT_EQ(frame.error(), KestrolanError::closed());
            break;
        }
        EXPECT_EQ(frame->frame_id, ++drained);
    }
    EXPECT_EQ(drained, kQueued);
    // The audio queue's sender belongs to the datagram task, which ends on
    // its own schedule, not with the media loop: wait for it, and the queue
    // (the host sends no audio) must then say the worker is gone.
    EXPECT_EQ(client->next_audio(kHangGuard).error(), KestrolanError::closed());
}

TEST(EngineLoopbackTest, ConnectTimeoutWhileTheWorkerStillSetsUp) {
    auto options = quiet_host();
    options.clock = ClockReplies::None;  // the set-up waits 2 s for a clock reply
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto params = params_for(*host);
    params.timeout = 300ms;
    auto client = NativeClient::connect(params);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), KestrolanError::timeout());
    // The worker let go finishes its set-up, finds stop set and closes; the
    // program's end waits for it.
    ASSERT_TRUE(stop_background_threads(kt::hang_deadline()));
    EXPECT_TRUE(kt::threads_named("kestrolan-clien").empty());
    ASSERT_TRUE(host->wait_for([](const HostRecord& r) { return r.close_text.has_value(); }));
    EXPECT_EQ(*host->record().close_text, "closed by peer: 0 (client closed)");
}

TEST(EngineLoopbackTest, DestroyingAStreamingClientClosesTheConnection) {
    auto options = quiet_host();
    options.stream_video = true;
    options.audio = true;
    auto host = start_host(options);
    ASSERT_TRUE(host);
    auto client = *NativeClient::connect(params_for(*host));
    ASSERT_TRUE(client->next_frame(kHangGuard));
    // Destroying waits for nothing the host does: the worker sends its close
    // and goes. A worker that left the connection to the host's idle limit
    // instead would show there as a time-out, not as this close. How long
    // destroying takes is measured by engine_bench.
    client.reset();
    ASSERT_TRUE(host->wait_for([](const HostRecord& r) { return r.close_text.has_value(); }));
    EXPECT_EQ(*host->record().close_text, "closed by peer: 0 (client closed)");
}

}  // namespace
}  // namespace kestrolan::engine
