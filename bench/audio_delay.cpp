// How long the client takes to play the host's sound: tone bursts from the
// test host (Opus in QUIC datagrams every 10 ms, silence between the bursts)
// through the engine, the session pump, the jitter buffer and the PipeWire
// player into a null sink of a PipeWire daemon started here, read back on
// the sink's monitor by a capture stream of this program.
//
//   case=audio_delay p50_ms=... p99_ms=... max_ms=... onsets=... heard=... dropouts=... xruns=... quantum=...
//
// The delay of one burst runs from the moment the host hands the burst's
// first datagram to its QUIC connection to the moment the capture callback
// holding the burst's first sample runs (on PipeWire's data thread, in the
// graph cycle that carried it). It therefore includes, besides the client
// (engine, pump, Opus decode, jitter buffer, playback stream, graph cycle),
// loopback QUIC, the Opus decoder's look-ahead and the hand-over from the
// sink to its monitor: an upper bound on what the client adds.
// dropouts counts silences of a third of a millisecond or more inside a
// burst at the monitor (the jitter buffer running dry, or a graph cycle the
// stream missed); xruns is the sum of the ERR counts pw-top reports for the
// playback node and the sink; quantum the graph period seen at the monitor.
// The session also decodes 320x240 HEVC video at 60 fps, as a session
// would; the machine's other load is whatever else runs.
//
//   audio_delay [--seconds N] [--quantum FRAMES]
// --quantum forces the graph's period (clock.force-quantum), to see how much
// of the delay the period accounts for.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "percentile.h"
#include "quic/identity.h"
#include "session/pump.h"
#include "session/pw_handles.h"
#include "session/pw_loop.h"
#include "testing/address_text.h"
#include "testing/child_process.h"
#include "testing/hevc_encoder.h"
#include "testing/subprocess.h"
#include "testing/test_host.h"

namespace {

using namespace kestrolan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace kt = kestrolan::testing;

constexpr std::uint32_t kBurstPackets = 15;    // 150 ms of tone
constexpr std::uint32_t kSilencePackets = 25;  // 250 ms of silence: a burst period of 400 ms
constexpr auto kWarmUp = 2s;                   // linking, first prebuffer
constexpr std::size_t kRate = 48000;
constexpr float kOnsetLevel = 0.02F;  // the tone's amplitude is 0.25
constexpr float kQuietLevel = 1e-3F;
constexpr std::size_t kRearmFrames = kRate / 20;  // 50 ms of quiet ends a burst
constexpr std::size_t kDropoutFrames = 16;        // a third of a millisecond: a sine is never that quiet that long
// Holes are only looked for well inside a burst, not where it fades out.
constexpr std::size_t kBurstBodyFrames = kBurstPackets * 480 - 2 * 480;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "audio_delay: %s\n", what.c_str());
    std::exit(1);
}

bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool output_has(const std::vector<std::string>& argv, std::string_view text) {
    auto out = kt::run_capture(argv);
    return out && out->find(text) != std::string::npos;
}

// A headless PipeWire daemon with one null sink, "test-sink", the default
// sink, private to this program: a session bus, pipewire and wireplumber in
// a scratch runtime directory. Everything stops with the object.
class PipeWireDaemon {
public:
    explicit PipeWireDaemon(const std::filesystem::path& dir) {
        const auto runtime = dir / "runtime";
        const auto config = dir / "config";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(config / "pipewire" / "pipewire.conf.d");
        std::filesystem::create_directories(dir / "state");
        std::ofstream(config / "pipewire" / "pipewire.conf.d" / "50-bench-sink.conf")
            << "context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink\n"
               "    node.name = \"test-sink\" media.class = \"Audio/Sink\" audio.position = [ FL FR ]\n"
               "    audio.rate = 48000 priority.session = 3000 monitor.channel-volumes = true\n"
               "    object.linger = true } } ]\n";
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        const std::string bus = "unix:path=" + (dir / "bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);

        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus});
        if (!wait_until([&] { return std::filesystem::exists(dir / "bus"); }, 10s)) die("no session bus");
        pipewire_.emplace(std::vector<std::string>{"pipewire"});
        if (!wait_until([&] { return std::filesystem::exists(runtime / "pipewire-0"); }, 10s)) die("no pipewire");
        wireplumber_.emplace(std::vector<std::string>{"wireplumber"});
        if (!wait_until([] { return output_has({"pw-metadata", "0", "default.audio.sink"}, "test-sink"); }, 15s))
            die("wireplumber never chose test-sink");
    }
    ~PipeWireDaemon() {
        wireplumber_.reset();
        pipewire_.reset();
        bus_.reset();
    }

private:
    std::optional<kt::BackgroundProcess> bus_;
    std::optional<kt::BackgroundProcess> pipewire_;
    std::optional<kt::BackgroundProcess> wireplumber_;
};

// Reads the sink's monitor: notes when each burst first shows and every
// hole inside a burst. Runs on the monitor's data thread; read after the
// monitor is gone.
class MonitorReader {
public:
    MonitorReader() {
        onsets_.reserve(4096);
        dropouts_.reserve(4096);
        cycle_frames_.reserve(1 << 16);
    }

    void process(spa_buffer* buffer) {
        const auto now = Clock::now();
        if (buffer == nullptr || buffer->n_datas == 0 || buffer->datas[0].chunk == nullptr) return;
        const spa_data& block = buffer->datas[0];
        if (block.data == nullptr) return;
        const std::uint32_t offset = std::min(block.chunk->offset, block.maxsize);
        const std::uint32_t size = std::min(block.chunk->size, block.maxsize - offset);
        const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(block.data) + offset);
        const std::size_t frames = size / 8;
        cycle_frames_.push_back(static_cast<std::uint32_t>(frames));
        for (std::size_t i = 0; i < frames; ++i) {
            const float v = std::abs(samples[2 * i]);
            if (!in_burst_) {
                if (v >= kOnsetLevel) {
                    in_burst_ = true;
                    burst_frames_ = 0;
                    quiet_run_ = 0;
                    onsets_.push_back(now);
                }
                continue;
            }
            ++burst_frames_;
            if (v < kQuietLevel) {
                ++quiet_run_;
                if (quiet_run_ == kDropoutFrames && burst_frames_ < kBurstBodyFrames) dropouts_.push_back(now);
                if (quiet_run_ >= kRearmFrames) in_burst_ = false;
            } else {
                quiet_run_ = 0;
            }
        }
    }

    const std::vector<Clock::time_point>& onsets() const { return onsets_; }
    const std::vector<Clock::time_point>& dropouts() const { return dropouts_; }
    std::uint32_t typical_cycle_frames() const {
        if (cycle_frames_.empty()) return 0;
        auto v = cycle_frames_;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }

private:
    bool in_burst_ = false;
    std::size_t burst_frames_ = 0;
    std::size_t quiet_run_ = 0;
    std::vector<Clock::time_point> dropouts_;
    std::vector<Clock::time_point> onsets_;
    std::vector<std::uint32_t> cycle_frames_;
};

using ThreadLoopPtr = std::unique_ptr<pw_thread_loop, desktop::session::pw::Deleter<pw_thread_loop_destroy>>;

// A capture stream on the sink's monitor, handled on PipeWire's data thread
// (RT_PROCESS) so that the time noted for a buffer is the time of its graph
// cycle, not of a wake-up on a busy machine. It asks for a longer period
// than the player, so the graph runs at the player's.
class Monitor {
public:
    explicit Monitor(MonitorReader& reader) : reader_(reader) {
        desktop::session::pw::ensure_initialised();
        loop_.reset(pw_thread_loop_new("bench-monitor", nullptr));
        if (!loop_) die("monitor loop");
        context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()), nullptr, 0));
        if (!context_) die("monitor context");
        if (pw_thread_loop_start(loop_.get()) < 0) die("monitor thread");
        pw_thread_loop_lock(loop_.get());
        core_.reset(pw_context_connect(context_.get(), nullptr, 0));
        if (!core_) die("monitor connect");
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME,
                              "bench-monitor", PW_KEY_TARGET_OBJECT, "test-sink", PW_KEY_STREAM_CAPTURE_SINK, "true",
                              PW_KEY_NODE_LATENCY, "1024/48000", nullptr);
        // pw_stream_new takes the properties over.
        stream_.reset(pw_stream_new(core_.get(), "bench-monitor", props));
        if (!stream_) die("monitor stream");
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.process = [](void* data) {
            auto* self = static_cast<Monitor*>(data);
            pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get());
            if (buffer == nullptr) return;
            self->reader_.process(buffer->buffer);
            pw_stream_queue_buffer(self->stream_.get(), buffer);
        };
        pw_stream_add_listener(stream_.get(), listener_.hook(), &events_, this);
        std::array<std::uint8_t, 1024> storage{};
        auto pod = desktop::session::build_format_pod(storage, "monitor format", "monitor format");
        if (!pod) die(pod.error().chain());
        const spa_pod* params[] = {reinterpret_cast<const spa_pod*>(pod->data())};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
            die("monitor stream connect");
        pw_thread_loop_unlock(loop_.get());
    }
    ~Monitor() {
        pw_thread_loop_lock(loop_.get());
        listener_.remove();
        stream_.reset();
        pw_thread_loop_unlock(loop_.get());
        pw_thread_loop_stop(loop_.get());
        core_.reset();
        context_.reset();
        loop_.reset();
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

private:
    MonitorReader& reader_;
    ThreadLoopPtr loop_;
    desktop::session::pw::ContextPtr context_;
    desktop::session::pw::CorePtr core_;
    desktop::session::pw::StreamPtr stream_;
    pw_stream_events events_{};
    desktop::session::pw::Listener listener_;
};

// The ERR column pw-top shows for the nodes whose name is one of `names`,
// summed: how often the graph found them late.
std::uint64_t graph_xruns(std::initializer_list<std::string_view> names, std::string* table) {
    auto out = kt::run_capture({"pw-top", "--batch-mode", "--iterations", "2"});
    if (!out) return 0;
    *table = *out;
    std::uint64_t total = 0;
    std::istringstream lines(*out);
    std::string line;
    std::vector<std::string> seen;
    // The last iteration's rows come last; count each node once, from it.
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        std::istringstream words(*it);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // S ID QUANT RATE WAIT BUSY W/Q B/Q ERR FORMAT NAME (FORMAT may be absent)
        if (w.size() < 10) continue;
        const std::string& name = w.back();
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        std::uint64_t err = 0;
        std::from_chars(w[8].data(), w[8].data() + w[8].size(), err);
        total += err;
    }
    return total;
}

std::vector<kt::Bytes> video_units() {
    auto enc = kt::HevcEncoder::open({.width = 320, .height = 240, .keyint = 60});
    if (!enc) die(enc.error());
    auto units = enc->take(120);
    if (!units) die(units.error());
    return *units;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    std::optional<int> quantum;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--quantum" && i + 1 < argc)
            quantum = std::atoi(argv[++i]);
        else
            die("usage: audio_delay [--seconds N] [--quantum FRAMES]");
    }

    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("audio-delay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::optional<PipeWireDaemon> daemon(std::in_place, dir);
    if (quantum) {
        const auto set =
            kt::run_capture({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(*quantum)});
        if (!set) die("pw-metadata: " + set.error());
    }

    // The monitor reader first, so the first burst finds it linked.
    MonitorReader reader;
    std::optional<Monitor> monitor(std::in_place, reader);

    std::mutex sent_mutex;
    std::vector<Clock::time_point> sent;
    kt::TestHostOptions options;
    options.frames = video_units();
    options.fps = 60;
    options.audio_burst_on = kBurstPackets;
    options.audio_burst_off = kSilencePackets;
    options.on_audio_onset = [&](Clock::time_point at) {
        std::lock_guard lock(sent_mutex);
        sent.push_back(at);
    };
    auto host = kt::TestHost::start(std::move(options));
    if (!host) die(host.error());

    auto identity = quic::generate_identity();
    if (!identity) die("client identity");
    desktop::session::SessionParams params;
    params.host = kt::loopback_host((*host)->port());
    params.identity = *identity;
    params.mode = {320, 240, 60};
    params.pin = (*host)->fingerprint();
    auto session = desktop::session::start(std::move(params));
    for (;;) {
        auto event = session.events.recv_timeout(20s);
        if (!event) die("no answer from the session");
        if (std::holds_alternative<desktop::session::Connected>(*event)) break;
        if (const auto* failed = std::get_if<desktop::session::Failed>(&*event)) die(failed->msg);
    }
    const auto measure_from = Clock::now() + kWarmUp;
    const auto measure_to =
        measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Pictures are taken off the UI queue as a window would.
    while (Clock::now() < measure_to) (void)session.frames.recv_timeout(50ms);
    // Bursts sent up to the end of the window get the time to come out.
    std::this_thread::sleep_for(500ms);
    std::string table;
    const std::uint64_t xruns = graph_xruns({"kestrolan-client", "test-sink"}, &table);

    session.stop->store(true);
    while (auto event = session.events.recv_timeout(10s)) {
        if (std::holds_alternative<desktop::session::Ended>(*event)) break;
    }
    (*host)->stop();
    monitor.reset();
    daemon.reset();
    std::filesystem::remove_all(dir);

    // Each onset heard belongs to the last burst sent before it: the burst
    // period (400 ms) is far beyond any delay the jitter buffer allows.
    std::vector<Clock::time_point> onsets_sent;
    {
        std::lock_guard lock(sent_mutex);
        onsets_sent = sent;
    }
    std::vector<double> delays_ms;
    std::size_t bursts = 0;
    for (const auto s : onsets_sent) bursts += (s >= measure_from && s < measure_to) ? 1 : 0;
    for (const auto heard : reader.onsets()) {
        const auto after = std::upper_bound(onsets_sent.begin(), onsets_sent.end(), heard);
        if (after == onsets_sent.begin()) continue;
        const auto from = *std::prev(after);
        if (from < measure_from || from >= measure_to) continue;
        delays_ms.push_back(std::chrono::duration<double, std::milli>(heard - from).count());
    }
    if (delays_ms.empty()) die("no burst reached the monitor");
    const auto dropouts = std::count_if(reader.dropouts().begin(), reader.dropouts().end(),
                                        [&](Clock::time_point t) { return t >= measure_from && t < measure_to; });
    std::printf(
        "case=audio_delay p50_ms=%.1f p99_ms=%.1f max_ms=%.1f min_ms=%.1f onsets=%zu heard=%zu dropouts=%zu "
        "xruns=%llu quantum=%u seconds=%.0f\n",
        percentile(delays_ms, 0.5), percentile(delays_ms, 0.99), *std::max_element(delays_ms.begin(), delays_ms.end()),
        *std::min_element(delays_ms.begin(), delays_ms.end()), bursts, delays_ms.size(),
        static_cast<std::size_t>(dropouts), static_cast<unsigned long long>(xruns), reader.typical_cycle_frames(),
        seconds);
    if (std::getenv("AUDIO_DELAY_TABLE") != nullptr) std::fputs(table.c_str(), stderr);
    return 0;
}
