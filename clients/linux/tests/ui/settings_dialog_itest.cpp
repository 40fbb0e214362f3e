// The Preferences dialog built for real on an X display (tools/test/with
// xvfb) over a plain window, with HOME a fresh directory: the rows it opens
// on, what closing it stores in the settings file, and the Select messages
// the controller row sends to a gamepad service built by hand.
#include "ui/settings_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "main_loop_wait.h"
#include "testing/child_process.h"

namespace kestrolan::desktop::ui {
namespace {

using ui_test::drain_main_loop;
using ui_test::spin_until;

using namespace std::chrono_literals;
using config::Settings;

// Reads the texts from the row's model. The cast holds only for rows backed by a GtkStringList, so
// a row with another kind of model needs its own reader.
std::vector<std::string> entries(AdwComboRow* row) {
    std::vector<std::string> out;
    auto* model = G_LIST_MODEL(adw_combo_row_get_model(row));
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        out.emplace_back(gtk_string_list_get_string(GTK_STRING_LIST(model), i));
    }
    return out;
}

std::string selected_text(AdwComboRow* row) {
    const auto all = entries(row);
    const guint selected = adw_combo_row_get_selected(row);
    // With nothing selected, GTK reports the largest guint as the position, so the bounds check
    // covers that case as well as an empty list.
    return selected < all.size() ? all[selected] : "(none)";
}

std::string title(gpointer row) { return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)); }
std::string subtitle(gpointer row) {
    const char* s = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
    // A row without a subtitle may give null, from which a std::string must not be built.
    return s ? s : "";
}

// Gives each test a fresh HOME, default settings, a gamepad service whose messages the test can
// read, and a shown window to open the dialog over. A test fills settings_ and service_ first,
// then calls open(), works on the rows, and calls close() before it looks at what was stored.
class SettingsDialogOnX : public ::testing::Test {
protected:
    // Runs once for the whole suite, before the first window. Animations are switched off so that
    // opening and closing the dialog do not have to wait for transitions.
    static void SetUpTestSuite() {
        adw_init();
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }

    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/settings-itest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        // Must come before the dialog is built and before Settings::load, so that the settings
        // file lands in the fresh directory and not in the real home of whoever runs the test.
        setenv("HOME", home_.c_str(), 1);

        // The test keeps the receiving end in place of a running service, so whatever the dialog
        // sends stays queued until sent() collects it.
        auto ctl = make_unbounded<devices::Ctl>();
        ctl_rx_ = std::move(ctl.receiver);
        service_ = devices::GamepadService{
            .pads = std::make_shared<Guarded<std::vector<devices::PadInfo>>>(),
            .active_pad = std::make_shared<Guarded<std::optional<devices::PadInfo>>>(),
            .preferred_pad = std::make_shared<Guarded<std::optional<std::uint32_t>>>(),
            .ctl_tx = std::move(ctl.sender),
            .escape_rx = {},
        };

        window_ = GTK_WINDOW(adw_window_new());
        gtk_window_set_title(window_, kTitle);
        gtk_window_set_default_size(window_, 900, 900);
        adw_window_set_content(ADW_WINDOW(window_), gtk_label_new("hosts"));
        gtk_window_present(window_);
        // Presenting a window only asks for it to be shown; the main loop has to run until it is
        // mapped.
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the window may never
        // have been made.
        if (window_) {
            EXPECT_TRUE(ui_test::destroy_window(window_)) << "the window outlived its destruction";
        }
        std::filesystem::remove_all(home_);
    }

    // Builds the dialog over the window and waits until it is shown.
    SettingsDialog open() {
        const auto d = build_settings_dialog(settings_, service_);
        // Cleared for each dialog, since one test may open several and close() would otherwise
        // return on the flag left by the one before.
        closed_ = false;
        // The swapped form hands &closed_ to the handler as its first argument. The flag is a
        // member, not a local of open(), because the signal comes long after open() has returned.
        g_signal_connect_swapped(d.dialog, "closed", G_CALLBACK(+[](bool* closed) { *closed = true; }), &closed_);
        adw_dialog_present(ADW_DIALOG(d.dialog), GTK_WIDGET(window_));
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns the dialog.
        EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(d.controller)); }));
        return d;
    }

    // Closes the dialog as a program would, waits for its "closed" signal, and then runs whatever
    // is still pending, so that callers can compare the settings straight after. A failed ASSERT
    // here leaves close() only; the calling test goes on.
    void close(const SettingsDialog& d) {
        adw_dialog_close(ADW_DIALOG(d.dialog));
        ASSERT_TRUE(spin_until([&] { return closed_; }));
        drain_main_loop();
    }

    // Takes the messages out of the queue, so each one is returned once and a second call reports
    // only what came in between. The main loop is drained first to let pending handlers send
    // theirs.
    std::vector<devices::Ctl> sent() {
        drain_main_loop();
        std::vector<devices::Ctl> out;
        while (auto ctl = ctl_rx_.try_recv()) out.push_back(std::move(*ctl));
        return out;
    }

    // Also the name by which the Escape test finds the window on the X server, so it should stay
    // distinctive.
    static constexpr const char* kTitle = "settings-dialog-itest";
    std::filesystem::path home_;
    // Shared with the dialog: tests write through this pointer before open() and read the result
    // through it after close().
    SettingsCell settings_ = std::make_shared<Settings>();
    Receiver<devices::Ctl> ctl_rx_;
    devices::GamepadService service_;
    GtkWindow* window_ = nullptr;
    bool closed_ = false;
};

TEST_F(SettingsDialogOnX, RowsTitlesAndEntries) {
    const auto d = open();
    EXPECT_STREQ(adw_dialog_get_title(ADW_DIALOG(d.dialog)), "Preferences");

    struct Row {
        // Untyped because the rows are of different widget classes; the cast macros in title() and
        // subtitle() do the conversion.
        gpointer row;
        const char* title;
        const char* subtitle;
    };
    const std::vector<Row> rows{
        {d.resolution, "Resolution", "The host creates a virtual output at exactly this size"},
        {d.refresh, "Refresh rate", ""},
        {d.bitrate, "Bitrate", "Mbit/s · 0 = host default · run a speed test before going high"},
        {d.compositor, "Host compositor", "Advisory — the host falls back to auto-detect when unavailable"},
        {d.controller, "Forwarded controller", "No controllers detected"},
        {d.gamepad, "Gamepad type", "The virtual pad the host creates — Automatic matches the physical pad"},
        {d.shortcuts, "Capture system shortcuts", "Forward Alt+Tab, Super, … to the host while input is captured"},
        {d.mic, "Stream microphone", "Send the default input device to the host's virtual microphone"},
    };
    // Shown in this order, in the groups Stream, Input and Audio.
    std::vector<std::string> groups;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(title(r.row), r.title);
        EXPECT_EQ(subtitle(r.row), r.subtitle);
        auto* group = gtk_widget_get_ancestor(GTK_WIDGET(r.row), ADW_TYPE_PREFERENCES_GROUP);
        ASSERT_NE(group, nullptr);
        const std::string name = adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(group));
        // A name is added only when it differs from the one before. Rows of one group therefore
        // count once, while a group interrupted by another would appear twice and fail the
        // comparison below.
        if (groups.empty() || groups.back() != name) groups.push_back(name);
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"Stream", "Input", "Audio"}));
    // Each row's top left corner is translated into the dialog's coordinates, because positions
    // within different groups could not be compared directly. Every row must lie strictly below
    // the one before it.
    const graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        graphene_point_t above{};
        graphene_point_t below{};
        ASSERT_TRUE(gtk_widget_compute_point(GTK_WIDGET(rows[i - 1].row), GTK_WIDGET(d.dialog), &origin, &above));
        ASSERT_TRUE(gtk_widget_compute_point(GTK_WIDGET(rows[i].row), GTK_WIDGET(d.dialog), &origin, &below));
        EXPECT_LT(above.y, below.y) << rows[i - 1].title << " is not above " << rows[i].title;
    }

    EXPECT_EQ(entries(d.resolution),
              (std::vector<std::string>{"Native display", "1280 × 720", "1920 × 1080", "2560 × 1440", "3840 × 2160"}));
    EXPECT_EQ(entries(d.refresh),
              (std::vector<std::string>{"Native", "30 Hz", "60 Hz", "90 Hz", "120 Hz", "144 Hz", "165 Hz", "240 Hz"}));
    EXPECT_EQ(entries(d.compositor), (std::vector<std::string>{"Automatic", "KWin", "wlroots (Sway/Hyprland)",
                                                               "Mutter (GNOME)", "gamescope"}));
    EXPECT_EQ(entries(d.gamepad),
              (std::vector<std::string>{"Automatic", "Xbox 360", "DualSense", "Xbox One", "DualShock 4"}));
    EXPECT_EQ(entries(d.controller), (std::vector<std::string>{"Automatic (most recent)"}));

    auto* adjustment = adw_spin_row_get_adjustment(d.bitrate);
    EXPECT_EQ(gtk_adjustment_get_lower(adjustment), 0);
    // The same limit as in SettingsChoices: a larger stored bitrate is shown, and then saved, as
    // 3000 Mbit/s.
    EXPECT_EQ(gtk_adjustment_get_upper(adjustment), 3000);
    EXPECT_EQ(gtk_adjustment_get_step_increment(adjustment), 5);
    close(d);
}

// The stored settings, the rows they open on, and the file after closing
// the dialog untouched.
TEST_F(SettingsDialogOnX, OpensOnTheSettingsAndSavesThemOnClose) {
    struct Case {
        const char* name;
        std::function<void(Settings&)> stored;
        const char* resolution;
        const char* refresh;
        double mbps;
        const char* gamepad;
        const char* compositor;
        // Applied over the stored settings to get the expected ones, so an empty function means
        // that closing changes nothing.
        std::function<void(Settings&)> saved;
    };
    // The first case keeps 86'415 kbit/s although the row shows 86. In the second, neither the
    // size, the rate nor the names match an entry, so the rows open on their first entries and
    // closing replaces the stored values.
    const std::vector<Case> cases{
        {"1920x1080@144, a measured bitrate",
         [](Settings& s) {
             s.width = 1920;
             s.height = 1080;
             s.refresh_hz = 144;
             s.bitrate_kbps = 86'415;
             s.compositor = "mutter";
             s.gamepad = "xboxone";
             s.inhibit_shortcuts = false;
             s.mic_enabled = true;
         },
         "1920 × 1080", "144 Hz", 86, "Xbox One", "Mutter (GNOME)", [](Settings&) {}},
        {"1920x1200, DualSense, above 3000 Mbit/s",
         [](Settings& s) {
             s.width = 1920;
             s.height = 1200;
             s.refresh_hz = 75;
             s.bitrate_kbps = 3'500'000;
             s.gamepad = "DualSense";
             s.compositor = "sway";
         },
         "Native display", "Native", 3000, "Automatic", "Automatic",
         [](Settings& s) {
             s.width = 0;
             s.height = 0;
             s.refresh_hz = 0;
             s.bitrate_kbps = 3'000'000;
             s.gamepad = "auto";
             s.compositor = "auto";
         }},
        {"25000 kbit/s", [](Settings& s) { s.bitrate_kbps = 25'000; }, "Native display", "Native", 25, "Automatic",
         "Automatic", [](Settings&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings stored;
        c.stored(stored);
        *settings_ = stored;
        const auto d = open();
        EXPECT_EQ(selected_text(d.resolution), c.resolution);
        EXPECT_EQ(selected_text(d.refresh), c.refresh);
        EXPECT_EQ(adw_spin_row_get_value(d.bitrate), c.mbps);
        EXPECT_EQ(selected_text(d.gamepad), c.gamepad);
        EXPECT_EQ(selected_text(d.compositor), c.compositor);
        // gboolean is an int, so it is compared with FALSE to get a real bool.
        EXPECT_EQ(adw_switch_row_get_active(d.shortcuts) != FALSE, stored.inhibit_shortcuts);
        EXPECT_EQ(adw_switch_row_get_active(d.mic) != FALSE, stored.mic_enabled);
        close(d);

        Settings expected = stored;
        c.saved(expected);
        // The result is checked twice: in the cell shared with the dialog, and as read back from
        // disk.
        EXPECT_EQ(*settings_, expected);
        EXPECT_EQ(Settings::load(), expected) << "the settings file";
        // Setting the initial selection must not look like a choice made by the user.
        EXPECT_TRUE(sent().empty()) << "opening and closing sent a Select";
    }
}

TEST_F(SettingsDialogOnX, ChangedRowsAreStored) {
    // An odd figure that must give way once the row moves: 40 is stored as 40'000, with nothing
    // left of the old value.
    settings_->bitrate_kbps = 86'415;
    const auto d = open();
    adw_combo_row_set_selected(d.resolution, 4);
    adw_combo_row_set_selected(d.refresh, 7);
    adw_spin_row_set_value(d.bitrate, 40);
    adw_combo_row_set_selected(d.compositor, 2);
    adw_combo_row_set_selected(d.gamepad, 2);
    adw_switch_row_set_active(d.shortcuts, FALSE);
    adw_switch_row_set_active(d.mic, TRUE);
    close(d);

    const Settings expected{.width = 3840,
                            .height = 2160,
                            .refresh_hz = 240,
                            .bitrate_kbps = 40'000,
                            .gamepad = "dualsense",
                            .compositor = "wlroots",
                            .inhibit_shortcuts = false,
                            .mic_enabled = true};
    EXPECT_EQ(*settings_, expected);
    EXPECT_EQ(Settings::load(), expected);
}

TEST_F(SettingsDialogOnX, ControllerRowSendsSelect) {
    // Both values are set before open(), so the dialog finds them when it builds the controller
    // row.
    service_.pads->set(
        {{.name = "Wireless Controller", .id = 7, .kind = 2}, {.name = "Xbox Controller", .id = 3, .kind = 1}});
    service_.preferred_pad->set(99);  // no longer connected
    const auto d = open();
    EXPECT_EQ(entries(d.controller), (std::vector<std::string>{"Automatic (most recent)",
                                                               "Wireless Controller · DualSense", "Xbox Controller"}));
    EXPECT_EQ(subtitle(d.controller), "Exactly one controller is forwarded to the host");
    // The missing pad 99 falls back to the automatic entry.
    EXPECT_EQ(adw_combo_row_get_selected(d.controller), 0U);
    EXPECT_TRUE(sent().empty()) << "opening sent a Select";

    // Selects an entry and expects exactly one message for it. The ASSERTs leave only the lambda,
    // but they do so before out[0] or std::get could fail on an empty list or another kind of
    // message.
    auto expect_select = [&](guint entry, std::optional<std::uint32_t> pad_id) {
        adw_combo_row_set_selected(d.controller, entry);
        const auto out = sent();
        ASSERT_EQ(out.size(), 1U);
        ASSERT_TRUE(std::holds_alternative<devices::SelectCtl>(out[0]));
        EXPECT_EQ(std::get<devices::SelectCtl>(out[0]).pad_id, pad_id);
    };
    // The row starts on entry 0, so the order 2, 0, 1 makes each call a real change of the
    // selection. Entry 2 is the second pad, with id 3; entry 0 sends no id.
    expect_select(2, 3U);
    expect_select(0, std::nullopt);
    expect_select(1, 7U);

    // The service has ended: the choice goes nowhere, quietly.
    ctl_rx_.reset();
    adw_combo_row_set_selected(d.controller, 2);
    close(d);
    // The file still holds the defaults: the controller choice goes to the service and is not part
    // of the stored settings.
    EXPECT_EQ(Settings::load(), Settings{});
}

TEST_F(SettingsDialogOnX, OpensOnThePreferredPad) {
    service_.pads->set({{.name = "Pad", .id = 5, .kind = 4}, {.name = "Other", .id = 6, .kind = 3}});
    service_.preferred_pad->set(6);
    const auto d = open();
    // Id 6 is the second pad, so the row opens on entry 2, past the automatic one.
    EXPECT_EQ(selected_text(d.controller), "Other · Xbox One");
    close(d);
    // Opening on an entry other than 0 must not send a Select either.
    EXPECT_TRUE(sent().empty());
}

// A real Escape on the X server closes the dialog, and closing it that way
// stores the rows too. There is no window manager: the test gives the
// window the focus itself.
TEST_F(SettingsDialogOnX, EscapeClosesAndSaves) {
    namespace kt = kestrolan::testing;
    // One value that is stored beforehand and one row changed below, to show that Escape saves
    // both kinds.
    settings_->refresh_hz = 90;
    const auto d = open();
    adw_switch_row_set_active(d.mic, TRUE);
    auto found = kt::run_capture({"xdotool", "search", "--name", kTitle});
    ASSERT_TRUE(found) << found.error();
    // xdotool prints one window id per line; the first is used.
    const std::string xid = found->substr(0, found->find('\n'));
    ASSERT_TRUE(kt::run_capture({"xdotool", "windowfocus", "--sync", xid}));
    // The focus is set on the X server, but GTK learns of it from an event, so the main loop has
    // to run before the window counts as active.
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(window_); })) << "the window never got the focus";
    // Without a window argument the key goes to whatever has the focus, so this must come after
    // the wait above.
    ASSERT_TRUE(kt::run_capture({"xdotool", "key", "Escape"}));
    ASSERT_TRUE(spin_until([&] { return closed_; })) << "Escape did not close the dialog";
    drain_main_loop();

    Settings expected;
    expected.refresh_hz = 90;
    expected.mic_enabled = true;
    EXPECT_EQ(*settings_, expected);
    EXPECT_EQ(Settings::load(), expected);
}

}  // namespace
}  // namespace kestrolan::desktop::ui
