// The stream page in a real window on an X display (tools/test/with xvfb),
// driven by real X input through xdotool, with openbox as the window manager
// so that fullscreen works. What the page sends to the host is read from the
// engine's input queue.
#include "ui/stream_page.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main_loop_wait.h"
#include "session/pump.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "theme_icons.h"

namespace kestrolan::desktop::ui {
namespace {

using ui_test::drain_main_loop;
using ui_test::spin_until;

using namespace std::chrono_literals;
namespace kt = kestrolan::testing;

constexpr std::uint8_t kVkA = 0x41;
constexpr std::uint8_t kVkF11 = 0x7A;

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = kt::run_capture(args);
    ASSERT_TRUE(out) << out.error();
}

engine::InputEvent key(engine::InputKind kind, std::uint32_t vk) {
    return engine::InputEvent{.kind = kind, .code = vk};
}

std::string describe(const std::vector<engine::InputEvent>& events) {
    std::string s;
    for (const auto& e : events) {
        s += std::format("[{} code={:#x} x={} y={} extra={:#x}] ", static_cast<int>(e.kind), e.code, e.x, e.y, e.extra);
    }
    return s;
}

// A position at the page's centre, where click_centre clicks, in the
// stream's 1920×1080.
bool at_the_centre(const engine::InputEvent& e) {
    return e.kind == engine::InputKind::PointerAbs && std::abs(e.x - 960) <= 2 && std::abs(e.y - 540) <= 2 &&
           e.extra == ((1920U << 16) | 1080U);
}

GtkPicture* picture_of(GtkWidget* overlay) {
    GtkWidget* offload = gtk_overlay_get_child(GTK_OVERLAY(overlay));
    return GTK_PICTURE(gtk_graphics_offload_get_child(GTK_GRAPHICS_OFFLOAD(offload)));
}

class StreamPageOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(ui_test::wait_for_window_manager()) << "the test display has no window manager";
        adw_init();
        // Page transitions end at once, so "hidden" follows a pop directly.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }

    void SetUp() override {
        auto queues = engine::NativeClient::make_queues();
        sent_ = std::move(queues.worker.input_rx);
        client_ = engine::NativeClient::from_ends(std::move(queues.app), Mode{1920, 1080, 60});
        auto [frames_tx, frames_rx] = make_bounded<session::DecodedFrame>(session::kDecodedFrameQueueCapacity);
        frames_ = std::move(frames_tx);

        window_ = GTK_WINDOW(adw_window_new());
        gtk_window_set_title(window_, kTitle);
        gtk_window_set_default_size(window_, 960, 660);
        view_ = ADW_NAVIGATION_VIEW(adw_navigation_view_new());
        adw_navigation_view_add(view_, adw_navigation_page_new_with_tag(gtk_label_new("hosts"), "Hosts", "hosts"));
        adw_window_set_content(ADW_WINDOW(window_), GTK_WIDGET(view_));

        page_ =
            build_stream_page(window_, client_, std::move(frames_rx), relay_, stop_, false, "Test host · 1920×1080@60",
                              [this](const PaintedPicture& painted) {
                                  // What the picture showed when the paint was reported.
                                  GdkPaintable* shown = gtk_picture_get_paintable(picture_of(overlay_));
                                  painted_.push_back({painted, shown ? gdk_texture_get_width(GDK_TEXTURE(shown)) : 0});
                              });
        adw_navigation_view_push(view_, page_.page);
        overlay_ = gtk_widget_get_parent(GTK_WIDGET(page_.stats));
        capture_hint_ = gtk_widget_get_next_sibling(GTK_WIDGET(page_.stats));
        fullscreen_hint_ = gtk_widget_get_next_sibling(capture_hint_);
        toolbar_ = gtk_widget_get_ancestor(overlay_, ADW_TYPE_TOOLBAR_VIEW);
        gtk_window_present(window_);
        ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(window_) && gtk_widget_has_focus(overlay_); }))
            << "the window never became active with the stream focused";
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_width(overlay_) > 100; }));
    }

    void TearDown() override {
        if (window_) {
            EXPECT_TRUE(ui_test::destroy_window(window_)) << "the window outlived its destruction";
        }
    }

    // The X window of the test window, found by its title.
    std::string xid() {
        if (xid_.empty()) {
            auto found = kt::run_capture({"xdotool", "search", "--name", kTitle});
            EXPECT_TRUE(found) << found.error();
            if (found) xid_ = found->substr(0, found->find('\n'));
        }
        return xid_;
    }

    // Moves the pointer to (x, y) of the overlay.
    void move_to(double x, double y) {
        graphene_point_t at{};
        const graphene_point_t origin = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
        ASSERT_TRUE(gtk_widget_compute_point(overlay_, GTK_WIDGET(window_), &origin, &at));
        double sx = 0;
        double sy = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(window_), &sx, &sy);
        xdotool({"mousemove", "--window", xid(), std::to_string(static_cast<int>(at.x + sx)),
                 std::to_string(static_cast<int>(at.y + sy))});
    }

    void click_centre(int button = 1) {
        move_to(gtk_widget_get_width(overlay_) / 2.0, gtk_widget_get_height(overlay_) / 2.0);
        xdotool({"click", std::to_string(button)});
    }

    // Everything sent until `last` (inclusive) arrives.
    std::vector<engine::InputEvent> sent_until(const std::function<bool(const engine::InputEvent&)>& last) {
        std::vector<engine::InputEvent> out;
        const bool seen = spin_until([&] {
            while (auto e = sent_.try_recv()) {
                out.push_back(*e);
                if (last(*e)) return true;
            }
            return false;
        });
        EXPECT_TRUE(seen) << "still waiting after " << describe(out);
        return out;
    }
    std::vector<engine::InputEvent> sent_until(const engine::InputEvent& last) {
        return sent_until([&](const engine::InputEvent& e) { return e == last; });
    }

    // The KeyUp that releasing the capture sends for a key still held; the
    // server's auto-repeat may have sent more KeyDowns before it.
    // Pointer positions (a window appearing over the pointer moves it under
    // the stream) are left out.
    void expect_released_while_held(std::uint8_t vk) {
        auto events = sent_until([](const engine::InputEvent& e) { return e.kind == engine::InputKind::KeyUp; });
        std::erase_if(events, [](const engine::InputEvent& e) { return e.kind == engine::InputKind::PointerAbs; });
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), key(engine::InputKind::KeyUp, vk)) << describe(events);
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i], key(engine::InputKind::KeyDown, vk)) << describe(events);
        }
    }

    // A key typed now as the sentinel: everything sent before it, without it.
    std::vector<engine::InputEvent> sent_before_sentinel() {
        xdotool({"key", "a"});
        auto out = sent_until(key(engine::InputKind::KeyUp, kVkA));
        EXPECT_GE(out.size(), 2U);
        if (out.size() >= 2) {
            EXPECT_EQ(out[out.size() - 2], key(engine::InputKind::KeyDown, kVkA));
            out.resize(out.size() - 2);
        }
        return out;
    }

    // What a captured click at the centre sent, up to its release: the
    // pointer's position, the press, and the release, with nothing between
    // but the pointer where it rests (every motion is sent).
    static void expect_a_click_at_the_centre(const std::vector<engine::InputEvent>& click) {
        const auto down = std::ranges::find(click, key(engine::InputKind::MouseDown, 1));
        ASSERT_NE(down, click.end()) << describe(click);
        ASSERT_NE(down, click.begin()) << "no position before the press: " << describe(click);
        EXPECT_TRUE(at_the_centre(*(down - 1))) << describe(click);
        ASSERT_EQ(click.back(), key(engine::InputKind::MouseUp, 1)) << describe(click);
        EXPECT_TRUE(std::all_of(down + 1, click.end() - 1, at_the_centre)) << describe(click);
    }

    // A click at the centre while input is released: it captures, and
    // neither it nor anything before it is sent.
    void expect_the_click_only_captures() {
        click_centre();
        ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(capture_hint_); }));
        // The page sends on this thread: what it sent until the press that
        // captured is all queued by now.
        std::vector<engine::InputEvent> until_captured;
        while (auto e = sent_.try_recv()) until_captured.push_back(*e);
        EXPECT_EQ(describe(until_captured), "") << "sent while released";
        // From the capture on every motion is sent, and the toolkit may
        // report the pointer once more where the click left it; the click's
        // release is not sent, nor anything else.
        auto since = sent_before_sentinel();
        std::erase_if(since, at_the_centre);
        EXPECT_EQ(describe(since), "") << "sent for the click that captured";
    }

    static constexpr const char* kTitle = "stream-page-itest";
    std::string xid_;

    Receiver<engine::InputEvent> sent_;
    std::shared_ptr<engine::NativeClient> client_;
    Sender<session::DecodedFrame> frames_;
    EscapeChordRelay relay_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    GtkWindow* window_ = nullptr;
    AdwNavigationView* view_ = nullptr;
    StreamPage page_;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* capture_hint_ = nullptr;
    GtkWidget* fullscreen_hint_ = nullptr;
    GtkWidget* toolbar_ = nullptr;

    struct Painted {
        PaintedPicture picture;
        int shown_width = 0;
    };
    std::vector<Painted> painted_;
};

TEST_F(StreamPageOnX, BuildsTheWidgetsAsShown) {
    EXPECT_STREQ(adw_navigation_page_get_tag(page_.page), "stream");
    EXPECT_STREQ(adw_navigation_page_get_title(page_.page), "Test host · 1920×1080@60");
    EXPECT_STREQ(gtk_label_get_text(page_.stats), "");
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(page_.stats), "osd"));
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(page_.stats), "numeric"));
    EXPECT_EQ(gtk_widget_get_margin_start(GTK_WIDGET(page_.stats)), 12);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(capture_hint_)),
                 "Click the stream to capture input · Ctrl+Alt+Shift+Q releases");
    EXPECT_EQ(gtk_widget_get_margin_bottom(capture_hint_), 24);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(fullscreen_hint_)),
                 "F11  ·  L1 + R1 + Start + Select  —  exit fullscreen");
    EXPECT_FALSE(gtk_widget_get_visible(capture_hint_)) << "mapping the page captures input";
    EXPECT_FALSE(gtk_widget_get_visible(fullscreen_hint_));
    GtkWidget* offload = gtk_overlay_get_child(GTK_OVERLAY(overlay_));
    ASSERT_TRUE(GTK_IS_GRAPHICS_OFFLOAD(offload));
    EXPECT_TRUE(gtk_graphics_offload_get_black_background(GTK_GRAPHICS_OFFLOAD(offload)));
    GtkWidget* picture = gtk_graphics_offload_get_child(GTK_GRAPHICS_OFFLOAD(offload));
    EXPECT_EQ(gtk_picture_get_content_fit(GTK_PICTURE(picture)), GTK_CONTENT_FIT_CONTAIN);
    EXPECT_TRUE(adw_toolbar_view_get_reveal_top_bars(ADW_TOOLBAR_VIEW(toolbar_)));
    // The fullscreen button shows its icon, not the missing-image picture.
    const auto drawn = ui_test::icon_names_drawn(toolbar_);
    ASSERT_TRUE(drawn.contains("view-fullscreen-symbolic"));
    for (const auto& [name, found] : drawn) EXPECT_TRUE(found) << name << " has no picture in the icon theme";
}

TEST_F(StreamPageOnX, KeysClicksAndWheelReachTheHost) {
    xdotool({"key", "a"});
    EXPECT_EQ(sent_until(key(engine::InputKind::KeyUp, kVkA)),
              (std::vector{key(engine::InputKind::KeyDown, kVkA), key(engine::InputKind::KeyUp, kVkA)}));

    click_centre();
    expect_a_click_at_the_centre(sent_until(key(engine::InputKind::MouseUp, 1)));

    xdotool({"click", "4"});  // wheel up
    const auto wheel = sent_until([](const engine::InputEvent& e) { return e.kind == engine::InputKind::Scroll; });
    EXPECT_EQ(wheel.back(), (engine::InputEvent{.kind = engine::InputKind::Scroll, .code = 0, .x = 120}));
}

TEST_F(StreamPageOnX, ChordReleasesAndTheNextClickOnlyCaptures) {
    xdotool({"key", "ctrl+alt+shift+q"});
    auto chord = sent_until(
        [n = 0](const engine::InputEvent& e) mutable { return e.kind == engine::InputKind::KeyUp && ++n == 3; });
    ASSERT_EQ(chord.size(), 6U) << describe(chord);
    std::vector<std::uint32_t> down;
    std::vector<std::uint32_t> up;
    for (std::size_t i = 0; i < 3; ++i) down.push_back(chord[i].code);
    for (std::size_t i = 3; i < 6; ++i) up.push_back(chord[i].code);
    std::ranges::sort(down);
    std::ranges::sort(up);
    EXPECT_EQ(down, (std::vector<std::uint32_t>{0xA0, 0xA2, 0xA4})) << describe(chord);  // Shift, Ctrl, Alt
    EXPECT_EQ(up, down);
    EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(capture_hint_); }));

    // Released: the first click captures and is not passed on; keys typed
    // before it stay with the window.
    xdotool({"key", "b"});
    expect_the_click_only_captures();

    click_centre();
    expect_a_click_at_the_centre(sent_until(key(engine::InputKind::MouseUp, 1)));
}

TEST_F(StreamPageOnX, FocusLossReleasesHeldKeysAtOnce) {
    xdotool({"keydown", "a"});
    sent_until(key(engine::InputKind::KeyDown, kVkA));

    GtkWindow* other = GTK_WINDOW(gtk_window_new());
    gtk_window_present(other);
    ASSERT_TRUE(spin_until([&] { return !gtk_window_is_active(window_); }));
    expect_released_while_held(kVkA);
    xdotool({"keyup", "a"});  // the physical release, now elsewhere
    gtk_window_destroy(other);

    gtk_window_present(window_);
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(window_); }));
    expect_the_click_only_captures();
}

TEST_F(StreamPageOnX, F11TogglesFullscreenAndIsNeverSent) {
    xdotool({"key", "F11"});
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_fullscreen(window_); }));
    EXPECT_FALSE(adw_toolbar_view_get_reveal_top_bars(ADW_TOOLBAR_VIEW(toolbar_)));
    EXPECT_TRUE(gtk_widget_get_visible(fullscreen_hint_));
    // The hint goes by itself (after 4 s).
    EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_visible(fullscreen_hint_); }));
    EXPECT_TRUE(gtk_window_is_fullscreen(window_));

    xdotool({"key", "F11"});
    ASSERT_TRUE(spin_until([&] { return !gtk_window_is_fullscreen(window_); }));
    EXPECT_TRUE(adw_toolbar_view_get_reveal_top_bars(ADW_TOOLBAR_VIEW(toolbar_)));

    // Not captured, F11 still toggles and still is not sent.
    xdotool({"key", "ctrl+alt+shift+q"});
    EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(capture_hint_); }));
    xdotool({"key", "F11"});
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_fullscreen(window_); }));
    xdotool({"key", "F11"});
    ASSERT_TRUE(spin_until([&] { return !gtk_window_is_fullscreen(window_); }));
    xdotool({"key", "ctrl+alt+shift+q"});
    EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_visible(capture_hint_); }));

    const auto before = sent_before_sentinel();
    EXPECT_EQ(std::ranges::count_if(before, [](const engine::InputEvent& e) { return e.code == kVkF11; }), 0)
        << describe(before);
}

TEST_F(StreamPageOnX, EscapeChordLeavesFullscreenAndReleases) {
    xdotool({"key", "F11"});
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_fullscreen(window_); }));
    xdotool({"keydown", "a"});
    sent_until(key(engine::InputKind::KeyDown, kVkA));

    relay_.deliver(devices::EscapeChord{client_});
    expect_released_while_held(kVkA);
    EXPECT_TRUE(spin_until([&] { return !gtk_window_is_fullscreen(window_); }));
    EXPECT_TRUE(gtk_widget_get_visible(capture_hint_));
    xdotool({"keyup", "a"});
}

TEST_F(StreamPageOnX, GoingBackLeavesFullscreenAndStopsTheSession) {
    kt::LogCapture cap("debug");
    xdotool({"key", "F11"});
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_fullscreen(window_); }));
    xdotool({"keydown", "a"});
    sent_until(key(engine::InputKind::KeyDown, kVkA));
    ASSERT_TRUE(relay_.has_subscriber());

    adw_navigation_view_pop(view_);
    ASSERT_TRUE(spin_until([&] { return stop_->load(); }));
    EXPECT_EQ(cap.count("DEBUG kestrolan_client::ui_stream: stream page hidden — ending session"), 1U);
    EXPECT_FALSE(relay_.has_subscriber());
    EXPECT_TRUE(spin_until([&] { return !gtk_window_is_fullscreen(window_); }));
    // Unmapping the stream released the capture.
    expect_released_while_held(kVkA);
    xdotool({"keyup", "a"});

    // The popped page is destroyed, and nothing it hooked into the window
    // keeps the engine alive; the window's fullscreen changes now reach no
    // handler of it (ASan would see one touch the freed page).
    EXPECT_TRUE(spin_until([&] { return client_.use_count() == 1; })) << client_.use_count() << " shares left";
    gtk_window_fullscreen(window_);
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_fullscreen(window_); }));
    gtk_window_unfullscreen(window_);
    ASSERT_TRUE(spin_until([&] { return !gtk_window_is_fullscreen(window_); }));
    EXPECT_EQ(client_.use_count(), 1);
}

// A decoder frame whose release the test can see: av_frame_free drops its
// one buffer, which clears `alive`.
struct WatchedFrame {
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    session::ffmpeg::FramePtr frame{av_frame_alloc()};

    WatchedFrame() {
        auto* flag = new std::shared_ptr<std::atomic<bool>>(alive);
        frame->buf[0] = av_buffer_create(
            nullptr, 0,
            [](void* opaque, std::uint8_t*) {
                auto* f = static_cast<std::shared_ptr<std::atomic<bool>>*>(opaque);
                (*f)->store(false);
                delete f;
            },
            flag, 0);
    }
};

// An NV12 picture of 64 × 36 in a memfd, with one plane of luma and one of
// chroma.
class Nv12Memfd {
public:
    Nv12Memfd() : fd_(memfd_create("nv12", MFD_CLOEXEC)) {
        if (fd_ >= 0 && ftruncate(fd_, 64 * 36 * 3 / 2) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Nv12Memfd() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

    session::DecodedFrame frame(std::uint64_t modifier, session::ffmpeg::FramePtr backing) const {
        return {.picture = session::DmabufFrame{.planes = {{fd_, 0, 64}, {fd_, 64 * 36, 64}},
                                                .modifier = modifier,
                                                .owner = session::ffmpeg::picture_owner(std::move(backing)),
                                                .width = 64,
                                                .height = 36,
                                                .fourcc = session::kFourccNv12},
                .stamps = {}};
    }

private:
    int fd_;
};

constexpr std::uint64_t kLinear = 0;
constexpr std::uint64_t kIntelXTiled = 0x0100000000000001;  // I915_FORMAT_MOD_X_TILED

session::DecodedFrame grey_frame(std::uint32_t width, std::uint32_t frame_id = 0) {
    return {.picture = session::SoftwareFrame{.rgba = std::vector<std::uint8_t>(width * 4 * 36, 0x80),
                                              .stride = width * 4,
                                              .width = width,
                                              .height = 36},
            .stamps = {.frame_id = frame_id, .decode_time = {}}};
}

// Runs the main loop until the window's frame clock has completed one more
// paint cycle.
void paint_once(GtkWidget* widget) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    ASSERT_NE(clock, nullptr);
    int cycles = 0;
    const gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &cycles);
    gtk_widget_queue_draw(widget);
    EXPECT_TRUE(spin_until([&] { return cycles > 0; })) << "the frame clock never painted";
    g_signal_handler_disconnect(clock, handler);
}

TEST_F(StreamPageOnX, DmabufImportFailureKeepsThePictureAndFreesTheFrame) {
    kt::LogCapture cap("debug");
    GtkPicture* picture = picture_of(overlay_);
    ASSERT_TRUE(frames_.try_send(grey_frame(64)));
    ASSERT_TRUE(spin_until([&] { return gtk_picture_get_paintable(picture) != nullptr; }));
    GdkPaintable* shown = gtk_picture_get_paintable(picture);
    EXPECT_EQ(gdk_texture_get_width(GDK_TEXTURE(shown)), 64);

    // The cairo renderer on X can read linear buffers only; a tiled one, as
    // a GPU decoder would hand over, cannot be imported.
    Nv12Memfd memory;
    ASSERT_GE(memory.fd(), 0);
    WatchedFrame backing;
    auto alive = backing.alive;
    ASSERT_TRUE(frames_.try_send(memory.frame(kIntelXTiled, std::move(backing.frame))));
    ASSERT_TRUE(spin_until([&] { return !alive->load(); })) << "the decoder frame was kept";
    EXPECT_EQ(gtk_picture_get_paintable(picture), shown);
    const auto warned = cap.matching("WARN kestrolan_client::ui_stream: dmabuf texture import failed error=");
    ASSERT_EQ(warned.size(), 1U) << (cap.lines().empty() ? "" : cap.lines().back());
    EXPECT_EQ(cap.count("ERROR"), 0U);

    // The session ending closes the queue; the task ends quietly. The close
    // is already signalled on the queue's descriptor, so the drain sees it.
    frames_.reset();
    drain_main_loop();
    EXPECT_EQ(gtk_picture_get_paintable(picture), shown);
}

TEST_F(StreamPageOnX, DmabufTextureKeepsTheFrameUntilGdkLetsGo) {
    kt::LogCapture cap("debug");
    GtkPicture* picture = picture_of(overlay_);
    Nv12Memfd memory;
    ASSERT_GE(memory.fd(), 0);
    WatchedFrame backing;
    auto alive = backing.alive;
    ASSERT_TRUE(frames_.try_send(memory.frame(kLinear, std::move(backing.frame))));
    ASSERT_TRUE(spin_until([&] { return GDK_IS_DMABUF_TEXTURE(gtk_picture_get_paintable(picture)); }))
        << (cap.lines().empty() ? "" : cap.lines().back());
    EXPECT_TRUE(alive->load()) << "freed while the picture still shows it";

    // The next picture replaces the texture; GDK then releases the frame.
    ASSERT_TRUE(frames_.try_send(grey_frame(32)));
    ASSERT_TRUE(spin_until([&] { return !alive->load(); })) << "the decoder frame outlived its texture";
    EXPECT_EQ(cap.count("dmabuf texture import failed"), 0U);
}

// What a measurement of the display path is told: each picture once, after
// the paint that showed it, by the id of its frame and with the decoder's
// time; pictures never shown (not importable, or replaced before a paint)
// are never reported.
TEST_F(StreamPageOnX, PaintObserverReportsEachPictureShownOnce) {
    using std::chrono::milliseconds;
    auto first = grey_frame(64, 7);
    first.stamps.decode_time = milliseconds(3);
    ASSERT_TRUE(frames_.try_send(std::move(first)));
    ASSERT_TRUE(spin_until([&] { return !painted_.empty(); })) << "no paint reported";
    ASSERT_EQ(painted_.size(), 1U);
    EXPECT_EQ(painted_[0].picture.frame_id, 7U);
    EXPECT_EQ(painted_[0].picture.decode_time, milliseconds(3));
    EXPECT_EQ(painted_[0].shown_width, 64);
    EXPECT_LE(painted_[0].picture.set_at, std::chrono::steady_clock::now());

    // Later paints show the same picture: nothing more to report.
    paint_once(overlay_);
    EXPECT_EQ(painted_.size(), 1U);

    // A tiled dmabuf cannot be imported; the picture stays and is not
    // reported again.
    Nv12Memfd memory;
    ASSERT_GE(memory.fd(), 0);
    WatchedFrame backing;
    auto alive = backing.alive;
    auto tiled = memory.frame(kIntelXTiled, std::move(backing.frame));
    tiled.stamps.frame_id = 8;
    ASSERT_TRUE(frames_.try_send(std::move(tiled)));
    ASSERT_TRUE(spin_until([&] { return !alive->load(); }));
    paint_once(overlay_);
    EXPECT_EQ(painted_.size(), 1U);

    // Two pictures in one go: the second replaces the first before the
    // window paints, so only the second was ever shown.
    ASSERT_TRUE(frames_.try_send(grey_frame(48, 9)));
    ASSERT_TRUE(frames_.try_send(grey_frame(32, 10)));
    ASSERT_TRUE(spin_until([&] { return painted_.size() > 1; })) << "no paint reported";
    paint_once(overlay_);
    ASSERT_EQ(painted_.size(), 2U);
    EXPECT_EQ(painted_[1].picture.frame_id, 10U);
    EXPECT_EQ(painted_[1].shown_width, 32);
    EXPECT_GE(painted_[1].picture.set_at, painted_[0].picture.set_at);
}

}  // namespace
}  // namespace kestrolan::desktop::ui
