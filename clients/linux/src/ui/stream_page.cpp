/*
 * Builds the widgets of a running session and ties them to the window and the engine. Decoded
 * frames arrive from a queue on the main context, become textures and are set on the picture,
 * while keyboard and mouse go through one shared Capture. What the page hangs on the window holds
 * weak widget references or a share of that Capture, and PageEnd takes it off again when the page
 * is hidden or destroyed. Hiding raises the stop flag as its last step, once the window's handlers
 * and the chord subscription are gone.
 */
#include "ui/stream_page.h"

#include <optional>
#include <utility>
#include <variant>

#include "base/overloaded.h"
#include "log/log.h"
#include "ui/frame_texture.h"
#include "ui/gobject_handles.h"
#include "ui/main_context_queue.h"
#include "ui/stream_page_input.h"

namespace kestrolan::desktop::ui {

namespace {

constexpr std::string_view kTarget = "kestrolan_client::ui_stream";
constexpr guint kFullscreenHintSeconds = 4;

constexpr const char* kCaptureHint = "Click the stream to capture input · Ctrl+Alt+Shift+Q releases";
constexpr const char* kFullscreenHint = "F11  ·  L1 + R1 + Start + Select  —  exit fullscreen";

GtkWidget* osd_label(const char* text, GtkAlign halign, GtkAlign valign) {
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_add_css_class(label, "osd");
    gtk_widget_set_halign(label, halign);
    gtk_widget_set_valign(label, valign);
    return label;
}

// ---- fullscreen: header bar and the hint

// The window's handler may outlive the page's widgets.
struct FullscreenView {
    GWeakPtr<AdwToolbarView> toolbar;
    GWeakPtr<GtkWidget> hint;
};

using WeakHint = GWeakPtr<GtkWidget>;

// The reference is weak because the timer may fire after the page has gone. Removing the source
// also runs its destroy notify, which frees the WeakHint.
gboolean hide_hint_cb(gpointer data) {
    if (auto hint = static_cast<WeakHint*>(data)->lock()) gtk_widget_set_visible(hint.get(), false);
    return G_SOURCE_REMOVE;
}

// Follows the window's state and not the button, so F11, the controller's chord and the window
// manager all bring the same change to the header bar and the hint.
void fullscreened_cb(GtkWindow* window, GParamSpec*, gpointer data) {
    auto* view = static_cast<FullscreenView*>(data);
    const bool fullscreen = gtk_window_is_fullscreen(window);
    if (auto toolbar = view->toolbar.lock()) adw_toolbar_view_set_reveal_top_bars(toolbar.get(), !fullscreen);
    auto hint = view->hint.lock();
    if (!hint) return;
    gtk_widget_set_visible(hint.get(), fullscreen);
    if (fullscreen) {
        // Each entry has its own timer; a later entry does not extend an
        // earlier one.
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kFullscreenHintSeconds, hide_hint_cb, new WeakHint(hint.get()),
                                   [](gpointer p) { delete static_cast<WeakHint*>(p); });
    }
}

void fullscreen_button_cb(GtkButton*, gpointer window) { toggle_fullscreen(GTK_WINDOW(window)); }

// ---- window activity

using Share = std::shared_ptr<Capture>;

// Without this, a key held while the user switches windows would stay down on the host, as its
// release goes to another window. Becoming active again does not capture.
void is_active_cb(GtkWindow* window, GParamSpec*, gpointer data) {
    if (!gtk_window_is_active(window)) (*static_cast<Share*>(data))->release();
}

// ---- leaving the page

// What the "hidden" handler needs. Whatever "hidden" has not undone yet is
// undone when the page goes, so the window never keeps a handler (and with
// it a share of the engine) of a page that no longer exists.
struct PageEnd {
    GWeakPtr<GtkWindow> window;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<gulong> fullscreened_handler;
    std::optional<gulong> is_active_handler;
    std::optional<EscapeChordRelay::Subscription> escape;

    PageEnd(GtkWindow* w, std::shared_ptr<std::atomic<bool>> stop_flag) : window(w), stop(std::move(stop_flag)) {}
    ~PageEnd() { unhook(); }
    PageEnd(const PageEnd&) = delete;
    PageEnd& operator=(const PageEnd&) = delete;

    // Runs twice in the usual course, from hidden_cb and from the destructor. Each id is taken out
    // before it is used, so the second run finds none. The handler is looked up first because GLib
    // warns when asked to disconnect one that is no longer there.
    void unhook() {
        const auto alive = window.lock();
        for (auto* held : {&fullscreened_handler, &is_active_handler}) {
            const auto id = std::exchange(*held, std::nullopt);
            if (id && alive && g_signal_handler_is_connected(alive.get(), *id)) {
                g_signal_handler_disconnect(alive.get(), *id);
            }
        }
    }
};

void hidden_cb(AdwNavigationPage*, gpointer data) {
    auto* end = static_cast<PageEnd*>(data);
    log::debug(kTarget, "stream page hidden — ending session");
    end->unhook();
    if (auto escape = std::exchange(end->escape, std::nullopt)) escape->cancel();
    // Comes after unhook, so the change of state this causes no longer reaches fullscreened_cb and
    // the page's widgets.
    if (const auto window = end->window.lock(); window && gtk_window_is_fullscreen(window.get())) {
        gtk_window_unfullscreen(window.get());
    }
    // Only raises the flag and returns; the main thread does not wait here for the session to end.
    end->stop->store(true);
}

// ---- the frame task

void after_paint_cb(GdkFrameClock*, gpointer data);

// What a paint observer is told, and the frame clock it is told from while
// the picture is realized. The clock is the window's, so it is hooked again
// on each realize.
struct PaintWatch {
    explicit PaintWatch(PaintObserver observer) : on_painted(std::move(observer)) {}
    ~PaintWatch() { unhook(); }
    PaintWatch(const PaintWatch&) = delete;
    PaintWatch& operator=(const PaintWatch&) = delete;

    // Unhooking first keeps a second hook from leaving two handlers behind. The clock is held by
    // reference so that it is still there to disconnect from. The handler's data is a bare `this`,
    // so it must be gone before the watch is, which the destructor sees to.
    void hook(GdkFrameClock* frame_clock) {
        unhook();
        clock = ref_object(frame_clock);
        handler = g_signal_connect(frame_clock, "after-paint", G_CALLBACK(after_paint_cb), this);
    }
    void unhook() {
        if (clock && handler != 0) g_signal_handler_disconnect(clock.get(), handler);
        handler = 0;
        clock.reset();
    }

    PaintObserver on_painted;
    std::optional<PaintedPicture> pending;  // set since the last paint
    GObjectPtr<GdkFrameClock> clock;
    gulong handler = 0;
};

using SharedWatch = std::shared_ptr<PaintWatch>;

// A picture set before the clock's paint phase is drawn in it, so the first
// after-paint since the set is the one that showed it.
void after_paint_cb(GdkFrameClock*, gpointer data) {
    auto* watch = static_cast<PaintWatch*>(data);
    // Emptied before the observer is told, so later paints that bring no new picture report
    // nothing.
    if (auto painted = std::exchange(watch->pending, std::nullopt)) watch->on_painted(*painted);
}

void picture_realize_cb(GtkWidget* picture, gpointer data) {
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(picture)) (*static_cast<SharedWatch*>(data))->hook(clock);
}

void picture_unrealize_cb(GtkWidget*, gpointer data) { (*static_cast<SharedWatch*>(data))->unhook(); }

// Must run before the picture is realized: one that already is sends no "realize", and its clock
// would stay unhooked until the next time. Each of the two handlers owns a share of the watch.
void watch_paints(GtkWidget* picture, const SharedWatch& watch) {
    for (auto [signal, handler] : {std::pair{"realize", G_CALLBACK(picture_realize_cb)},
                                   std::pair{"unrealize", G_CALLBACK(picture_unrealize_cb)}}) {
        connect_with_data(picture, signal, handler, std::make_unique<SharedWatch>(watch));
    }
}

// What the two callbacks of the frame queue share. It is an object of its own because `source` is
// known only after the queue is attached, when the callbacks already exist. The weak picture lets
// the page go while the queue is still open.
struct FrameTask {
    GWeakPtr<GtkPicture> picture;
    ColorStatePtr color_state;
    SharedWatch watch;  // null unless someone measures the paints
    guint source = 0;
    bool ended = false;

    FrameTask(GtkPicture* p, SharedWatch paint_watch)
        : picture(p), color_state(bt709_narrow_color_state()), watch(std::move(paint_watch)) {}
};

void start_frame_task(Receiver<session::DecodedFrame> frames, GtkWidget* picture, PaintObserver on_painted) {
    SharedWatch watch;
    if (on_painted) {
        watch = std::make_shared<PaintWatch>(std::move(on_painted));
        watch_paints(picture, watch);
    }
    auto task = std::make_shared<FrameTask>(GTK_PICTURE(picture), std::move(watch));
    task->source = attach_to_main_context<session::DecodedFrame>(
        std::move(frames),
        [task](session::DecodedFrame frame) {
            if (task->ended) return;  // frames drained after the end are released unseen
            auto shown = task->picture.lock();
            // The first frame to find the picture gone ends the task. `ended` is set before the
            // source is removed, so a later call returns at once and does not remove the same id
            // again, which GLib would warn about.
            if (!shown) {
                task->ended = true;
                g_source_remove(task->source);
                return;
            }
            PaintedPicture painted{
                .frame_id = frame.stamps.frame_id, .decode_time = frame.stamps.decode_time, .set_at = {}};
            const bool set = show_frame(shown.get(), std::move(frame.picture), task->color_state.get());
            // A picture that could not be set leaves `pending` alone, so an earlier one still
            // waiting for its paint is reported all the same.
            if (set && task->watch) {
                painted.set_at = std::chrono::steady_clock::now();
                // Overwrites one not yet painted: with frames 7 and 8 set between two paints, only
                // 8 is reported.
                task->watch->pending = painted;
            }
        },
        [task] { task->ended = true; });
}

// The dmabuf texture, or null after logging why GDK refused it.
TexturePtr imported_texture(GtkPicture* picture, session::DmabufFrame frame, GdkColorState* color_state) {
    auto texture = dmabuf_texture(std::move(frame), gtk_widget_get_display(GTK_WIDGET(picture)), color_state);
    if (texture) return std::move(*texture);
    log::warn(kTarget, "dmabuf texture import failed", {{"error", texture.error()}});
    return nullptr;
}

}  // namespace

bool show_frame(GtkPicture* picture, session::DecodedPicture frame, GdkColorState* color_state) {
    TexturePtr texture = std::visit(
        Overloaded{
            [](session::SoftwareFrame& software) { return software_texture(std::move(software)); },
            [&](session::DmabufFrame& dmabuf) { return imported_texture(picture, std::move(dmabuf), color_state); },
        },
        frame);
    // The picture keeps its previous paintable, so the last good frame stays on screen.
    if (!texture) return false;
    // The picture takes its own reference, so the one held here can end with the function.
    gtk_picture_set_paintable(picture, GDK_PAINTABLE(texture.get()));
    return true;
}

// Puts the tree together from the picture outwards: offload, overlay with its labels, toolbar
// view, page. Each parent takes over its floating child, so only the page is left floating for the
// caller.
StreamPage build_stream_page(GtkWindow* window, std::shared_ptr<engine::NativeClient> client,
                             Receiver<session::DecodedFrame> frames, EscapeChordRelay& escape_chords,
                             std::shared_ptr<std::atomic<bool>> stop, bool inhibit_shortcuts, std::string title,
                             PaintObserver on_painted) {
    GtkWidget* picture = gtk_picture_new();
    gtk_picture_set_content_fit(GTK_PICTURE(picture), GTK_CONTENT_FIT_CONTAIN);
    // Lets GTK pass a dmabuf to the compositor on a subsurface where that is possible. The black
    // background stands behind the bars that CONTAIN leaves when the shapes differ.
    GtkWidget* offload = gtk_graphics_offload_new(picture);
    gtk_graphics_offload_set_black_background(GTK_GRAPHICS_OFFLOAD(offload), TRUE);

    GtkWidget* stats = osd_label("", GTK_ALIGN_START, GTK_ALIGN_START);
    // Gives all digits the same width, so the text does not shift as its numbers change.
    gtk_widget_add_css_class(stats, "numeric");
    gtk_widget_set_margin_start(stats, 12);
    gtk_widget_set_margin_top(stats, 12);

    GtkWidget* capture_hint = osd_label(kCaptureHint, GTK_ALIGN_CENTER, GTK_ALIGN_END);
    gtk_widget_set_margin_bottom(capture_hint, 24);
    gtk_widget_set_visible(capture_hint, false);

    GtkWidget* fullscreen_hint = osd_label(kFullscreenHint, GTK_ALIGN_CENTER, GTK_ALIGN_START);
    gtk_widget_set_margin_top(fullscreen_hint, 12);
    gtk_widget_set_visible(fullscreen_hint, false);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), offload);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), stats);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), capture_hint);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), fullscreen_hint);
    // The key controller sits on the overlay, which gets keys only while it or a child has the
    // focus; an overlay cannot take it by default.
    gtk_widget_set_focusable(overlay, TRUE);

    // Taken before the next line moves `client` away; made after it, the weak pointer would be
    // empty.
    const std::weak_ptr<engine::NativeClient> session = client;
    auto capture = std::make_shared<Capture>(std::move(client), window, overlay, capture_hint, inhibit_shortcuts);

    GtkWidget* header = adw_header_bar_new();
    GtkWidget* fullscreen_button = gtk_button_new_from_icon_name("view-fullscreen-symbolic");
    gtk_widget_set_tooltip_text(fullscreen_button, "Fullscreen (F11)");
    g_signal_connect(fullscreen_button, "clicked", G_CALLBACK(fullscreen_button_cb), window);
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), fullscreen_button);

    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), header);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), overlay);

    // The window outlives the page, so the ids of the handlers on it are kept for PageEnd.
    // Handlers on the page's own widgets go with those widgets.
    const gulong fullscreened =
        connect_with_data(window, "notify::fullscreened", G_CALLBACK(fullscreened_cb),
                          std::make_unique<FullscreenView>(GWeakPtr<AdwToolbarView>(ADW_TOOLBAR_VIEW(toolbar)),
                                                           GWeakPtr<GtkWidget>(fullscreen_hint)));

    AdwNavigationPage* page = adw_navigation_page_new_with_tag(toolbar, title.c_str(), "stream");

    start_frame_task(std::move(frames), picture, std::move(on_painted));

    // Has to happen before the caller shows the page, since the overlay's first "map" is what
    // starts the capture.
    Capture::attach_controllers(capture);
    const gulong is_active =
        connect_with_data(window, "notify::is-active", G_CALLBACK(is_active_cb), std::make_unique<Share>(capture));

    auto end = std::make_unique<PageEnd>(window, std::move(stop));
    end->fullscreened_handler = fullscreened;
    end->is_active_handler = is_active;
    // The callback owns a share of the Capture, and through it of the engine, which is why
    // hidden_cb cancels the subscription. Both of its steps do nothing when there is nothing to
    // leave or release, so the chord may fire at any time.
    end->escape = escape_chords.subscribe(session, [capture] {
        if (const auto w = capture->window(); w && gtk_window_is_fullscreen(w.get())) gtk_window_unfullscreen(w.get());
        capture->release();
    });
    // The handler's data owns `end`, so PageEnd's destructor runs when the page goes, even if
    // "hidden" never came.
    connect_with_data(page, "hidden", G_CALLBACK(hidden_cb), std::move(end));

    return StreamPage{page, GTK_LABEL(stats)};
}

}  // namespace kestrolan::desktop::ui
