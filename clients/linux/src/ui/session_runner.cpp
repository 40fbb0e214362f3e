#include "ui/session_runner.h"

#include <algorithm>
#include <format>
#include <type_traits>
#include <utility>

#include "base/host_address.h"
#include "base/queue.h"
#include "log/log.h"
#include "trust/fingerprint_text.h"
#include "trust/known_hosts.h"
#include "ui/hosts_page.h"
#include "ui/main_context_queue.h"
#include "ui/session_choices.h"
#include "ui/stream_page.h"
#include "ui/trust_decision.h"
#include "ui/trust_dialogs.h"

namespace kestrolan::desktop::ui {
namespace {

constexpr std::string_view kTarget = "kestrolan_client::app";

// The monitor the window is shown on, when GDK can tell.
std::optional<MonitorInfo> window_monitor(const App& app) {
    auto window = app.window.lock();
    if (!window) return std::nullopt;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window.get()));
    GdkDisplay* display = gdk_display_get_default();
    if (!surface || !display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
    if (!monitor) return std::nullopt;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    return MonitorInfo{
        .width = static_cast<std::uint32_t>(std::max(geometry.width, 0)),
        .height = static_cast<std::uint32_t>(std::max(geometry.height, 0)),
        .scale_factor = gdk_monitor_get_scale_factor(monitor),
        .refresh_mhz = static_cast<std::uint32_t>(std::max(gdk_monitor_get_refresh_rate(monitor), 0)),
    };
}

// What the session UI task holds between events.
struct SessionTask {
    std::shared_ptr<App> app;
    ConnectRequest request;
    std::optional<Receiver<session::DecodedFrame>> frames;  // handed to the stream page once connected
    session::StopFlag stop;
    // The engine the pad went to, named when the session lets it go; none
    // before it connects.
    std::weak_ptr<engine::NativeClient> attached;
    bool first_use = false;
    bool inhibit_shortcuts = true;
    bool over = false;  // after Failed or Ended: later events change nothing
    GWeakPtr<AdwNavigationPage> page;
    GWeakPtr<GtkLabel> stats;

    void finish() {
        over = true;
        page = GWeakPtr<AdwNavigationPage>();
        stats = GWeakPtr<GtkLabel>();
        frames.reset();
        stop.reset();
        app.reset();
    }

    void pop_to_hosts() const {
        if (auto nav = app->nav.lock()) adw_navigation_view_pop_to_tag(nav.get(), kTag);
    }

    void on_connected(session::Connected& event) {
        if (first_use) {
            const std::string fp_hex = trust::hex(event.host_fingerprint);
            auto hosts = trust::KnownHosts::load();
            hosts.upsert(
                {.name = request.name, .addr = request.addr, .port = request.port, .fp_hex = fp_hex, .paired = false});
            // The session goes on without the entry; the next connection
            // asks again.
            (void)hosts.save();
            show_toast(*app, std::string(kTrustedOnFirstUseToast) + fp_hex.substr(0, 16) + "…");
        }
        log::debug(kTarget, "connected — pushing stream page", {{"mode", event.mode}});
        std::string title =
            std::format("{} · {}×{}@{}", request.name, event.mode.width, event.mode.height, event.mode.refresh_hz);
        attached = event.client;
        (void)app->gamepad->service.ctl_tx.send(devices::AttachCtl{event.client});

        auto window = app->window.lock();
        auto nav = app->nav.lock();
        if (!window || !nav || !frames) {
            // No window to show the stream in: nobody could ever end the
            // session by hiding its page, so end it here.
            stop->store(true);
            return;
        }
        auto built = build_stream_page(GTK_WINDOW(window.get()), event.client, std::move(*frames),
                                       app->gamepad->escape_chords, stop, inhibit_shortcuts, std::move(title));
        frames.reset();
        adw_navigation_view_push(nav.get(), built.page);
        page = GWeakPtr<AdwNavigationPage>(built.page);
        stats = GWeakPtr<GtkLabel>(built.stats);
    }

    void on_stats(const session::Stats& event) const {
        auto label = stats.lock();
        if (!label) return;
        const std::string text = stats_text(event);
        gtk_label_set_text(label.get(), text.c_str());
        // The label as the user reads it, for whoever watches the log, and
        // the figures unrounded: a small stream reads "0.0 Mbit/s".
        log::debug(kTarget, "stream statistics", {{"text", text}, {"fps", event.fps}, {"mbps", event.mbps}});
    }

    void on_failed(const session::Failed& event) {
        log::warn(kTarget, "connect failed", {{"msg", event.msg}, {"trust_rejected", event.trust_rejected}});
        app->busy = false;
        if (event.trust_rejected && !first_use) {
            show_toast(*app, std::string(kFingerprintChangedToast));
            pin_dialog(app, request);
        } else {
            show_toast(*app, event.msg);
        }
        finish();
    }

    // Releases the pad unless another session has taken it over since. A
    // session that never connected names no engine, and changes nothing.
    void detach() const { (void)app->gamepad->service.ctl_tx.send(devices::DetachCtl{attached}); }

    void on_ended(const session::Ended& event) {
        detach();
        pop_to_hosts();
        if (event.reason) show_toast(*app, *event.reason);
        app->busy = false;
        finish();
    }

    // The session thread went away without a last word.
    void on_closed() {
        if (over) return;
        detach();
        pop_to_hosts();
        app->busy = false;
        finish();
    }

    void on_event(session::SessionEvent event) {
        if (over) return;
        std::visit(
            [this]<class E>(E& e) {
                if constexpr (std::is_same_v<E, session::Connected>) {
                    on_connected(e);
                } else if constexpr (std::is_same_v<E, session::Stats>) {
                    on_stats(e);
                } else if constexpr (std::is_same_v<E, session::Failed>) {
                    on_failed(e);
                } else {
                    on_ended(e);
                }
            },
            event);
    }
};

// A session that ends before its thread would start: its one event is the
// failure the pump reports when the connect is refused, sent through the same
// queue, so the UI hears it as it always has.
session::Handles refused_session(const KestrolanError& error) {
    auto events = make_unbounded<session::SessionEvent>();
    auto frames = make_bounded<session::DecodedFrame>(session::kDecodedFrameQueueCapacity);
    (void)events.sender.send(session::SessionEvent(session::failure_event(error)));
    return session::Handles{std::move(events.receiver), std::move(frames.receiver),
                            std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace

void start_session(const std::shared_ptr<App>& app, ConnectRequest request, std::optional<quic::Fingerprint> pin) {
    if (app->busy) return;
    app->busy = true;
    if (app->launch_session) {
        app->launch_session(app, std::move(request), pin);
    } else {
        run_session(app, std::move(request), pin);
    }
}

void run_session(const std::shared_ptr<App>& app, ConnectRequest request, std::optional<quic::Fingerprint> pin) {
    const config::Settings& settings = *app->settings;
    // The host is read once, here, before a thread starts or the decoder
    // opens; everything after takes the address.
    auto host = parse_host(request.addr, request.port, AddressRule::Engine);
    if (!host) {
        follow_session(app, std::move(request), refused_session(host.error()), !pin.has_value(),
                       settings.inhibit_shortcuts);
        return;
    }
    const StoredMode stored{settings.width, settings.height, settings.refresh_hz};
    const auto monitor = mode_needs_monitor(stored) ? window_monitor(*app) : std::nullopt;
    std::optional<devices::PadInfo> forwarded;
    if (app->gamepad->service.active_pad) forwarded = app->gamepad->service.active_pad->get();

    session::SessionParams params;
    params.host = *host;
    params.identity = app->identity;
    params.mode = choose_mode(stored, monitor);
    params.bitrate_kbps = settings.bitrate_kbps;
    params.mic_enabled = settings.mic_enabled;
    params.pin = pin;
    params.compositor = choose_compositor(settings.compositor);
    params.gamepad = choose_gamepad(settings.gamepad, forwarded);

    follow_session(app, std::move(request), session::start(std::move(params)), !pin.has_value(),
                   settings.inhibit_shortcuts);
}

void follow_session(const std::shared_ptr<App>& app, ConnectRequest request, session::Handles handles, bool first_use,
                    bool inhibit_shortcuts) {
    auto task = std::make_shared<SessionTask>();
    task->app = app;
    task->request = std::move(request);
    task->frames = std::move(handles.frames);
    task->stop = std::move(handles.stop);
    task->first_use = first_use;
    task->inhibit_shortcuts = inhibit_shortcuts;
    attach_to_main_context<session::SessionEvent>(
        std::move(handles.events), [task](session::SessionEvent event) { task->on_event(std::move(event)); },
        [task] { task->on_closed(); });
}

std::string stats_text(const session::Stats& stats) {
    return std::format("{:.0f} fps · {:.1f} Mbit/s · dec {:.1f} ms · lat {:.1f} ms", stats.fps, stats.mbps,
                       stats.decode_ms, stats.latency_ms);
}

}  // namespace kestrolan::desktop::ui
