// The program's one gamepad service as its windows share it: real windows
// from build_ui on an X display with a window manager, real SDL with a
// virtual pad plugged in on the service thread, and sessions whose engines
// the test holds, followed by each window exactly as it follows a real one.
#include "ui/program_gamepad.h"

#include <adwaita.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/background_threads.h"
#include "devices/virtual_gamepad.h"
#include "main_loop_wait.h"
#include "session/pump.h"
#include "test_application.h"
#include "testing/thread_state.h"
#include "testing/wait_until.h"
#include "ui/session_runner.h"
#include "ui/window.h"

namespace kestrolan::desktop::ui {
namespace {

namespace fs = std::filesystem;
namespace kt = kestrolan::testing;
using testing::EngineEnd;
using testing::PadRig;
using testing::VirtualPad;
using ui_test::drain_main_loop;
using ui_test::spin_until;

constexpr const char* kGamepadThread = "kestrolan-gamep";  // as the kernel keeps the name

GtkWindow* window_of(const App& app) { return GTK_WINDOW(app.window.lock().get()); }

bool shows_stream(const App& app) {
    auto nav = app.nav.lock();
    AdwNavigationPage* page = nav ? adw_navigation_view_get_visible_page(nav.get()) : nullptr;
    const char* tag = page ? adw_navigation_page_get_tag(page) : nullptr;
    return tag && std::string(tag) == "stream";
}

// A connected session as its thread reports it, with the thread's side in
// the test's hands.
class FakeSession {
public:
    explicit FakeSession(const std::shared_ptr<App>& app) {
        auto events = make_unbounded<session::SessionEvent>();
        auto frames = make_bounded<session::DecodedFrame>(session::kDecodedFrameQueueCapacity);
        events_ = std::move(events.sender);
        frames_ = std::move(frames.sender);
        app->busy = true;
        follow_session(app, ConnectRequest{"Desk", "127.0.0.1", 9777, std::nullopt, false},
                       session::Handles{std::move(events.receiver), std::move(frames.receiver),
                                        std::make_shared<std::atomic<bool>>(false)},
                       false, false);
        EXPECT_TRUE(events_.send(session::Connected{Mode{1280, 720, 60}, {}, engine.client}));
        EXPECT_TRUE(spin_until([&] { return shows_stream(*app); })) << "the stream page never showed";
    }

    // The host ended it: the window goes back to its hosts page.
    void end() {
        (void)events_.send(session::Ended{"The host ended the session"});
        events_.reset();
        frames_.reset();
    }

    // The pad buttons forwarded to this session so far, as flag and state.
    std::vector<std::pair<std::uint32_t, std::int32_t>> pad_buttons() {
        std::vector<std::pair<std::uint32_t, std::int32_t>> buttons;
        while (auto e = engine.input_rx.try_recv()) {
            // The stream page sends the keyboard and mouse through the same queue.
            if (e->kind == engine::InputKind::PadButton) buttons.emplace_back(e->code, e->x);
        }
        return buttons;
    }

    EngineEnd engine = EngineEnd::make();

private:
    Sender<session::SessionEvent> events_;
    Sender<session::DecodedFrame> frames_;
};

class ProgramGamepadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(ui_test::wait_for_window_manager()) << "the test display has no window manager";
        adw_init();
        // A popped page is hidden at once rather than after its transition.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrolan-gamepad-XXXXXX").string();
        home_ = mkdtemp(pattern.data());
        setenv("HOME", home_.c_str(), 1);
        start_program();
    }

    void TearDown() override {
        end_program();
        fs::remove_all(home_);
    }

    // A program as main starts it, up to its first window: the gamepad
    // service comes with that window, here with a way in for virtual pads.
    void start_program() {
        application_ = ui_test::register_test_application("GamepadTest");
        ASSERT_TRUE(application_);
        auto jobs = make_unbounded<devices::ServiceJob>();
        const auto gamepad = program_gamepad(GTK_APPLICATION(application_.get()), std::move(jobs.receiver));
        rig_.emplace(std::move(jobs.sender), gamepad->service.pads);
    }

    // The program's end, as main runs it, with every window still open.
    // True when every thread of it ended in time.
    bool stop_program() {
        const bool ended = kestrolan::stop_background_threads(kt::hang_deadline());
        // SDL went with the service and took the virtual pads along.
        if (rig_) rig_->forget_pads();
        return ended;
    }

    void end_program() {
        if (!application_) return;
        EXPECT_TRUE(stop_program()) << "a thread of the program never ended";
        for (auto& session : sessions_) session->end();
        while (!apps_.empty()) close_window(apps_.back());
        sessions_.clear();
        rig_.reset();
        drain_main_loop();
        application_.reset();
    }

    std::shared_ptr<App> open_window() {
        auto app = build_ui(GTK_APPLICATION(application_.get()), {});
        EXPECT_TRUE(app) << "no window";
        if (!app) return nullptr;
        apps_.push_back(app);
        EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_of(*app))); }))
            << "the window never showed";
        return app;
    }

    // As the user closes it. The window's state goes with it.
    void close_window(std::shared_ptr<App>& held) {
        // `held` may be one of apps_, which loses it here.
        auto app = std::exchange(held, nullptr);
        if (!app) return;
        std::erase_if(apps_, [&](const std::shared_ptr<App>& a) { return !a || a == app; });
        std::weak_ptr<App> weak = app;
        GtkWindow* window = window_of(*app);
        app.reset();
        if (window) {
            EXPECT_TRUE(ui_test::destroy_window(window)) << "the window outlived its destruction";
        }
        EXPECT_TRUE(spin_until([&] { return weak.expired(); })) << "the window's state outlived the window";
    }

    FakeSession& connect(const std::shared_ptr<App>& app) {
        sessions_.push_back(std::make_unique<FakeSession>(app));
        // The Attach has reached the service.
        rig_->settle();
        return *sessions_.back();
    }

    static void fullscreen(GtkWindow* window) {
        gtk_window_fullscreen(window);
        EXPECT_TRUE(spin_until([&] { return gtk_window_is_fullscreen(window); })) << "the window never went fullscreen";
    }

    void press(VirtualPad& pad, std::initializer_list<SDL_GamepadButton> buttons, bool down) {
        for (const SDL_GamepadButton b : buttons) rig_->set_button(pad, b, down);
    }

    GObjectPtr<AdwApplication> application_;
    std::optional<PadRig> rig_;
    std::vector<std::shared_ptr<App>> apps_;
    std::vector<std::unique_ptr<FakeSession>> sessions_;
    fs::path home_;
};

using Buttons = std::vector<std::pair<std::uint32_t, std::int32_t>>;

// Closing one of two windows leaves the pad working for the other: its
// input still reaches the other window's session, and that session's
// rumble still reaches the pad.
TEST_F(ProgramGamepadTest, ClosingOneWindowLeavesThePadWithTheOther) {
    auto first = open_window();
    auto second = open_window();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(kt::threads_named(kGamepadThread).size(), 1u) << "each window runs a gamepad service of its own";
    auto& pad = rig_->add_pad();
    FakeSession& session = connect(first);

    close_window(second);
    rig_->settle();

    press(pad, {SDL_GAMEPAD_BUTTON_SOUTH}, true);
    press(pad, {SDL_GAMEPAD_BUTTON_SOUTH}, false);
    EXPECT_EQ(session.pad_buttons(), (Buttons{{0x1000, 1}, {0x1000, 0}}));

    ASSERT_TRUE(session.engine.rumble_tx.try_send(engine::Rumble{0, 0x4000, 0xC000}));
    std::optional<testing::RumbleCall> rumble;
    while (!rumble && !HasFailure()) {
        const auto call = pad.next_call();
        if (const auto* r = std::get_if<testing::RumbleCall>(&call)) rumble = *r;
    }
    ASSERT_TRUE(rumble) << "the rumble never reached the pad";
    EXPECT_EQ(rumble->low, 0x4000);
    EXPECT_EQ(rumble->high, 0xC000);
}

// Two windows stream at once: the pad, and its escape chord, go to the
// session that connected last. The other session ending takes nothing from
// it; its own end lets the pad go.
TEST_F(ProgramGamepadTest, ThePadAndItsEscapeChordGoToTheSessionThatAttachedLast) {
    auto first = open_window();
    auto second = open_window();
    ASSERT_TRUE(first && second);
    auto& pad = rig_->add_pad();
    FakeSession& earlier = connect(first);
    FakeSession& later = connect(second);
    fullscreen(window_of(*first));
    fullscreen(window_of(*second));

    const auto chord = {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, SDL_GAMEPAD_BUTTON_START,
                        SDL_GAMEPAD_BUTTON_BACK};
    press(pad, chord, true);
    EXPECT_TRUE(spin_until([&] { return !gtk_window_is_fullscreen(window_of(*second)); }))
        << "the chord did not reach the window whose session has the pad";
    // Whatever the first window might have asked of the window manager has
    // been carried out once a later request to it has.
    fullscreen(window_of(*second));
    EXPECT_TRUE(gtk_window_is_fullscreen(window_of(*first))) << "the chord reached the other window too";
    press(pad, chord, false);
    EXPECT_EQ(
        later.pad_buttons(),
        (Buttons{
            {0x0100, 1}, {0x0200, 1}, {0x0010, 1}, {0x0020, 1}, {0x0100, 0}, {0x0200, 0}, {0x0010, 0}, {0x0020, 0}}));
    EXPECT_TRUE(earlier.pad_buttons().empty());

    // The first session ends while a button is held: the pad stays with
    // the second, which still hears the release.
    press(pad, {SDL_GAMEPAD_BUTTON_SOUTH}, true);
    earlier.end();
    EXPECT_TRUE(spin_until([&] { return !shows_stream(*first); }));
    rig_->settle();
    press(pad, {SDL_GAMEPAD_BUTTON_SOUTH}, false);
    EXPECT_EQ(later.pad_buttons(), (Buttons{{0x1000, 1}, {0x1000, 0}}));

    // Its own end lets the pad go, with what it held.
    press(pad, {SDL_GAMEPAD_BUTTON_EAST}, true);
    later.end();
    EXPECT_TRUE(spin_until([&] { return !shows_stream(*second); }));
    rig_->settle();
    press(pad, {SDL_GAMEPAD_BUTTON_EAST}, false);
    EXPECT_EQ(later.pad_buttons(), (Buttons{{0x2000, 1}, {0x2000, 0}}));
    press(pad, {SDL_GAMEPAD_BUTTON_NORTH}, true);
    EXPECT_TRUE(later.pad_buttons().empty());
    EXPECT_TRUE(earlier.pad_buttons().empty());
}

// The program's end with two windows open, a pad plugged in and a session
// holding it: the one service shuts SDL down once, and nothing of SDL runs
// after. Repeated, because a second owner of SDL fails only now and then.
TEST_F(ProgramGamepadTest, TheProgramsEndWithTwoWindowsAndAPadIsClean) {
    constexpr int kCycles = 20;
    for (int cycle = 0; cycle < kCycles && !HasFatalFailure(); ++cycle) {
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle);
        if (cycle > 0) start_program();
        open_window();
        auto second = open_window();
        ASSERT_TRUE(apps_.size() == 2 && second);
        auto& pad = rig_->add_pad();
        FakeSession& session = connect(std::exchange(second, nullptr));
        press(pad, {SDL_GAMEPAD_BUTTON_SOUTH}, true);
        EXPECT_EQ(session.pad_buttons(), (Buttons{{0x1000, 1}}));

        ASSERT_TRUE(stop_program()) << "the gamepad service never ended";
        EXPECT_TRUE(kt::threads_named(kGamepadThread).empty());
        end_program();
    }
}

}  // namespace
}  // namespace kestrolan::desktop::ui
