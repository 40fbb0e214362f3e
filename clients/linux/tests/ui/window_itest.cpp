// The window as a user meets it: the real build_ui on an X display, driven
// by real pointer clicks and key presses, against an in-process test host
// for pairing and avahi-publish for hosts on the network. What start_session
// receives is recorded instead of starting a session.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/background_threads.h"
#include "main_loop_wait.h"
#include "session/pump.h"
#include "test_application.h"
#include "testing/log_capture.h"
#include "testing/subprocess.h"
#include "testing/test_host.h"
#include "testing/x11_driver.h"
#include "theme_icons.h"
#include "trust/fingerprint_text.h"
#include "trust/known_hosts.h"
#include "ui/hosts_page.h"
#include "ui/session_runner.h"
#include "ui/window.h"
#include "widget_search.h"

// Xlib's macros (None, Bool, Status ...) would clash with names above.
// clang-format off
#include <gdk/x11/gdkx.h>
#undef None
#undef Bool
#undef Status
#undef Success
// clang-format on

namespace kestrolan::desktop::ui {
namespace {

using ui_test::drain_main_loop;
using ui_test::find_all;
using ui_test::find_label;
using ui_test::label_texts;
using ui_test::spin_until;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Launched {
    ConnectRequest request;
    std::optional<quic::Fingerprint> pin;
};
using LaunchLog = std::shared_ptr<std::vector<Launched>>;

// Records what reaches the launcher and leaves `busy` set, as a running
// session would.
SessionLauncher recorder(LaunchLog log) {
    return [log](const std::shared_ptr<App>&, ConnectRequest request, std::optional<quic::Fingerprint> pin) {
        log->push_back({std::move(request), pin});
    };
}

struct RowText {
    std::string title;
    std::string subtitle;
    friend bool operator==(const RowText&, const RowText&) = default;
};

std::ostream& operator<<(std::ostream& os, const RowText& r) { return os << r.title << " | " << r.subtitle; }

RowText row_text(GtkWidget* row) {
    const char* subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
    return {adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)), subtitle ? subtitle : ""};
}

std::vector<GtkWidget*> rows_of(GtkWidget* list) {
    std::vector<GtkWidget*> rows;
    for (GtkWidget* child = gtk_widget_get_first_child(list); child; child = gtk_widget_get_next_sibling(child)) {
        if (ADW_IS_ACTION_ROW(child)) rows.push_back(child);
    }
    return rows;
}

std::vector<RowText> row_texts(GtkWidget* list) {
    std::vector<RowText> texts;
    for (GtkWidget* row : rows_of(list)) texts.push_back(row_text(row));
    return texts;
}

// The one button below `root` that `match` picks, or none.
GtkWidget* button_with(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    auto found = find_all(root, [&](GtkWidget* w) { return GTK_IS_BUTTON(w) && match(w); });
    return found.size() == 1 ? found.front() : nullptr;
}

std::function<bool(GtkWidget*)> tooltip_is(const char* text) {
    return [text](GtkWidget* w) {
        const char* tip = gtk_widget_get_tooltip_text(w);
        return tip && std::string(tip) == text;
    };
}

std::string subtitle_with_port(const std::string& addr, std::uint16_t port, const std::string& rest) {
    return addr + ":" + std::to_string(port) + " · " + rest;
}

// The window lives while it is on screen; these borrow its widgets.
AdwApplicationWindow* window_of(const App& app) { return app.window.lock().get(); }
AdwToastOverlay* toasts_of(const App& app) { return app.toasts.lock().get(); }
AdwNavigationView* nav_of(const App& app) { return app.nav.lock().get(); }

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        adw_init();
        // The test clicks faster than a hand: two clicks on one row a few
        // hundred milliseconds apart would count as a double click, which
        // a list does not take as activation.
        g_object_set(gtk_settings_get_default(), "gtk-double-click-time", 1, nullptr);
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrolan-window-XXXXXX").string();
        home_ = mkdtemp(pattern.data());
        setenv("HOME", home_.c_str(), 1);
        // A program of its own for each test: the program's end below stops
        // the gamepad service its windows share.
        application_ = ui_test::register_test_application("WindowTest");
        ASSERT_TRUE(application_);
    }

    void TearDown() override {
        // KESTROLAN_SCREENSHOTS=DIR keeps what a failing test saw last.
        if (const char* dir = std::getenv("KESTROLAN_SCREENSHOTS"); dir && HasFailure()) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            (void)testing::save_screen_png(std::string(dir) + "/" + info->name() + ".png");
        }
        for (auto& app : apps_) close_window(app);
        apps_.clear();
        // As the program does before it exits, which also shuts SDL down, so
        // the next test's gamepad service starts on a clean slate. Here the
        // limit only stops a hung run.
        EXPECT_TRUE(kestrolan::stop_background_threads(testing::hang_deadline())) << "a session thread never ended";
        application_.reset();
        fs::remove_all(home_);
    }

    static void close_window(std::shared_ptr<App>& app) {
        if (!app) return;
        std::weak_ptr<App> weak = app;
        GtkWindow* window = GTK_WINDOW(window_of(*app));
        app.reset();
        gtk_window_destroy(window);
        EXPECT_TRUE(spin_until([&] { return weak.expired(); })) << "the window's state outlived the window";
    }

    // Builds a window the way activation does and waits until it is on
    // screen with the keyboard focus.
    std::shared_ptr<App> open_window(std::optional<ConnectRequest> auto_connect = std::nullopt) {
        auto app = build_ui(GTK_APPLICATION(application_.get()), {std::move(auto_connect), recorder(launched_)});
        apps_.push_back(app);
        wait_until_active(GTK_WINDOW(window_of(*app)));
        return app;
    }

    static void wait_until_active(GtkWindow* window) {
        EXPECT_TRUE(spin_until([&] {
            return gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_widget_get_width(GTK_WIDGET(window)) > 0;
        })) << "window never laid out";
        const auto focused = testing::focus_window(xid(window));
        EXPECT_TRUE(focused) << focused.error();
        EXPECT_TRUE(spin_until([&] { return gtk_window_is_active(window); })) << "window never got the focus";
    }

    static testing::XWindow xid(GtkWindow* window) {
        // GTK 4.18 deprecates its X11 backend API; the test display is X11
        // all the same.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // A primary click in the middle of `widget`, as X input.
    static bool click(const App& app, GtkWidget* widget) { return click_in(GTK_WIDGET(window_of(app)), widget); }

    static bool click_in(GtkWidget* window, GtkWidget* widget) {
        // A row that has just been added has no place on screen yet.
        if (!spin_until([&] { return gtk_widget_get_mapped(widget) && gtk_widget_get_width(widget) > 0; })) {
            ADD_FAILURE() << "widget never shown";
            return false;
        }
        drain_main_loop();
        const graphene_point_t centre =
            GRAPHENE_POINT_INIT(gtk_widget_get_width(widget) / 2.0f, gtk_widget_get_height(widget) / 2.0f);
        graphene_point_t at;
        if (!gtk_widget_compute_point(widget, window, &centre, &at)) {
            ADD_FAILURE() << "widget is not inside the window";
            return false;
        }
        // Nothing may lie over it, such as a dialog on its way in or out.
        const bool reachable = spin_until([&] {
            GtkWidget* picked = gtk_widget_pick(window, at.x, at.y, GTK_PICK_DEFAULT);
            return picked && (picked == widget || gtk_widget_is_ancestor(picked, widget));
        });
        if (!reachable) {
            ADD_FAILURE() << "something covers the widget";
            return false;
        }
        double surface_x = 0, surface_y = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(window), &surface_x, &surface_y);
        const auto clicked = testing::click_in_window(xid(GTK_WINDOW(window)), static_cast<int>(at.x + surface_x),
                                                      static_cast<int>(at.y + surface_y));
        if (!clicked) ADD_FAILURE() << clicked.error();
        return clicked.has_value();
    }

    static bool type(const std::string& text) {
        const auto typed = testing::type_text(text);
        if (!typed) ADD_FAILURE() << typed.error();
        return typed.has_value();
    }

    static bool keys(const std::string& names) {
        const auto pressed = testing::press_keys(names);
        if (!pressed) ADD_FAILURE() << pressed.error();
        return pressed.has_value();
    }

    static GtkWidget* root(const App& app) { return GTK_WIDGET(window_of(app)); }

    // The list box right after the heading with `text`.
    static GtkWidget* list_after(const App& app, const std::string& text) {
        GtkWidget* label = find_label(root(app), text);
        return label ? gtk_widget_get_next_sibling(label) : nullptr;
    }
    static GtkWidget* saved_list(const App& app) { return list_after(app, "Saved hosts"); }
    static GtkWidget* discovered_list(const App& app) { return list_after(app, "Hosts on this network"); }

    static GtkWidget* entry_row(const App& app) {
        auto found = find_all(root(app), [](GtkWidget* w) { return ADW_IS_ENTRY_ROW(w); });
        return found.size() == 1 ? found.front() : nullptr;
    }

    static AdwAlertDialog* visible_alert(const App& app) {
        AdwDialog* dialog = adw_application_window_get_visible_dialog(window_of(app));
        return dialog && ADW_IS_ALERT_DIALOG(dialog) ? ADW_ALERT_DIALOG(dialog) : nullptr;
    }
    static bool alert_is(const App& app, const std::string& heading) {
        AdwAlertDialog* alert = visible_alert(app);
        return alert && adw_alert_dialog_get_heading(alert) == heading;
    }
    // The dialog with `heading` once it is up and holds the keyboard focus,
    // as it does by the time a person could press a key in it.
    static bool wait_for_alert(const App& app, const std::string& heading) {
        return spin_until([&] {
            if (!alert_is(app, heading)) return false;
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_of(app)));
            return focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(visible_alert(app)));
        });
    }

    static GtkWidget* focus_of(const App& app) { return gtk_window_get_focus(GTK_WINDOW(window_of(app))); }

    // A keyboard user can move on from where the visible dialog put the
    // focus: it is on a widget that takes keys, and Tab takes it to another
    // one of the same dialog.
    static void expect_focus_moves_on(const App& app) {
        GtkWidget* dialog = GTK_WIDGET(visible_alert(app));
        ASSERT_NE(dialog, nullptr);
        GtkWidget* start = focus_of(app);
        ASSERT_NE(start, nullptr);
        EXPECT_TRUE(gtk_widget_is_sensitive(start) && gtk_widget_get_visible(start)) << G_OBJECT_TYPE_NAME(start);
        ASSERT_TRUE(keys("Tab"));
        EXPECT_TRUE(spin_until([&] {
            GtkWidget* now = focus_of(app);
            return now && now != start && gtk_widget_is_ancestor(now, dialog);
        })) << "Tab did not move the focus on from "
            << G_OBJECT_TYPE_NAME(start);
    }

    // Once the dialog has gone, the keyboard focus is back on the page.
    static bool focus_back_on_page(const App& app) {
        return spin_until([&] {
            GtkWidget* focus = focus_of(app);
            return visible_alert(app) == nullptr && focus &&
                   gtk_widget_get_ancestor(focus, ADW_TYPE_NAVIGATION_PAGE) != nullptr;
        });
    }

    // Waits until `dialog` has finished closing and is gone for good.
    static bool wait_until_gone(GWeakPtr<AdwAlertDialog>& dialog) {
        return spin_until([&] { return !dialog.lock(); });
    }

    // The button of an alert dialog's response, found by its label.
    static GtkWidget* response_button(AdwAlertDialog* alert, const std::string& label) {
        auto found = find_all(GTK_WIDGET(alert), [&](GtkWidget* w) {
            return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
                   gtk_button_get_label(GTK_BUTTON(w)) == label;
        });
        return found.size() == 1 ? found.front() : nullptr;
    }

    static bool toast_shown(const App& app, const std::string& prefix) {
        for (const auto& text : label_texts(GTK_WIDGET(toasts_of(app)))) {
            if (text.starts_with(prefix)) return true;
        }
        return false;
    }

    // The row of the discovered list with `title` once its subtitle reads
    // `subtitle`: the first report of a host may carry its IPv6 address.
    GtkWidget* wait_for_discovered(const App& app, const std::string& title, const std::string& subtitle) {
        GtkWidget* found = nullptr;
        const bool seen = spin_until([&] {
            for (GtkWidget* row : rows_of(discovered_list(app))) {
                if (row_text(row) == RowText{title, subtitle}) found = row;
            }
            return found != nullptr;
        });
        EXPECT_TRUE(seen) << title << " never showed " << subtitle;
        return found;
    }

    // Shows the hosts page again, as the end of a session does.
    static void show_hosts_page_again(const App& app) {
        AdwNavigationPage* hosts = adw_navigation_view_find_page(nav_of(app), kTag);
        ASSERT_NE(hosts, nullptr);
        int shown = 0;
        const gulong handler = g_signal_connect_swapped(hosts, "shown", G_CALLBACK(+[](int* n) { ++*n; }), &shown);
        adw_navigation_view_push(nav_of(app), adw_navigation_page_new(gtk_label_new("elsewhere"), "Elsewhere"));
        adw_navigation_view_pop_to_tag(nav_of(app), kTag);
        EXPECT_TRUE(spin_until([&] { return shown > 0; })) << "the hosts page was not shown again";
        g_signal_handler_disconnect(hosts, handler);
    }

    trust::KnownHosts saved_hosts() const { return trust::KnownHosts::load_from(home_ / ".config" / "kestrolan"); }
    void save_hosts(std::vector<trust::KnownHost> hosts) const {
        ASSERT_TRUE(trust::KnownHosts{std::move(hosts)}.save_to(home_ / ".config" / "kestrolan"));
    }

    static testing::BackgroundProcess publish(const std::string& label, std::uint16_t port,
                                              std::vector<std::string> txt) {
        std::vector<std::string> argv{"avahi-publish", "-s", label, "_kestrolan._udp", std::to_string(port)};
        argv.insert(argv.end(), txt.begin(), txt.end());
        testing::BackgroundProcess process(argv);
        EXPECT_TRUE(process.running()) << "avahi-publish did not start";
        return process;
    }

    static std::unique_ptr<testing::TestHost> pairing_host(const std::string& pin) {
        testing::TestHostOptions options;
        options.pin = pin;
        auto host = testing::TestHost::start(options);
        EXPECT_TRUE(host) << (host ? "" : host.error());
        return host ? std::move(*host) : nullptr;
    }

    GObjectPtr<AdwApplication> application_;
    fs::path home_;
    LaunchLog launched_ = std::make_shared<std::vector<Launched>>();
    std::vector<std::shared_ptr<App>> apps_;
};

TEST_F(WindowTest, OpensOnTheHostsPageAndListsSavedHostsWhenShownAgain) {
    auto app = open_window();
    GtkWindow* window = GTK_WINDOW(window_of(*app));
    EXPECT_STREQ(gtk_window_get_title(window), "Kestrolan");
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 720);
    // On screen, the frame GTK draws around the window is part of it.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    EXPECT_EQ(gdk_surface_get_width(surface), 1100);
    EXPECT_EQ(gdk_surface_get_height(surface), 720);
    AdwNavigationPage* page = adw_navigation_view_get_visible_page(nav_of(*app));
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(adw_navigation_page_get_tag(page), "hosts");
    EXPECT_STREQ(adw_navigation_page_get_title(page), "Kestrolan");

    GtkWidget* heading = find_label(root(*app), "Saved hosts");
    ASSERT_NE(heading, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(heading));
    EXPECT_FALSE(gtk_widget_get_visible(saved_list(*app)));
    EXPECT_NE(find_label(root(*app), "Searching the LAN for hosts…"), nullptr);

    // It is really drawn: the screen shows more than one flat colour where
    // the window is.
    const auto geometry = testing::window_geometry(xid(window));
    ASSERT_TRUE(geometry) << geometry.error();
    EXPECT_EQ(geometry->width, 1100);
    EXPECT_EQ(geometry->height, 720);
    std::string grab_error;
    const auto drawn = [&] {
        const auto shot = testing::grab_screen(geometry->x, geometry->y, geometry->width, geometry->height);
        if (!shot) {
            grab_error = shot.error();
            return true;
        }
        std::set<std::uint32_t> colours;
        for (std::size_t i = 0; i + 2 < shot->pixels.size(); i += 3) {
            colours.insert(shot->pixels[i] << 16 | shot->pixels[i + 1] << 8 | shot->pixels[i + 2]);
        }
        return colours.size() > 16;
    };
    EXPECT_TRUE(spin_until(drawn)) << "the window looks empty";
    EXPECT_EQ(grab_error, "");

    const std::string fp(64, 'c');
    save_hosts({{"Desk", "10.0.0.5", 9777, fp, true}});
    show_hosts_page_again(*app);
    EXPECT_TRUE(gtk_widget_get_visible(heading));
    EXPECT_TRUE(gtk_widget_get_visible(saved_list(*app)));
    EXPECT_EQ(row_texts(saved_list(*app)), (std::vector<RowText>{{"Desk", "10.0.0.5:9777 · paired"}}));

    // Activating the saved row connects at once, pinned to the saved
    // fingerprint.
    ASSERT_TRUE(click(*app, rows_of(saved_list(*app)).front()));
    ASSERT_TRUE(spin_until([&] { return !launched_->empty(); }));
    EXPECT_EQ(launched_->front().request, (ConnectRequest{"Desk", "10.0.0.5", 9777, fp, false}));
    EXPECT_EQ(launched_->front().pin, trust::parse_hex32(fp));
    EXPECT_EQ(visible_alert(*app), nullptr);
}

// The page's buttons and row marks show their icons, not GTK's picture
// for a missing one: the display's icon theme must have them, in a format
// the system can load.
TEST_F(WindowTest, HostsPageIconsComeFromTheIconTheme) {
    save_hosts({{"Desk", "10.0.0.5", 9777, std::string(64, 'c'), true}});
    auto app = open_window();
    ASSERT_EQ(rows_of(saved_list(*app)).size(), 1u);
    ASSERT_NE(button_with(root(*app), tooltip_is("Preferences")), nullptr);
    ASSERT_NE(button_with(root(*app), tooltip_is("Test network speed")), nullptr);

    const auto drawn = ui_test::icon_names_drawn(root(*app));
    for (const char* name : {"preferences-system-symbolic", "network-transmit-receive-symbolic", "go-next-symbolic"}) {
        EXPECT_TRUE(drawn.contains(name)) << name << " is not on the page";
    }
    for (const auto& [name, found] : drawn) EXPECT_TRUE(found) << name << " has no picture in the icon theme";
}

TEST_F(WindowTest, TypedAddressPairsWithThePinTheHostShows) {
    auto host = pairing_host("4711");
    ASSERT_TRUE(host);
    auto app = open_window();
    const std::string target = "127.0.0.1:" + std::to_string(host->port());
    GtkWidget* entry = entry_row(*app);
    ASSERT_NE(entry, nullptr);

    // A wrong PIN first: nothing is saved and nothing starts.
    ASSERT_TRUE(click(*app, entry));
    ASSERT_TRUE(type(target));
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(wait_for_alert(*app, "Pair with PIN")) << "no PIN dialog";
    EXPECT_STREQ(adw_alert_dialog_get_body(visible_alert(*app)),
                 "Arm pairing on 127.0.0.1 (console or web UI), then enter the PIN it displays.");
    GtkWidget* pin_entry = adw_alert_dialog_get_extra_child(visible_alert(*app));
    ASSERT_TRUE(GTK_IS_ENTRY(pin_entry));
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(pin_entry)), "4-digit PIN shown by the host");
    EXPECT_EQ(gtk_entry_get_input_purpose(GTK_ENTRY(pin_entry)), GTK_INPUT_PURPOSE_DIGITS);
    ASSERT_TRUE(click(*app, pin_entry));
    ASSERT_TRUE(type("1234"));
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(spin_until([&] { return toast_shown(*app, "Pairing failed: Crypto"); })) << "no failure toast";
    EXPECT_TRUE(toast_shown(*app, "Pairing failed: Crypto (wrong PIN, or pairing not armed?)"));
    EXPECT_EQ(visible_alert(*app), nullptr);
    EXPECT_TRUE(saved_hosts().hosts.empty());
    EXPECT_TRUE(launched_->empty());
    // The entry keeps what was typed.
    EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(entry)), target);

    // Then the right one, blanks and all, through the Connect button.
    GtkWidget* connect = nullptr;
    for (GtkWidget* w : find_all(entry, [](GtkWidget* w) { return GTK_IS_BUTTON(w); })) {
        if (gtk_button_get_label(GTK_BUTTON(w)) && std::string(gtk_button_get_label(GTK_BUTTON(w))) == "Connect") {
            connect = w;
        }
    }
    ASSERT_NE(connect, nullptr);
    ASSERT_TRUE(click(*app, connect));
    ASSERT_TRUE(wait_for_alert(*app, "Pair with PIN")) << "no PIN dialog the second time";
    ASSERT_TRUE(click(*app, adw_alert_dialog_get_extra_child(visible_alert(*app))));
    ASSERT_TRUE(type(" 4711 "));
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(spin_until([&] { return !launched_->empty(); })) << "no session start after pairing";
    // The failure's toast may still be up; this one comes after it.
    EXPECT_TRUE(spin_until([&] { return toast_shown(*app, "Paired — connecting…"); }));
    const auto fp = host->fingerprint();
    EXPECT_EQ(launched_->front().request,
              (ConnectRequest{"127.0.0.1", "127.0.0.1", host->port(), std::nullopt, false}));
    EXPECT_EQ(launched_->front().pin, fp);
    EXPECT_EQ(saved_hosts().hosts,
              (std::vector<trust::KnownHost>{{"127.0.0.1", "127.0.0.1", host->port(), trust::hex(fp), true}}));
}

// The PIN is typed the moment the dialog is up, with no click into it: the
// keys land in the entry, and Enter pairs.
TEST_F(WindowTest, PinDialogTakesThePinTypedAtOnce) {
    auto host = pairing_host("2580");
    ASSERT_TRUE(host);
    auto app = open_window();
    GtkWidget* entry = entry_row(*app);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(click(*app, entry));
    ASSERT_TRUE(type("127.0.0.1:" + std::to_string(host->port())));
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(wait_for_alert(*app, "Pair with PIN")) << "no PIN dialog";
    GtkWidget* pin_entry = adw_alert_dialog_get_extra_child(visible_alert(*app));
    GtkWidget* focus = focus_of(*app);
    EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, pin_entry))
        << "the dialog opened with the focus on " << (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing");

    ASSERT_TRUE(type("2580"));
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(spin_until([&] { return !launched_->empty() || toast_shown(*app, "Pairing failed: "); }))
        << "Enter neither paired nor failed";
    EXPECT_FALSE(toast_shown(*app, "Pairing failed: ")) << "the typed PIN did not reach the entry";
    ASSERT_EQ(launched_->size(), 1u);
    EXPECT_EQ(launched_->front().pin, host->fingerprint());
    EXPECT_TRUE(spin_until([&] { return toast_shown(*app, "Paired — connecting…"); }));
}

TEST_F(WindowTest, DiscoveredHostOffersTrustOnFirstUse) {
    const std::string fp = trust::hex(quic::Fingerprint{1, 2, 3, 4, 5, 6, 7, 8, 9});
    const std::uint16_t port = 48101;
    auto office = publish("Office PC", port, {"id=office-1", "fp=" + fp, "pair=optional"});
    auto app = open_window();
    GtkWidget* row = wait_for_discovered(*app, "Office PC", subtitle_with_port("127.0.0.1", port, "pairing optional"));
    ASSERT_NE(row, nullptr);

    // Escape closes the dialog as "cancel": nothing saved, nothing started.
    ASSERT_TRUE(click(*app, row));
    ASSERT_TRUE(wait_for_alert(*app, "New Host")) << "no trust dialog";
    EXPECT_EQ(std::string(adw_alert_dialog_get_body(visible_alert(*app))),
              "Office PC at 127.0.0.1:" + std::to_string(port) + "\n\nCertificate fingerprint:\n" + fp +
                  "\n\nPairing with a PIN verifies it; trusting accepts it as-is.");
    EXPECT_STREQ(adw_alert_dialog_get_default_response(visible_alert(*app)), "trust");
    EXPECT_STREQ(adw_alert_dialog_get_close_response(visible_alert(*app)), "cancel");
    expect_focus_moves_on(*app);
    GWeakPtr<AdwAlertDialog> cancelled(visible_alert(*app));
    ASSERT_TRUE(keys("Escape"));
    ASSERT_TRUE(wait_until_gone(cancelled)) << "Escape left the dialog open";
    EXPECT_TRUE(focus_back_on_page(*app)) << "the focus did not come back to the page";
    EXPECT_TRUE(saved_hosts().hosts.empty());
    EXPECT_TRUE(launched_->empty());

    // "Pair with PIN…" hands over to the PIN dialog, which takes the PIN
    // typed straight away; Escape there leaves things as they were.
    ASSERT_TRUE(click(*app, row));
    ASSERT_TRUE(wait_for_alert(*app, "New Host"));
    GtkWidget* pair_button = response_button(visible_alert(*app), "Pair with PIN…");
    ASSERT_NE(pair_button, nullptr);
    ASSERT_TRUE(click(*app, pair_button));
    ASSERT_TRUE(wait_for_alert(*app, "Pair with PIN")) << "no PIN dialog after \"Pair with PIN…\"";
    GWeakPtr<AdwAlertDialog> pin_dialog(visible_alert(*app));
    GtkEditable* pin_entry = GTK_EDITABLE(adw_alert_dialog_get_extra_child(visible_alert(*app)));
    ASSERT_TRUE(type("13"));
    EXPECT_TRUE(spin_until([&] { return std::string(gtk_editable_get_text(pin_entry)) == "13"; }))
        << "typing did not reach the PIN entry";
    ASSERT_TRUE(keys("Escape"));
    ASSERT_TRUE(wait_until_gone(pin_dialog)) << "Escape left the PIN dialog open";
    EXPECT_TRUE(focus_back_on_page(*app)) << "the focus did not come back to the page";
    EXPECT_TRUE(saved_hosts().hosts.empty());
    EXPECT_TRUE(launched_->empty());

    // "Trust & Connect" saves the host unpaired and connects pinned to the
    // advertised fingerprint.
    ASSERT_TRUE(click(*app, row));
    ASSERT_TRUE(wait_for_alert(*app, "New Host"));
    GWeakPtr<AdwAlertDialog> trusted(visible_alert(*app));
    GtkWidget* trust_button = response_button(visible_alert(*app), "Trust & Connect");
    ASSERT_NE(trust_button, nullptr);
    ASSERT_TRUE(click(*app, trust_button));
    ASSERT_TRUE(wait_until_gone(trusted));
    ASSERT_TRUE(spin_until([&] { return !launched_->empty(); })) << "no session start after trusting";
    EXPECT_EQ(launched_->front().request, (ConnectRequest{"Office PC", "127.0.0.1", port, fp, true}));
    EXPECT_EQ(launched_->front().pin, trust::parse_hex32(fp));
    EXPECT_EQ(saved_hosts().hosts, (std::vector<trust::KnownHost>{{"Office PC", "127.0.0.1", port, fp, false}}));
    show_hosts_page_again(*app);
    EXPECT_EQ(row_texts(saved_list(*app)),
              (std::vector<RowText>{{"Office PC", subtitle_with_port("127.0.0.1", port, "trusted")}}));

    // The session now runs (busy): activating a row does nothing at all.
    ASSERT_TRUE(app->busy);
    int activations = 0;
    g_signal_connect_swapped(row, "activated", G_CALLBACK(+[](int* n) { ++*n; }), &activations);
    const auto toasts_before = label_texts(GTK_WIDGET(toasts_of(*app)));
    ASSERT_TRUE(click(*app, row));
    ASSERT_TRUE(spin_until([&] { return activations == 1; })) << "the click never reached the row";
    drain_main_loop();
    EXPECT_EQ(visible_alert(*app), nullptr);
    EXPECT_EQ(launched_->size(), 1u);
    EXPECT_EQ(label_texts(GTK_WIDGET(toasts_of(*app))), toasts_before);
}

TEST_F(WindowTest, DiscoveredRowsMergeByIdAndShowThePairingPolicy) {
    const std::string fp = trust::hex(quic::Fingerprint{7, 7, 7});
    auto moving = publish("Moving PC", 48111, {"id=moving"});
    auto bare = publish("Bare PC", 48112, {"id=bare", "fp=" + fp});
    auto app = open_window();
    ASSERT_NE(wait_for_discovered(*app, "Moving PC", subtitle_with_port("127.0.0.1", 48111, "pairing optional")),
              nullptr);
    moving.stop();
    auto moved = publish("Moving PC", 48113, {"id=moving", "pair=required"});
    ASSERT_NE(wait_for_discovered(*app, "Moving PC", subtitle_with_port("127.0.0.1", 48113, "pairing required")),
              nullptr);
    int moving_rows = 0;
    for (const auto& text : row_texts(discovered_list(*app))) moving_rows += text.title == "Moving PC";
    EXPECT_EQ(moving_rows, 1);

    // No pairing policy reads as optional, yet it is no licence for trust on
    // first use: the PIN dialog opens, not "New Host".
    GtkWidget* bare_row =
        wait_for_discovered(*app, "Bare PC", subtitle_with_port("127.0.0.1", 48112, "pairing optional"));
    ASSERT_NE(bare_row, nullptr);
    ASSERT_TRUE(click(*app, bare_row));
    ASSERT_TRUE(spin_until([&] { return visible_alert(*app) != nullptr; }));
    EXPECT_TRUE(alert_is(*app, "Pair with PIN"));
}

TEST_F(WindowTest, SavedAddressAdvertisingAnotherFingerprintAsksToPairAgain) {
    const std::string saved_fp = trust::hex(quic::Fingerprint{1});
    const std::string new_fp = trust::hex(quic::Fingerprint{2});
    save_hosts({{"Studio", "127.0.0.1", 48121, saved_fp, true}});
    auto studio = publish("Studio", 48121, {"id=studio", "fp=" + new_fp, "pair=optional"});
    auto app = open_window();
    GtkWidget* row = wait_for_discovered(*app, "Studio", subtitle_with_port("127.0.0.1", 48121, "pairing optional"));
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(click(*app, row));
    ASSERT_TRUE(wait_for_alert(*app, "Pair with PIN")) << "no PIN dialog";
    EXPECT_TRUE(
        spin_until([&] { return toast_shown(*app, "Host fingerprint changed — re-pair with a PIN to continue"); }));
    EXPECT_TRUE(launched_->empty());
    EXPECT_EQ(saved_hosts().hosts.size(), 1u);
}

// The real launcher, given hosts whose text the engine does not take (a
// name, pairing's interface scope, a port in the text): no session starts,
// the failure is logged and shown as a refused connect's, and the window is
// free for the next attempt.
TEST_F(WindowTest, SessionForATextThatIsNoAddressFailsAsARefusedConnect) {
    testing::LogCapture capture("warn");
    auto app = open_window();
    const std::string addrs[] = {"localhost", "[fe80::1%lo]", "127.0.0.1:9777"};
    for (std::size_t i = 0; i < std::size(addrs); ++i) {
        SCOPED_TRACE(addrs[i]);
        app->busy = true;  // as start_session leaves it for the launcher
        run_session(app, ConnectRequest{"Desk", addrs[i], 9777, std::nullopt, false}, quic::Fingerprint{7});
        ASSERT_TRUE(spin_until([&] { return !app->busy; })) << "the window stayed busy";
        EXPECT_EQ(capture.count(R"(connect failed msg=Connect failed: InvalidArg("host:port") trust_rejected=false)"),
                  i + 1)
            << ::testing::PrintToString(capture.lines());
    }
    // Toasts take turns on screen: one of the failures' is up, or on its
    // way once the one before it has gone.
    EXPECT_TRUE(spin_until([&] { return toast_shown(*app, R"(Connect failed: InvalidArg("host:port"))"); }));
    EXPECT_EQ(visible_alert(*app), nullptr);
    EXPECT_TRUE(launched_->empty());
}

// The page on its own, with recording callbacks: which control calls which
// callback with what.
TEST_F(WindowTest, HostsPageHandsEachChoiceToItsCallback) {
    const std::string fp(64, 'd');
    save_hosts({{"Desk", "10.0.0.5", 9777, fp, false}});
    auto connects = std::make_shared<std::vector<ConnectRequest>>();
    auto speed_tests = std::make_shared<std::vector<ConnectRequest>>();
    auto settings_opened = std::make_shared<int>(0);
    AdwNavigationPage* page =
        build_hosts_page(std::make_shared<const std::function<void(ConnectRequest)>>(
                             [connects](ConnectRequest r) { connects->push_back(std::move(r)); }),
                         std::make_shared<const std::function<void(ConnectRequest)>>(
                             [speed_tests](ConnectRequest r) { speed_tests->push_back(std::move(r)); }),
                         std::make_shared<const std::function<void()>>([settings_opened] { ++*settings_opened; }));
    GtkWidget* nav = adw_navigation_view_new();
    adw_navigation_view_add(ADW_NAVIGATION_VIEW(nav), page);
    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(application_.get()));
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), nav);
    gtk_window_present(GTK_WINDOW(window));
    wait_until_active(GTK_WINDOW(window));
    struct Destroy {
        GtkWindow* window;
        ~Destroy() { gtk_window_destroy(window); }
    } destroy{GTK_WINDOW(window)};

    GtkWidget* speed = button_with(window, tooltip_is("Test network speed"));
    ASSERT_NE(speed, nullptr);
    ASSERT_TRUE(click_in(window, speed));
    ASSERT_TRUE(spin_until([&] { return !speed_tests->empty(); }));
    EXPECT_EQ(*speed_tests, (std::vector<ConnectRequest>{{"Desk", "10.0.0.5", 9777, fp, false}}));
    EXPECT_TRUE(connects->empty());

    GtkWidget* preferences = button_with(window, tooltip_is("Preferences"));
    ASSERT_NE(preferences, nullptr);
    ASSERT_TRUE(click_in(window, preferences));
    ASSERT_TRUE(spin_until([&] { return *settings_opened == 1; }));

    // A port that does not parse starts nothing and leaves the text.
    auto entries = find_all(window, [](GtkWidget* w) { return ADW_IS_ENTRY_ROW(w); });
    ASSERT_EQ(entries.size(), 1u);
    int activated = 0;
    g_signal_connect_swapped(entries.front(), "entry-activated", G_CALLBACK(+[](int* n) { ++*n; }), &activated);
    ASSERT_TRUE(click_in(window, entries.front()));
    ASSERT_TRUE(type("10.0.0.9:abc"));
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(spin_until([&] { return activated == 1; })) << "Enter never reached the entry";
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(entries.front()))), "10.0.0.9:abc");
    EXPECT_TRUE(connects->empty());

    ASSERT_TRUE(keys("ctrl+a"));
    ASSERT_TRUE(type("  10.0.0.9  "));
    GtkWidget* connect = button_with(entries.front(), [](GtkWidget* w) {
        const char* label = gtk_button_get_label(GTK_BUTTON(w));
        return label && std::string(label) == "Connect";
    });
    ASSERT_NE(connect, nullptr);
    ASSERT_TRUE(click_in(window, connect));
    ASSERT_TRUE(spin_until([&] { return !connects->empty(); }));
    EXPECT_EQ(*connects, (std::vector<ConnectRequest>{{"10.0.0.9", "10.0.0.9", 9777, std::nullopt, false}}));
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(entries.front()))), "  10.0.0.9  ");
}

// The real window opens the preferences and the speed test from its own
// buttons; while a test runs, a saved host does not connect.
TEST_F(WindowTest, PreferencesAndSpeedTestOpenFromTheHostsPage) {
    testing::TestHostOptions options;
    options.answer_probes = false;  // the test stays busy until its probe times out
    auto host = testing::TestHost::start(options);
    ASSERT_TRUE(host) << host.error();
    const std::string fp = trust::hex((*host)->fingerprint());
    save_hosts({{"Desk", "127.0.0.1", (*host)->port(), fp, true}});
    auto app = open_window();
    GtkWidget* window = root(*app);

    GtkWidget* preferences = button_with(window, tooltip_is("Preferences"));
    ASSERT_NE(preferences, nullptr);
    ASSERT_TRUE(click(*app, preferences));
    const auto visible_dialog = [&] { return adw_application_window_get_visible_dialog(window_of(*app)); };
    ASSERT_TRUE(spin_until([&] {
        AdwDialog* dialog = visible_dialog();
        return dialog && ADW_IS_PREFERENCES_DIALOG(dialog) &&
               adw_dialog_get_title(dialog) == std::string("Preferences");
    }));
    ASSERT_TRUE(spin_until([&] {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        return focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(visible_dialog()));
    }));
    ASSERT_TRUE(keys("Escape"));
    ASSERT_TRUE(spin_until([&] { return visible_dialog() == nullptr; }));
    // Closing writes the settings back.
    EXPECT_TRUE(fs::exists(home_ / ".config" / "kestrolan" / "client-gtk-settings.json"));

    GtkWidget* speed = button_with(window, tooltip_is("Test network speed"));
    ASSERT_NE(speed, nullptr);
    ASSERT_TRUE(click(*app, speed));
    ASSERT_TRUE(wait_for_alert(*app, "Network Speed Test"));
    EXPECT_TRUE(app->busy);
    expect_focus_moves_on(*app);
    // Closing the dialog early does not end the test.
    ASSERT_TRUE(keys("Escape"));
    ASSERT_TRUE(spin_until([&] { return visible_alert(*app) == nullptr; }));
    EXPECT_TRUE(focus_back_on_page(*app)) << "the focus did not come back to the page";
    // The click is X input, which arrives when it arrives: the row's
    // activation says it has been handled.
    GtkWidget* saved_row = rows_of(saved_list(*app)).front();
    int activations = 0;
    const gulong counter =
        g_signal_connect_swapped(saved_row, "activated", G_CALLBACK(+[](int* n) { ++*n; }), &activations);
    ASSERT_TRUE(click(*app, saved_row));
    ASSERT_TRUE(spin_until([&] { return activations == 1; })) << "the click never reached the row";
    g_signal_handler_disconnect(saved_row, counter);
    drain_main_loop();
    EXPECT_TRUE(launched_->empty()) << "a session started while the speed test ran";

    // Once the probe has timed out the window is free again.
    ASSERT_TRUE(spin_until([&] { return !app->busy; }));
    ASSERT_TRUE(click(*app, rows_of(saved_list(*app)).front()));
    ASSERT_TRUE(spin_until([&] { return !launched_->empty(); }));
    EXPECT_EQ(launched_->front().pin, (*host)->fingerprint());
}

// A second start of the program activates the running one, which builds
// one more window; only the first window connects on its own.
TEST_F(WindowTest, OnlyTheFirstActivationConnectsToTheCommandLineHost) {
    const std::string fp = trust::hex(quic::Fingerprint{9, 9});
    save_hosts({{"Desk", "127.0.0.1", 48131, fp, true}});
    GObjectPtr<AdwApplication> application(
        adw_application_new("io.github.kestrolan.WindowActivationTest", G_APPLICATION_NON_UNIQUE));
    ASSERT_TRUE(g_application_register(G_APPLICATION(application.get()), nullptr, nullptr));
    connect_activation(GTK_APPLICATION(application.get()), {"kestrolan", "--connect", "127.0.0.1:48131"}, {},
                       recorder(launched_));

    for (int activation = 1; activation <= 2; ++activation) {
        g_application_activate(G_APPLICATION(application.get()));
        GList* windows = gtk_application_get_windows(GTK_APPLICATION(application.get()));
        ASSERT_EQ(g_list_length(windows), static_cast<guint>(activation));
        std::shared_ptr<App> app;
        for (GList* w = windows; w; w = w->next) {
            auto candidate = app_of_window(GTK_WINDOW(w->data));
            if (candidate && (apps_.empty() || candidate != apps_.front())) app = candidate;
        }
        ASSERT_TRUE(app);
        apps_.push_back(app);
        wait_until_active(GTK_WINDOW(window_of(*app)));
    }
    drain_main_loop();
    ASSERT_EQ(launched_->size(), 1u);
    EXPECT_EQ(launched_->front().request, (ConnectRequest{"127.0.0.1", "127.0.0.1", 48131, std::nullopt, false}));
    EXPECT_EQ(launched_->front().pin, trust::parse_hex32(fp));
    EXPECT_TRUE(apps_[0]->busy);
    EXPECT_FALSE(apps_[1]->busy);
    EXPECT_EQ(apps_[0]->gamepad, apps_[1]->gamepad) << "each window started a gamepad service of its own";
}

// The program itself, without a usable HOME: no window, one ERROR line.
TEST(WindowProgram, IdentityFailureEndsTheProgram) {
    const auto result = testing::run_process(
        {KESTROLAN_BINARY}, {{"HOME", std::nullopt}, {"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}});
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_TRUE(result.out.ends_with(
        " ERROR kestrolan_client::app: client identity: HOME unset: environment variable not found\n"))
        << result.out;
}

}  // namespace
}  // namespace kestrolan::desktop::ui
