// Glass to glass on the client, up to the real window: the in-process test
// host streams the moving HEVC test pattern over loopback, the session pump
// decodes it in software and the real stream page shows it in a GTK window
// on an X display (run-all starts Xvfb and openbox for it; cairo renderer).
//
//   case=display_latency p50_us=... p99_us=... max_us=... decode_p50_us=... frames=... ...
//
// Per painted picture: from the moment the host had handed the frame's last
// datagram to the socket to the window frame clock's "after-paint" that
// first followed setting its texture, minus that picture's decode time.
// The rest of the line splits that figure:
//   to_set  last datagram sent → texture set on the picture, less the decode
//           (reassembly, pump, the main-context queue, making the texture)
//   wait    texture set → the frame clock's "before-paint" of the cycle that
//           painted it (how the clock schedules a paint after a change)
//   paint   "before-paint" → "after-paint" of that cycle, of which render is
//           the window's own paint handler (snapshot, and the cairo renderer
//           converting the texture and drawing it onto the X window)
// refresh_us is the frame clock's refresh interval; unshown counts frames
// sent inside the measured run whose picture was never painted;
// download_us is the yardstick for the texture's share of render: the
// median time GDK takes to convert one such picture (R8G8B8A8, as the
// decoder hands it over) into the premultiplied format cairo draws from;
// download_default_us the same for a picture already in that format.
//
// GCC 14 at -O2 takes the moved-from std::variant inside the std::expected
// that a queue receive returns for uninitialised; the warning is false.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "percentile.h"
#include "quic/identity.h"
#include "session/pump.h"
#include "testing/address_text.h"
#include "testing/hevc_encoder.h"
#include "testing/test_host.h"
#include "ui/escape_chord_relay.h"
#include "ui/frame_texture.h"
#include "ui/stream_page.h"

namespace {

using namespace kestrolan;
using Clock = std::chrono::steady_clock;

// The stream is as wide as the test display, and the window fullscreen, so
// the picture is drawn at its own size.
constexpr Mode kMode{1280, 720, 60};
constexpr int kPatternPictures = 240;  // looped by the host; a keyframe every 120
constexpr std::size_t kWarmUp = 60;
constexpr std::size_t kFrames = 600;
constexpr auto kRunLimit = std::chrono::seconds(120);

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "display_latency: %s\n", what.c_str());
    std::exit(1);
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::vector<testing::Bytes> encode_pattern() {
    auto enc = testing::HevcEncoder::open({.width = static_cast<int>(kMode.width),
                                           .height = static_cast<int>(kMode.height),
                                           .fps = static_cast<int>(kMode.refresh_hz),
                                           .keyint = 120});
    if (!enc) die(enc.error());
    auto units = enc->take(kPatternPictures);
    if (!units) die(units.error());
    return std::move(*units);
}

struct Sample {
    desktop::ui::PaintedPicture picture;
    Clock::time_point before_paint;
    Clock::time_point painted;  // the window's paint handler has run
    Clock::time_point after_paint;
};

// The window's frame clock: the start of the cycle in progress, and every
// picture the page reports painted.
struct PaintLog {
    Clock::time_point before_paint;
    Clock::time_point painted;
    std::vector<Sample> samples;
    gint64 refresh_interval_us = 0;
};

void before_paint_cb(GdkFrameClock*, gpointer data) {
    auto* paints = static_cast<PaintLog*>(data);
    paints->before_paint = paints->painted = Clock::now();
}

void paint_cb(GdkFrameClock*, gpointer data) { static_cast<PaintLog*>(data)->painted = Clock::now(); }

// The window's surface connected its own "paint" handler when it was made,
// during the window's realize, so this one runs after it.
void window_realize_cb(GtkWidget* window, gpointer data) {
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window)) {
        g_signal_connect(clock, "before-paint", G_CALLBACK(before_paint_cb), data);
        g_signal_connect(clock, "paint", G_CALLBACK(paint_cb), data);
    }
}

// Median time of converting one picture of the stream's size in `format`
// into cairo's premultiplied ARGB32.
double download_median_us(GdkMemoryFormat format) {
    const std::size_t stride = kMode.width * 4;
    std::vector<std::uint8_t> rgba(stride * kMode.height, 0x80);
    GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
    GdkTexture* texture =
        gdk_memory_texture_new(static_cast<int>(kMode.width), static_cast<int>(kMode.height), format, bytes, stride);
    std::vector<std::uint8_t> out(stride * kMode.height);
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        gdk_texture_download(texture, out.data(), stride);
        times.push_back(us(Clock::now() - t0));
    }
    g_object_unref(texture);
    g_bytes_unref(bytes);
    return percentile(std::move(times), 0.5);
}

}  // namespace

int main() {
    // Keep standard output for the result line.
    auto quiet = log::Filter::parse("error");
    log::install({.filter = quiet ? *quiet : log::Filter::none(), .colour = false}, [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    if (std::getenv("DISPLAY") == nullptr) die("no X display: run it with ./dev bench display_latency");
    // Xvfb has no GPU: the software path throughout, without GDK probing GL.
    setenv("GDK_DISABLE", "gl,vulkan", 1);
    setenv("KESTROLAN_DECODER", "software", 1);

    // libx265 on a thread of its own, as in the video pipeline benchmark:
    // FFmpeg's decoder threads started later from the same thread ran slower.
    std::vector<testing::Bytes> units;
    std::thread([&] { units = encode_pattern(); }).join();

    testing::TestHostOptions options;
    options.granted_mode = kMode;
    options.fps = kMode.refresh_hz;
    options.frames = std::move(units);
    options.audio = false;
    auto host = testing::TestHost::start(std::move(options));
    if (!host) die("test host: " + host.error());

    auto identity = quic::generate_identity();
    if (!identity) die("client identity");
    desktop::session::SessionParams params;
    params.host = kestrolan::testing::loopback_host((*host)->port());
    params.mode = kMode;
    params.pin = (*host)->fingerprint();
    params.identity = std::move(*identity);

    auto events = make_unbounded<desktop::session::SessionEvent>();
    auto frames = make_bounded<desktop::session::DecodedFrame>(desktop::session::kDecodedFrameQueueCapacity);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread pump(
        [params = std::move(params), ev = std::move(events.sender), fr = std::move(frames.sender), stop]() mutable {
            desktop::session::pump(std::move(params), std::move(ev), std::move(fr), stop);
        });

    std::shared_ptr<engine::NativeClient> client;
    const auto connect_limit = Clock::now() + std::chrono::seconds(20);
    while (!client && Clock::now() < connect_limit) {
        auto event = events.receiver.recv_timeout(std::chrono::seconds(1));
        if (!event) continue;
        if (auto* connected = std::get_if<desktop::session::Connected>(&*event)) client = connected->client;
        if (auto* failed = std::get_if<desktop::session::Failed>(&*event)) die("connect: " + failed->msg);
    }
    if (!client) die("the session did not connect");

    adw_init();
    PaintLog paints;
    GtkWindow* window = GTK_WINDOW(adw_window_new());
    gtk_window_set_title(window, "display-latency");
    g_signal_connect(window, "realize", G_CALLBACK(window_realize_cb), &paints);
    auto* view = ADW_NAVIGATION_VIEW(adw_navigation_view_new());
    adw_window_set_content(ADW_WINDOW(window), GTK_WIDGET(view));
    desktop::ui::EscapeChordRelay relay;
    auto page = desktop::ui::build_stream_page(
        window, std::move(client), std::move(frames.receiver), relay, stop, false, "display latency",
        [&paints](const desktop::ui::PaintedPicture& p) {
            paints.samples.push_back({p, paints.before_paint, paints.painted, Clock::now()});
        });
    adw_navigation_view_add(view, page.page);
    gtk_window_fullscreen(window);
    gtk_window_present(window);

    const auto run_limit = Clock::now() + kRunLimit;
    while (paints.samples.size() < kWarmUp + kFrames && Clock::now() < run_limit)
        g_main_context_iteration(nullptr, TRUE);
    if (paints.samples.size() < kWarmUp + kFrames) {
        die("only " + std::to_string(paints.samples.size()) + " pictures painted in " +
            std::to_string(kRunLimit.count()) + " s");
    }
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window))) {
        gdk_frame_clock_get_refresh_info(clock, 0, &paints.refresh_interval_us, nullptr);
    }

    stop->store(true);
    gtk_window_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {}
    pump.join();
    const testing::HostRecord record = (*host)->record();
    host->reset();

    std::vector<double> latency, decode, to_set, wait, paint, render;
    std::set<std::uint32_t> painted_ids;
    for (std::size_t i = kWarmUp; i < paints.samples.size(); ++i) {
        const Sample& s = paints.samples[i];
        const std::uint32_t id = s.picture.frame_id;
        if (id == 0 || id > record.frame_sent_at.size()) die("picture of frame " + std::to_string(id) + " never sent");
        const Clock::time_point sent = record.frame_sent_at[id - 1];
        const double decode_us = us(s.picture.decode_time);
        latency.push_back(us(s.after_paint - sent) - decode_us);
        decode.push_back(decode_us);
        to_set.push_back(us(s.picture.set_at - sent) - decode_us);
        wait.push_back(us(s.before_paint - s.picture.set_at));
        paint.push_back(us(s.after_paint - s.before_paint));
        render.push_back(us(s.painted - s.before_paint));
        painted_ids.insert(id);
    }
    const std::uint32_t first = *painted_ids.begin();
    const std::uint32_t last = *painted_ids.rbegin();
    const std::size_t unshown = (last - first + 1) - painted_ids.size();

    const double download_us = download_median_us(desktop::ui::kSoftwareTextureFormat);
    const double download_default_us = download_median_us(GDK_MEMORY_DEFAULT);
    std::printf(
        "case=display_latency p50_us=%.0f p99_us=%.0f max_us=%.0f decode_p50_us=%.0f frames=%zu "
        "to_set_p50_us=%.0f to_set_p99_us=%.0f wait_p50_us=%.0f wait_p99_us=%.0f paint_p50_us=%.0f "
        "paint_p99_us=%.0f render_p50_us=%.0f download_us=%.0f download_default_us=%.0f refresh_us=%lld unshown=%zu\n",
        percentile(latency, 0.5), percentile(latency, 0.99), *std::ranges::max_element(latency),
        percentile(decode, 0.5), latency.size(), percentile(to_set, 0.5), percentile(to_set, 0.99),
        percentile(wait, 0.5), percentile(wait, 0.99), percentile(paint, 0.5), percentile(paint, 0.99),
        percentile(render, 0.5), download_us, download_default_us, static_cast<long long>(paints.refresh_interval_us),
        unshown);
    return 0;
}
