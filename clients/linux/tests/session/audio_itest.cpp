// Playback and microphone uplink against a real PipeWire daemon with a null
// sink ("test-sink") and a loopback microphone ("test-mic", fed through
// "test-mic-in"), started by tools/test/with.
#include <gtest/gtest.h>
#include <sched.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/audio_player.h"
#include "session/mic.h"
#include "session/opus_handles.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/thread_state.h"
#include "testing/tone.h"
#include "testing/wait_until.h"
#include "testing/wav.h"

namespace kestrolan::desktop::session {
namespace {

using namespace std::chrono_literals;
namespace kt = kestrolan::testing;

// The properties of the node called `name`, as the daemon reports them.
std::optional<nlohmann::json> node_props(const std::string& name) {
    auto dump = kt::run_capture({"pw-dump", "--no-colors"});
    if (!dump) return std::nullopt;
    const auto objects = nlohmann::json::parse(*dump, nullptr, false);
    if (!objects.is_array()) return std::nullopt;
    for (const auto& o : objects) {
        if (o.value("type", "") != "PipeWire:Interface:Node") continue;
        const auto props = o.contains("info") ? o["info"].value("props", nlohmann::json::object()) : nlohmann::json();
        if (props.is_object() && props.value("node.name", "") == name) return props;
    }
    return std::nullopt;
}

// The mean square of each `window` of the first channel recorded so far;
// nothing while the file is not there yet.
std::vector<double> recorded_powers(const std::filesystem::path& wav, std::size_t window) {
    const auto so_far = kt::read_wav_f32(wav);
    if (!so_far) return {};
    return kt::power_by_window(kt::first_channel(so_far->samples), window);
}

std::filesystem::path scratch_dir() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path dir = std::filesystem::path(base != nullptr ? base : "/tmp") / "audio-itest";
    std::filesystem::create_directories(dir);
    return dir;
}

// What the session does with the host's audio: Opus packets of 20 ms,
// decoded back to samples for the player.
std::vector<SampleBuffer> opus_round_trip(const std::vector<float>& pcm) {
    int status = 0;
    opus::EncoderPtr encoder(opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &status));
    EXPECT_EQ(status, OPUS_OK);
    opus::DecoderPtr decoder(opus_decoder_create(48000, 2, &status));
    EXPECT_EQ(status, OPUS_OK);
    std::vector<SampleBuffer> out;
    std::vector<std::uint8_t> packet(4000);
    for (std::size_t at = 0; at + 1920 <= pcm.size(); at += 1920) {
        const int n = opus_encode_float(encoder.get(), pcm.data() + at, 960, packet.data(), 4000);
        EXPECT_GT(n, 0);
        SampleBuffer samples(5760 * 2);
        const int frames = opus_decode_float(decoder.get(), packet.data(), n, samples.data(), 5760, 0);
        EXPECT_EQ(frames, 960);
        samples.resize(static_cast<std::size_t>(std::max(frames, 0)) * 2);
        out.push_back(std::move(samples));
    }
    return out;
}

TEST(PlaybackWithPipeWire, ToneFromOpusPacketsReachesTheSink) {
    kt::LogCapture cap("debug");
    auto spawned = AudioPlayer::spawn();
    ASSERT_TRUE(spawned) << spawned.error().chain();
    std::optional<AudioPlayer> player(std::move(*spawned));

    std::optional<nlohmann::json> props;
    ASSERT_TRUE(kt::wait_until([&] { return (props = node_props("kestrolan-client")).has_value(); }))
        << "no playback node";
    EXPECT_EQ(props->value("media.type", ""), "Audio");
    EXPECT_EQ(props->value("media.category", ""), "Playback");
    EXPECT_EQ(props->value("media.role", ""), "Game");
    EXPECT_EQ(props->value("node.description", ""), "Kestrolan Stream");
    EXPECT_EQ(props->value("node.latency", ""), "240/48000");

    const auto wav = scratch_dir() / "sink.wav";
    std::filesystem::remove(wav);
    auto recorder = kt::ChildProcess::start({"pw-record", "--target", "test-sink", "-P", "stream.capture.sink=true",
                                             "--format", "f32", "--rate", "48000", "--channels", "2", wav.string()});
    ASSERT_TRUE(recorder) << recorder.error();
    // The sink runs with nothing playing: samples are written from the
    // moment the recorder is linked to it.
    ASSERT_TRUE(kt::wait_until([&] { return !recorded_powers(wav, 1).empty(); })) << "the recorder never linked up";

    // Three seconds of 440 Hz, offered a little faster than real time, as a
    // host whose clock runs slightly ahead would, so that the scheduling
    // jitter of a loaded test machine rarely runs the buffer dry.
    const auto packets = opus_round_trip(kt::make_tone(440, 0.5, 48000 * 3));
    auto next = std::chrono::steady_clock::now();
    for (const auto& samples : packets) {
        (void)player->offer(samples);
        next += 19ms;
        std::this_thread::sleep_until(next);
    }
    // Until the sink has gone quiet after the tone: the player has played
    // what it held. Two seconds of it are what the checks below ask for.
    ASSERT_TRUE(kt::wait_until([&] {
        const auto powers = recorded_powers(wav, 2400);
        return std::ranges::count_if(powers, [](double p) { return p >= 0.01; }) >= 40 && powers.back() < 0.01;
    })) << "less than two seconds of sound reached the sink, or it never went quiet";
    recorder->stop(SIGINT);

    auto recorded = kt::read_wav_f32(wav);
    ASSERT_TRUE(recorded) << recorded.error();
    ASSERT_EQ(recorded->channels, 2);
    ASSERT_EQ(recorded->rate, 48000);
    const auto mono = kt::first_channel(recorded->samples);
    ASSERT_GT(mono.size(), 48000U) << "less than a second recorded";
    // The sink takes the stream in large buffers. Where a late packet left
    // the jitter buffer dry, or the loaded machine handed over the next
    // buffer late, a short gap follows; such gaps fall on buffer boundaries
    // and leave most windows whole. Noise, a wrong sample format or samples
    // out of order leave hardly any window whole.
    std::size_t sounding = 0;
    std::size_t on_pitch = 0;
    std::size_t clean = 0;
    std::string map;                                            // one letter a window: silent, clean, disturbed
    for (const auto& w : kt::dominant_by_window(mono, 2400)) {  // 50 ms
        if (w.total_power < 0.01) {
            map += '.';
            continue;
        }
        ++sounding;
        if (std::abs(w.frequency_hz - 440) <= 15) ++on_pitch;
        // A sine's mean square is twice its tone power: this is the share of
        // the window's energy that is the tone.
        const bool whole = w.power * 2 > w.total_power * 0.95;
        clean += whole ? 1 : 0;
        map += whole ? 'c' : 'x';
    }
    SCOPED_TRACE("windows: " + map);
    EXPECT_GE(sounding, 40U) << "less than two seconds of sound reached the sink";
    EXPECT_GE(on_pitch * 10, sounding * 9) << on_pitch << " of " << sounding << " windows at 440 Hz";
    EXPECT_GE(clean * 2, sounding) << "only " << clean << " of " << sounding << " windows hold the tone alone";

    EXPECT_GE(cap.count("pipewire playback stream state"), 1U);
    EXPECT_GE(cap.count("new=Streaming"), 1U);
    player.reset();
    EXPECT_EQ(cap.count("DEBUG kestrolan_client::audio: pipewire playback loop exited"), 1U);
    EXPECT_EQ(cap.count("WARN"), 0U);
    EXPECT_EQ(cap.count("ERROR"), 0U);
}

// PlayerData behind a handler that notes, per graph cycle, what the stream
// asked for and what the player gave it.
class CycleRecorder final : public StreamHandler {
public:
    struct Cycle {
        std::uint64_t requested_frames = 0;
        std::uint32_t area_frames = 0;
        std::uint32_t written_frames = 0;
        std::size_t queued_samples = 0;  // left in the jitter buffer afterwards
        bool playing = false;
    };

    explicit CycleRecorder(Receiver<SampleBuffer> samples) : data_(std::move(samples)) {}

    void process(spa_buffer* buffer, std::uint64_t requested_frames) override {
        data_.process(buffer, requested_frames);
        if (buffer == nullptr || buffer->n_datas == 0 || buffer->datas[0].chunk == nullptr) return;
        const spa_data& block = buffer->datas[0];
        std::lock_guard lock(mutex_);
        cycles_.push_back({requested_frames, block.maxsize / 8, block.chunk->size / 8, data_.jitter().size(),
                           data_.jitter().playing()});
    }

    std::vector<Cycle> cycles() const {
        std::lock_guard lock(mutex_);
        return cycles_;
    }

private:
    PlayerData data_;
    mutable std::mutex mutex_;
    std::vector<Cycle> cycles_;
};

TEST(PlaybackWithPipeWire, WritesWholePeriodsAndStaysWithin200Ms) {
    kt::LogCapture cap("debug");
    auto [samples_tx, samples_rx] = make_bounded<SampleBuffer>(kSampleQueueCapacity);
    auto [terminate_tx, terminate_rx] = make_terminate_channel();
    CycleRecorder recorder(std::move(samples_rx));
    std::thread loop([&, terminate = std::move(terminate_rx)]() mutable {
        auto done = run_stream_loop(playback_loop_spec(), std::move(terminate), recorder);
        EXPECT_TRUE(done) << done.error().chain();
    });

    // Two seconds of sound offered a little faster than real time, as in
    // the tone test, so the buffer sits near its cap: the worst case.
    const auto packets = opus_round_trip(kt::make_tone(440, 0.5, 48000 * 2));
    auto next = std::chrono::steady_clock::now();
    for (const auto& samples : packets) {
        (void)samples_tx.try_send(samples);
        next += 19ms;
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(terminate_tx.send(Terminate{}));
    loop.join();

    const auto cycles = recorder.cycles();
    std::size_t requested = 0;
    std::size_t smaller_than_area = 0;
    std::size_t playing = 0;
    double worst_ms = 0;
    for (const auto& c : cycles) {
        if (c.requested_frames == 0) continue;
        ++requested;
        EXPECT_EQ(c.written_frames, frames_per_callback(c.requested_frames, c.area_frames))
            << "requested " << c.requested_frames << " of " << c.area_frames;
        EXPECT_EQ(c.written_frames % c.requested_frames, 0U) << "not whole periods";
        EXPECT_GE(c.written_frames, std::min<std::uint64_t>(kMinCallbackFrames, c.area_frames));
        smaller_than_area += c.written_frames < c.area_frames ? 1 : 0;
        if (!c.playing) continue;
        ++playing;
        // Sound handed over this cycle plus what waits behind it: how far
        // behind the host the speaker is, device latency aside.
        const double frames = static_cast<double>(c.written_frames) + static_cast<double>(c.queued_samples) / 2;
        worst_ms = std::max(worst_ms, frames / 48.0);
    }
    ASSERT_GE(requested, 20U) << "the stream never said how much it wanted (" << cycles.size() << " cycles)";
    EXPECT_GT(smaller_than_area, 0U) << "every request filled the whole area: the test cannot tell the difference";
    EXPECT_GE(playing, 10U);
    EXPECT_LT(worst_ms, 200.0);
    EXPECT_EQ(cap.count("ERROR"), 0U);
}

// The scheduling policy of this process's thread named `name`, or nothing
// when there is no such thread.
std::optional<int> thread_policy(const std::string& name) {
    for (const pid_t tid : kt::threads_named(name)) {
        const int policy = sched_getscheduler(tid);
        if (policy >= 0) return policy & ~SCHED_RESET_ON_FORK;
    }
    return std::nullopt;
}

TEST(PlaybackWithPipeWire, PlaybackThreadRunsAtRealtimePriority) {
    // The daemon here runs as root, so PipeWire's realtime module may set
    // the scheduler directly; a session with rtkit gets the same through it.
    kt::LogCapture cap("debug");
    auto player = AudioPlayer::spawn();
    ASSERT_TRUE(player) << player.error().chain();
    ASSERT_TRUE(kt::wait_until([&] { return cap.count("new=Streaming") > 0; })) << "the stream never streamed";
    const auto policy = thread_policy("kestrolan-audio");
    ASSERT_TRUE(policy.has_value()) << "no kestrolan-audio thread";
    EXPECT_TRUE(*policy == SCHED_FIFO || *policy == SCHED_RR) << "policy " << *policy;

    // The microphone's loop is not raised.
    auto mic = MicStreamer::spawn_with_sink([](std::uint32_t, std::uint64_t, std::vector<std::uint8_t>) {});
    ASSERT_TRUE(mic);
    ASSERT_TRUE(kt::wait_until([&] { return cap.count("pipewire mic capture stream state") > 0; }));
    EXPECT_EQ(thread_policy("kestrolan-mic"), SCHED_OTHER);
}

TEST(MicWithPipeWire, ToneIntoTheSourceArrivesAsNumberedOpusPackets) {
    kt::LogCapture cap("debug");
    // An engine object over queue ends: what the engine would send to the
    // host arrives on packets_rx.
    auto [packets_tx, packets_rx] = make_unbounded<engine::MicPacket>();
    engine::NativeClient::Ends ends;
    ends.mic_tx = std::move(packets_tx);
    auto client = engine::NativeClient::from_ends(std::move(ends), Mode{1920, 1080, 60});
    const auto before = system_clock_ns();
    auto spawned = MicStreamer::spawn(client);
    ASSERT_TRUE(spawned) << spawned.error().chain();
    std::optional<MicStreamer> mic(std::move(*spawned));
    EXPECT_GT(client.use_count(), 1) << "the microphone thread holds no share of the engine";

    std::optional<nlohmann::json> props;
    ASSERT_TRUE(kt::wait_until([&] { return (props = node_props("kestrolan-mic-capture")).has_value(); }))
        << "no capture node";
    EXPECT_EQ(props->value("media.type", ""), "Audio");
    EXPECT_EQ(props->value("media.category", ""), "Capture");
    EXPECT_EQ(props->value("media.role", ""), "Communication");
    EXPECT_EQ(props->value("node.description", ""), "Kestrolan Microphone");
    EXPECT_FALSE(props->contains("node.latency"));
    ASSERT_TRUE(kt::wait_until([&] {
        return cap.count("pipewire mic capture stream state") > 0 && cap.count("new=Streaming") > 0;
    })) << "capture stream never streamed";

    // The packets queued so far, checked as the host would take them.
    int status = 0;
    opus::DecoderPtr decoder(opus_decoder_create(48000, 2, &status));
    ASSERT_EQ(status, OPUS_OK);
    std::vector<float> decoded;
    std::vector<float> pcm(5760 * 2);
    std::uint32_t expected_seq = 0;
    std::uint64_t last_stamp = before;
    bool heard_tone = false;
    bool quiet_now = false;
    const auto take_packets = [&] {
        while (auto p = packets_rx.try_recv()) {
            EXPECT_EQ(p->seq, expected_seq);
            expected_seq = p->seq + 1;
            // Stamped when it was sent: after the one before, and by now.
            EXPECT_GE(p->capture_ns, last_stamp);
            EXPECT_LE(p->capture_ns, system_clock_ns());
            last_stamp = p->capture_ns;
            const int n = opus_decode_float(decoder.get(), p->data.data(), static_cast<opus_int32>(p->data.size()),
                                            pcm.data(), 5760, 0);
            EXPECT_EQ(n, 960);
            if (n != 960) continue;
            const auto packet = kt::first_channel(std::span<const float>(pcm.data(), 1920));
            const double power = kt::power_by_window(packet, packet.size()).at(0);
            heard_tone = heard_tone || power >= 0.01;
            quiet_now = power < 0.0001;
            decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + 1920);
        }
    };

    const auto tone_file = scratch_dir() / "tone.wav";
    ASSERT_TRUE(kt::write_wav_f32(tone_file, kt::make_tone(660, 0.5, 48000 * 2)));
    auto player = kt::ChildProcess::start({"pw-play", "--target", "test-mic-in", tone_file.string()});
    ASSERT_TRUE(player) << player.error();
    EXPECT_EQ(player->wait(), 0);
    // The source keeps running in silence once the player has ended: the
    // tone has come through once a quiet packet follows it.
    ASSERT_TRUE(kt::wait_until([&] {
        take_packets();
        return heard_tone && quiet_now;
    })) << expected_seq
        << " packets, tone " << (heard_tone ? "heard" : "never heard");
    mic.reset();  // joins: every packet is queued by now
    EXPECT_EQ(client.use_count(), 1) << "the engine share outlived the microphone thread";
    take_packets();
    ASSERT_GT(expected_seq, 50U) << "less than a second of packets";
    const auto scan = kt::dominant_frequency(kt::first_channel(decoded));
    EXPECT_NEAR(scan.frequency_hz, 660, 5);
    EXPECT_GT(scan.total_power, 0.01) << "only silence arrived";
    EXPECT_EQ(cap.count("DEBUG kestrolan_client::audio: pipewire mic capture loop exited"), 1U);
    EXPECT_EQ(cap.count("WARN"), 0U);
    EXPECT_EQ(cap.count("ERROR"), 0U);
}

TEST(LoopsWithPipeWire, TerminateDuringSetUpStillStopsTheLoop) {
    kt::LogCapture cap("debug");
    constexpr int kRounds = 4;
    for (int i = 0; i < kRounds; ++i) {
        auto player = AudioPlayer::spawn();
        ASSERT_TRUE(player);
        auto mic = MicStreamer::spawn_with_sink([](std::uint32_t, std::uint64_t, std::vector<std::uint8_t>) {});
        ASSERT_TRUE(mic);
        // Destroyed at once, most likely before either stream exists.
    }
    EXPECT_EQ(cap.count("pipewire playback loop exited"), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(cap.count("pipewire mic capture loop exited"), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(cap.count("WARN"), 0U);
}

}  // namespace
}  // namespace kestrolan::desktop::session
