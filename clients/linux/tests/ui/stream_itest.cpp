// Sessions started from the real window against the in-process test host,
// on an X display with a sound server: what the user sees from the moment a
// trusted request is handed over until the session is over. Where the test
// host cannot produce an outcome (a host that rejects a first-use client),
// the session's events are played to the task by hand.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/background_threads.h"
#include "main_loop_wait.h"
#include "session/pump.h"
#include "test_application.h"
#include "testing/test_host.h"
#include "trust/fingerprint_text.h"
#include "trust/known_hosts.h"
#include "ui/hosts_page.h"
#include "ui/session_runner.h"
#include "ui/trust_decision.h"
#include "ui/window.h"
#include "widget_search.h"

namespace kestrolan::desktop::ui {
namespace {

using ui_test::drain_main_loop;
using ui_test::label_texts;
using ui_test::spin_until;

namespace fs = std::filesystem;
namespace kt = kestrolan::testing;
using namespace std::chrono_literals;

constexpr Mode kGranted{1280, 720, 60};
constexpr std::string_view kRejected = "Host identity rejected — wrong fingerprint, or the host requires pairing";

class StreamSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        adw_init();
        // A popped page is hidden at once rather than after its transition.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrolan-stream-XXXXXX").string();
        home_ = mkdtemp(pattern.data());
        setenv("HOME", home_.c_str(), 1);
        // A program of its own for each test: the program's end below stops
        // the gamepad service its window uses.
        application_ = ui_test::register_test_application("StreamTest");
        ASSERT_TRUE(application_);
        // Nothing but the session itself: no pictures to decode, no sound.
        kt::TestHostOptions options;
        options.granted_mode = kGranted;
        options.stream_video = false;
        options.audio = false;
        auto host = kt::TestHost::start(std::move(options));
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(*host);
        app_ = build_ui(GTK_APPLICATION(application_.get()), {});
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(app_->window.lock().get())); }));
    }

    void TearDown() override {
        if (app_) {
            // Whatever still runs ends with its page; then the window goes.
            if (app_->busy) {
                if (auto nav = app_->nav.lock()) adw_navigation_view_pop_to_tag(nav.get(), kTag);
                EXPECT_TRUE(spin_until([&] { return !app_->busy; })) << "the session never ended";
            }
            std::weak_ptr<App> weak = app_;
            GtkWindow* window = GTK_WINDOW(app_->window.lock().get());
            app_.reset();
            gtk_window_destroy(window);
            EXPECT_TRUE(spin_until([&] { return weak.expired(); })) << "the window's state outlived the window";
        }
        // As the program does before it exits: the page has ended the
        // session, but its thread may still be closing the engine; and the
        // gamepad service shuts SDL down. Here the limit only stops a hung
        // run.
        EXPECT_TRUE(kestrolan::stop_background_threads(kt::hang_deadline())) << "a session thread never ended";
        application_.reset();
        host_.reset();
        fs::remove_all(home_);
    }

    ConnectRequest request() const { return {"Studio", "127.0.0.1", host_->port(), std::nullopt, true}; }

    AdwNavigationPage* visible_page() const {
        auto nav = app_->nav.lock();
        return nav ? adw_navigation_view_get_visible_page(nav.get()) : nullptr;
    }
    bool showing(std::string_view tag) const {
        AdwNavigationPage* page = visible_page();
        const char* shown = page ? adw_navigation_page_get_tag(page) : nullptr;
        return shown && shown == tag;
    }
    bool wait_for_stream_page() const {
        return spin_until([&] { return showing("stream"); });
    }

    // The texts of the toasts on screen: the overlay's labels outside its
    // pages.
    std::vector<std::string> toasts() const {
        std::vector<std::string> texts;
        GtkWidget* nav = GTK_WIDGET(app_->nav.lock().get());
        for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(app_->toasts.lock().get())); child;
             child = gtk_widget_get_next_sibling(child)) {
            if (child != nav) std::ranges::copy(label_texts(child), std::back_inserter(texts));
        }
        return texts;
    }
    bool toast_shown(std::string_view prefix) const {
        for (const auto& text : toasts()) {
            if (text.starts_with(prefix)) return true;
        }
        return false;
    }
    std::string toast_starting(std::string_view prefix) const {
        for (const auto& text : toasts()) {
            if (text.starts_with(prefix)) return text;
        }
        return {};
    }

    AdwAlertDialog* visible_alert() const {
        AdwDialog* dialog = adw_application_window_get_visible_dialog(app_->window.lock().get());
        return dialog && ADW_IS_ALERT_DIALOG(dialog) ? ADW_ALERT_DIALOG(dialog) : nullptr;
    }

    trust::KnownHosts saved_hosts() const { return trust::KnownHosts::load_from(home_ / ".config" / "kestrolan"); }

    GObjectPtr<AdwApplication> application_;
    fs::path home_;
    std::unique_ptr<kt::TestHost> host_;
    std::shared_ptr<App> app_;
};

TEST_F(StreamSession, FirstUseSavesTheHostAndShowsItsFingerprint) {
    start_session(app_, request(), std::nullopt);
    EXPECT_TRUE(app_->busy);
    ASSERT_TRUE(wait_for_stream_page()) << "no stream page";
    EXPECT_STREQ(adw_navigation_page_get_title(visible_page()), "Studio · 1280×720@60");

    const std::string fp_hex = host_->fingerprint_hex();
    ASSERT_TRUE(spin_until([&] { return toast_shown(kTrustedOnFirstUseToast); })) << "no first-use toast";
    EXPECT_EQ(toast_starting(kTrustedOnFirstUseToast),
              std::string(kTrustedOnFirstUseToast) + fp_hex.substr(0, 16) + "…");
    EXPECT_EQ(saved_hosts().hosts,
              (std::vector<trust::KnownHost>{{"Studio", "127.0.0.1", host_->port(), fp_hex, false}}));

    // Going back ends the session the user's way: no toast, nothing to say.
    const auto toasts_before = toasts();
    adw_navigation_view_pop(app_->nav.lock().get());
    ASSERT_TRUE(spin_until([&] { return !app_->busy; })) << "busy never cleared";
    EXPECT_TRUE(showing(kTag));
    ASSERT_TRUE(host_->wait_for([](const kt::HostRecord& r) { return r.close_text.has_value(); }));
    EXPECT_NE(host_->record().close_text->find("client closed"), std::string::npos) << *host_->record().close_text;
    // The first-use toast may have timed out meanwhile; no toast may come.
    for (const auto& text : toasts()) {
        EXPECT_NE(std::ranges::find(toasts_before, text), toasts_before.end()) << "a toast after going back: " << text;
    }
}

TEST_F(StreamSession, PinnedSessionSavesNothing) {
    start_session(app_, request(), host_->fingerprint());
    ASSERT_TRUE(wait_for_stream_page()) << "no stream page";
    EXPECT_STREQ(adw_navigation_page_get_title(visible_page()), "Studio · 1280×720@60");
    EXPECT_FALSE(toast_shown(kTrustedOnFirstUseToast));
    EXPECT_FALSE(fs::exists(home_ / ".config" / "kestrolan" / trust::kKnownHostsFile));
}

TEST_F(StreamSession, HostEndingTheSessionIsToldAndANewOneMayStart) {
    start_session(app_, request(), host_->fingerprint());
    ASSERT_TRUE(wait_for_stream_page()) << "no stream page";
    // Another request while the session runs is dropped.
    start_session(app_, request(), std::nullopt);

    host_->close_connection();
    ASSERT_TRUE(spin_until([&] { return toast_shown("Host ended the session"); })) << "no end toast";
    EXPECT_TRUE(showing(kTag));
    EXPECT_FALSE(app_->busy);
    EXPECT_FALSE(toast_shown(kTrustedOnFirstUseToast)) << "the dropped first-use request ran";

    start_session(app_, request(), host_->fingerprint());
    EXPECT_TRUE(app_->busy);
    ASSERT_TRUE(wait_for_stream_page()) << "no second session";
}

TEST_F(StreamSession, ChangedCertificateOnAPinnedConnectionAsksForAPin) {
    quic::Fingerprint other = host_->fingerprint();
    other[0] ^= 0xff;
    start_session(app_, request(), other);
    ASSERT_TRUE(spin_until([&] { return !app_->busy; })) << "busy never cleared";
    ASSERT_TRUE(spin_until([&] { return visible_alert() != nullptr; })) << "no PIN dialog";
    EXPECT_STREQ(adw_alert_dialog_get_heading(visible_alert()), "Pair with PIN");
    EXPECT_TRUE(toast_shown(kFingerprintChangedToast));
    EXPECT_FALSE(toast_shown(kRejected));
    EXPECT_TRUE(showing(kTag));
}

// The task's answer to each way a connection fails, the events played by
// hand: the test host lets every first-use client in.
TEST_F(StreamSession, FailuresAreToldByWhetherTheHostWasPinned) {
    struct Case {
        const char* what;
        session::Failed failed;
        bool first_use;
        std::string toast;
        bool pin_dialog;
    };
    const Case cases[] = {
        {"first use rejected", {std::string(kRejected), true}, true, std::string(kRejected), false},
        {"pinned rejected", {std::string(kRejected), true}, false, std::string(kFingerprintChangedToast), true},
        {"pinned timed out", {"Connection timed out", false}, false, "Connection timed out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto events = make_unbounded<session::SessionEvent>();
        auto frames = make_bounded<session::DecodedFrame>(session::kDecodedFrameQueueCapacity);
        app_->busy = true;
        follow_session(
            app_, request(),
            {std::move(events.receiver), std::move(frames.receiver), std::make_shared<std::atomic<bool>>(false)},
            c.first_use, true);
        // Statistics before a connection change nothing.
        ASSERT_TRUE(events.sender.send(session::Stats{60, 10, 1, 2}));
        ASSERT_TRUE(events.sender.send(c.failed));
        events.sender.reset();
        ASSERT_TRUE(spin_until([&] { return !app_->busy && toast_shown(c.toast); })) << "no toast " << c.toast;
        if (c.pin_dialog) {
            ASSERT_TRUE(spin_until([&] { return visible_alert() != nullptr; })) << "no PIN dialog";
            adw_dialog_force_close(ADW_DIALOG(visible_alert()));
            ASSERT_TRUE(spin_until([&] { return visible_alert() == nullptr; }));
        } else {
            EXPECT_EQ(visible_alert(), nullptr);
        }
        EXPECT_TRUE(showing(kTag));
        EXPECT_FALSE(fs::exists(home_ / ".config" / "kestrolan" / trust::kKnownHostsFile));
    }
}

// A session thread that dies without a last word does not leave the window
// refusing every later request.
TEST_F(StreamSession, SilentEndOfTheSessionThreadGivesTheWindowBack) {
    auto events = make_unbounded<session::SessionEvent>();
    auto frames = make_bounded<session::DecodedFrame>(session::kDecodedFrameQueueCapacity);
    app_->busy = true;
    follow_session(app_, request(),
                   {std::move(events.receiver), std::move(frames.receiver), std::make_shared<std::atomic<bool>>(false)},
                   true, true);
    events.sender.reset();
    ASSERT_TRUE(spin_until([&] { return !app_->busy; }));
    EXPECT_TRUE(showing(kTag));

    start_session(app_, request(), host_->fingerprint());
    ASSERT_TRUE(wait_for_stream_page()) << "no session after the silent end";
}

}  // namespace
}  // namespace kestrolan::desktop::ui
