// Software decoding of 1080p60 HEVC, alone and behind the whole receive
// path on loopback (sealed datagrams → session → media loop → session pump
// → UI picture queue).
//
//   case=decode_1080p_sw ms_per_frame=... p99_ms=... bare_ms_per_frame=... ratio=... ratio_p50=... frames=...
//   case=pipeline_latency p50_us=... p99_us=... decode_p50_us=... decode_p99_us=... added_p50_us=... added_p99_us=...
//   ...
//
// The decode case times our software decoder (pictures in RGBA) against
// bare libavcodec on the same units with the same codec options and
// threads; ratio is ours / bare (of the means), what the conversion and
// copies cost, and ratio_p50 the median of the unit-by-unit ratios.
//
// Pipeline latency runs from the moment the last datagram of a frame has
// been handed to the socket to the moment the pump offers the picture to the
// UI queue. The pump reports its decoder time for every picture, so the
// added figures are per picture: latency minus that picture's decode, the
// part the receive path and the pump add around the decoder.
// ui_received is the latency up to the picture leaving the UI queue.
// GCC 14 at -O2 takes the moved-from std::variant inside the std::expected
// that a queue receive returns for uninitialised; the warning is false.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "loopback_engine.h"
#include "percentile.h"
#include "session/pump.h"
#include "session/video_decoder.h"
#include "testing/hevc_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace kestrolan;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 300;
constexpr int kWarmUp = 20;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "video_pipeline: %s\n", what.c_str());
    std::exit(1);
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

std::vector<std::vector<std::uint8_t>> encode_stream() {
    auto enc = testing::HevcEncoder::open(
        {.width = 1920, .height = 1080, .fps = 60, .keyint = 120, .bitrate_kbps = 20000, .textured = true});
    if (!enc) die(enc.error());
    auto units = enc->take(kFrames);
    if (!units) die(units.error());
    return std::move(*units);
}

// libavcodec on its own, opened exactly as the session's software decoder
// opens it; every picture is received and dropped. The yardstick for what
// our decoder adds around FFmpeg (packet, colour conversion, picture buffer).
class BareDecoder {
public:
    BareDecoder() {
        auto ctx = desktop::session::open_software_codec();
        if (!ctx) die(ctx.error().full_text());
        ctx_ = std::move(*ctx);
        if (!packet_ || !frame_) die("bare decoder: out of memory");
    }

    // Pictures this input produced.
    int decode(std::span<const std::uint8_t> unit) {
        if (av_new_packet(packet_.get(), static_cast<int>(unit.size())) < 0) die("bare decoder: av_new_packet");
        std::memcpy(packet_->data, unit.data(), unit.size());
        const int sent = avcodec_send_packet(ctx_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (sent < 0) die("bare decoder: send_packet");
        int pictures = 0;
        while (avcodec_receive_frame(ctx_.get(), frame_.get()) >= 0) {
            av_frame_unref(frame_.get());
            ++pictures;
        }
        return pictures;
    }

private:
    desktop::session::ffmpeg::CodecContextPtr ctx_;
    desktop::session::ffmpeg::PacketPtr packet_{av_packet_alloc()};
    desktop::session::ffmpeg::FramePtr frame_{av_frame_alloc()};
};

// Decode time of every unit in microseconds, ours and bare libavcodec's.
// The two take turns unit by unit, so a busy machine slows both alike and
// their ratio holds even when the absolute figures move.
struct DecodeTimes {
    std::vector<double> ours;
    std::vector<double> bare;
};

DecodeTimes decode_only(const std::vector<std::vector<std::uint8_t>>& units) {
    auto decoder = desktop::session::Decoder::open(desktop::session::DecoderChoice::Software);
    if (!decoder) die(decoder.error().full_text());
    BareDecoder bare;
    DecodeTimes times;
    // Like the stream page, which shows a picture until the next replaces
    // it, the previous picture is let go only once the next is there.
    AppResult<std::optional<desktop::session::DecodedPicture>> shown = std::nullopt;
    for (const auto& unit : units) {
        const auto t0 = Clock::now();
        auto picture = decoder->decode(unit);
        const auto t1 = Clock::now();
        const int bare_pictures = bare.decode(unit);
        const auto t2 = Clock::now();
        if (!picture || !picture->has_value()) die("no picture in the decode-only run");
        if (bare_pictures != 1) die("bare libavcodec gave " + std::to_string(bare_pictures) + " pictures for a unit");
        times.ours.push_back(us_between(t0, t1));
        times.bare.push_back(us_between(t1, t2));
        shown = std::move(picture);
    }
    return times;
}

struct PipelineRun {
    std::vector<double> latency_us;   // last datagram sent → picture offered to the UI queue
    std::vector<double> decode_us;    // the pump's decoder call for that picture
    std::vector<double> received_us;  // last datagram sent → picture taken off the UI queue
};

PipelineRun pipeline(const std::vector<std::vector<std::uint8_t>>& units) {
    const Mode mode{1920, 1080, 60};
    auto engine = bench::start_loopback_engine(mode);
    if (!engine) die(engine.error());

    struct Decoded {
        Clock::time_point offered;
        Clock::duration decode;
    };
    auto decoded = make_unbounded<Decoded>();
    auto events = make_unbounded<desktop::session::SessionEvent>();
    auto frames = make_bounded<desktop::session::DecodedFrame>(desktop::session::kDecodedFrameQueueCapacity);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread pump([&, client = engine->client, ev = std::move(events.sender), fr = std::move(frames.sender),
                      timings = std::move(decoded.sender)]() mutable {
        desktop::session::pump(
            {}, std::move(ev), std::move(fr), stop,
            [client](engine::ConnectParams) mutable { return std::move(client); },
            [&timings](Clock::duration decode) { (void)timings.send(Decoded{Clock::now(), decode}); });
    });
    engine->client.reset();  // the pump holds the only share from here on
    if (auto first = events.receiver.recv_timeout(std::chrono::seconds(5));
        !first || !std::holds_alternative<desktop::session::Connected>(*first)) {
        die("the pump did not connect");
    }

    PipelineRun run;
    auto next_send = Clock::now();
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(next_send);
        next_send += std::chrono::microseconds(16'667);
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        const auto stamp =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
        if (auto sent = engine->host.send_frame(static_cast<std::uint32_t>(i), units[i], stamp); !sent) {
            die("send: " + sent.error().debug_string());
        }
        const auto last_datagram = Clock::now();
        auto picture = frames.receiver.recv_timeout(std::chrono::seconds(2));
        const auto received = Clock::now();
        if (!picture) die("no picture for frame " + std::to_string(i));
        // Reported before the picture was offered, so already waiting.
        auto timing = decoded.receiver.recv_timeout(std::chrono::seconds(1));
        if (!timing) die("no decode time for frame " + std::to_string(i));
        run.latency_us.push_back(us_between(last_datagram, timing->offered));
        run.decode_us.push_back(std::chrono::duration<double, std::micro>(timing->decode).count());
        run.received_us.push_back(us_between(last_datagram, received));
    }
    stop->store(true);
    pump.join();
    return run;
}

}  // namespace

int main() {
    // Keep standard output for the result lines.
    auto quiet = log::Filter::parse("error");
    log::install({.filter = quiet ? *quiet : log::Filter::none(), .colour = false}, [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });

    // Encoding and decoding each get a thread of their own, like the pump:
    // after libx265 has run on a thread, FFmpeg's slice-threaded decoding
    // started from that same thread measured ten times slower here.
    std::vector<std::vector<std::uint8_t>> units;
    std::thread([&] { units = encode_stream(); }).join();
    DecodeTimes decode;
    std::thread([&] { decode = decode_only(units); }).join();
    auto steady = [](const std::vector<double>& v) { return std::vector<double>(v.begin() + kWarmUp, v.end()); };
    const auto ours = steady(decode.ours);
    const auto bare = steady(decode.bare);
    const double ours_ms = mean(ours) / 1000.0;
    const double bare_ms = mean(bare) / 1000.0;
    // Unit by unit the two ran side by side; the median of their ratios
    // shrugs off the stalls a loaded machine puts into either mean.
    std::vector<double> unit_ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) unit_ratios.push_back(ours[i] / bare[i]);
    std::printf(
        "case=decode_1080p_sw ms_per_frame=%.3f p99_ms=%.3f bare_ms_per_frame=%.3f ratio=%.3f ratio_p50=%.3f "
        "frames=%zu\n",
        ours_ms, percentile(ours, 0.99) / 1000.0, bare_ms, ours_ms / bare_ms, percentile(unit_ratios, 0.5),
        ours.size());

    const PipelineRun run = pipeline(units);
    const auto latency = steady(run.latency_us);
    const auto in_pump = steady(run.decode_us);
    std::vector<double> added;
    for (std::size_t i = 0; i < latency.size(); ++i) added.push_back(latency[i] - in_pump[i]);
    std::printf(
        "case=pipeline_latency p50_us=%.0f p99_us=%.0f decode_p50_us=%.0f decode_p99_us=%.0f "
        "added_p50_us=%.0f added_p99_us=%.0f added_max_us=%.0f ui_received_p99_us=%.0f frames=%zu\n",
        percentile(latency, 0.5), percentile(latency, 0.99), percentile(in_pump, 0.5), percentile(in_pump, 0.99),
        percentile(added, 0.5), percentile(added, 0.99), *std::ranges::max_element(added),
        percentile(steady(run.received_us), 0.99), latency.size());
    return 0;
}
