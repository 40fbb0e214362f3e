/*
 * Checks both directions between the stored Settings and the dialog's row values, without building
 * any widgets. preselect turns settings into entry indices and a bitrate, and write_back turns
 * rows into settings, changing the Settings it is given in place so that the old bitrate can still
 * count. The controller row is handled apart from these: snapshot_pads reads the service,
 * controller_choices builds the entries, and select_for_entry turns a chosen entry into the
 * message to send.
 */
#include "ui/settings_choices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrolan::desktop::ui {
namespace {

using config::Settings;

TEST(SettingsChoices, EntryTexts) {
    EXPECT_EQ(resolution_entries(),
              (std::vector<std::string>{"Native display", "1280 × 720", "1920 × 1080", "2560 × 1440", "3840 × 2160"}));
    EXPECT_EQ(refresh_entries(),
              (std::vector<std::string>{"Native", "30 Hz", "60 Hz", "90 Hz", "120 Hz", "144 Hz", "165 Hz", "240 Hz"}));
    EXPECT_EQ(compositor_entries(), (std::vector<std::string>{"Automatic", "KWin", "wlroots (Sway/Hyprland)",
                                                              "Mutter (GNOME)", "gamescope"}));
    EXPECT_EQ(gamepad_entries(),
              (std::vector<std::string>{"Automatic", "Xbox 360", "DualSense", "Xbox One", "DualShock 4"}));
}

// Settings as stored → the rows they open on → the settings after closing
// the dialog untouched.
struct RoundTrip {
    const char* name;
    Settings stored;
    RowValues shown;
    Settings closed;
};

// Starts from default Settings, so a table row names just the fields that differ.
Settings with(auto change) {
    Settings s;
    change(s);
    return s;
}

TEST(SettingsChoices, OpenAndCloseUntouched) {
    // Baseline for the expected rows below. It comes from preselect itself, so the first case
    // spells out its values as a literal; otherwise a wrong baseline would agree with itself.
    const RowValues defaults = preselect(Settings{});
    auto shown = [&](auto change) {
        RowValues r = defaults;
        change(r);
        return r;
    };
    const std::vector<RoundTrip> cases{
        {"defaults", Settings{}, RowValues{.inhibit_shortcuts = true, .mic_enabled = false}, Settings{}},
        {"1920x1080@144", with([](Settings& s) {
             s.width = 1920;
             s.height = 1080;
             s.refresh_hz = 144;
         }),
         shown([](RowValues& r) {
             // Entry 0 is the native choice in both lists, so 1920 × 1080 is entry 2 and 144 Hz is
             // entry 5.
             r.resolution = 2;
             r.refresh = 5;
         }),
         with([](Settings& s) {
             s.width = 1920;
             s.height = 1080;
             s.refresh_hz = 144;
         })},
        {"1920x1200@75 is not offered", with([](Settings& s) {
             // Sizes and rates have to equal an entry. Anything else opens on the native entry,
             // and closing then replaces the stored values with the defaults, although the user
             // touched nothing.
             s.width = 1920;
             s.height = 1200;
             s.refresh_hz = 75;
         }),
         defaults, Settings{}},
        {"width alone matches nothing", with([](Settings& s) { s.width = 1280; }), defaults, Settings{}},
        {"25000 kbit/s", with([](Settings& s) { s.bitrate_kbps = 25'000; }),
         shown([](RowValues& r) { r.bitrate_mbps = 25; }), with([](Settings& s) { s.bitrate_kbps = 25'000; })},
        {"a measured 86415 kbit/s is kept", with([](Settings& s) { s.bitrate_kbps = 86'415; }),
         shown([](RowValues& r) { r.bitrate_mbps = 86; }), with([](Settings& s) { s.bitrate_kbps = 86'415; })},
        {"3000.5 Mbit/s is within the row", with([](Settings& s) { s.bitrate_kbps = 3'000'500; }),
         shown([](RowValues& r) { r.bitrate_mbps = 3000; }), with([](Settings& s) { s.bitrate_kbps = 3'000'500; })},
        {"above 3000 Mbit/s", with([](Settings& s) { s.bitrate_kbps = 3'500'000; }),
         shown([](RowValues& r) { r.bitrate_mbps = 3000; }), with([](Settings& s) { s.bitrate_kbps = 3'000'000; })},
        {"u32 max", with([](Settings& s) { s.bitrate_kbps = UINT32_MAX; }),
         shown([](RowValues& r) { r.bitrate_mbps = 3000; }), with([](Settings& s) { s.bitrate_kbps = 3'000'000; })},
        {"names are case-sensitive", with([](Settings& s) {
             s.gamepad = "DualSense";
             s.compositor = "KWin";
         }),
         defaults, Settings{}},
        {"names are not trimmed", with([](Settings& s) {
             s.gamepad = "dualsense ";
             s.compositor = "";
         }),
         defaults, Settings{}},
        {"exact names", with([](Settings& s) {
             s.gamepad = "dualshock4";
             s.compositor = "wlroots";
         }),
         shown([](RowValues& r) {
             r.gamepad = 4;
             r.compositor = 2;
         }),
         with([](Settings& s) {
             s.gamepad = "dualshock4";
             s.compositor = "wlroots";
         })},
        {"switches", with([](Settings& s) {
             s.inhibit_shortcuts = false;
             s.mic_enabled = true;
         }),
         shown([](RowValues& r) {
             r.inhibit_shortcuts = false;
             r.mic_enabled = true;
         }),
         with([](Settings& s) {
             s.inhibit_shortcuts = false;
             s.mic_enabled = true;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RowValues rows = preselect(c.stored);
        EXPECT_EQ(rows, c.shown);
        // write_back needs the old settings as its starting point: the row shows 86 for 86'415
        // kbit/s, and the exact figure survives only because the row still agrees with it.
        // 3'000'500 is kept in the same way, as 3000 whole Mbit/s. 3'500'000 is 3500, which the
        // row cannot show, so the limit of 3'000'000 is stored.
        Settings settings = c.stored;
        write_back(rows, settings);
        EXPECT_EQ(settings, c.closed);
    }
}

// Rows the user changed → what is stored over `stored`.
TEST(SettingsChoices, WriteBackOfChangedRows) {
    struct Case {
        const char* name;
        // The bitrate in the settings before write_back, which decides whether the row counts as
        // moved.
        std::uint32_t stored_kbps;
        RowValues rows;
        Settings expected;
    };
    // Indices past the end are held to the last entry, so resolution 99 stores 3840 × 2160. The
    // bitrate is multiplied by 1000, cut to a whole number and held to the range of the field:
    // 12.3456 gives 12'345, -1 gives 0, and 1e12 gives UINT32_MAX.
    const std::vector<Case> cases{
        {"every entry's last",
         0,
         {.resolution = 4, .refresh = 7, .bitrate_mbps = 3000, .compositor = 4, .gamepad = 4},
         with([](Settings& s) {
             s.width = 3840;
             s.height = 2160;
             s.refresh_hz = 240;
             s.bitrate_kbps = 3'000'000;
             s.compositor = "gamescope";
             s.gamepad = "dualshock4";
         })},
        {"past the end counts as the last",
         0,
         {.resolution = 99, .refresh = 8, .compositor = 5, .gamepad = UINT32_MAX},
         with([](Settings& s) {
             s.width = 3840;
             s.height = 2160;
             s.refresh_hz = 240;
             s.compositor = "gamescope";
             s.gamepad = "dualshock4";
         })},
        {"middle entries",
         0,
         {.resolution = 1, .refresh = 2, .bitrate_mbps = 40, .compositor = 3, .gamepad = 1},
         with([](Settings& s) {
             s.width = 1280;
             s.height = 720;
             s.refresh_hz = 60;
             s.bitrate_kbps = 40'000;
             s.compositor = "mutter";
             s.gamepad = "xbox360";
         })},
        {"86415 moved to 90", 86'415, {.bitrate_mbps = 90}, with([](Settings& s) { s.bitrate_kbps = 90'000; })},
        {"86415 moved to 0", 86'415, {.bitrate_mbps = 0}, with([](Settings& s) { s.bitrate_kbps = 0; })},
        {"fractions are truncated", 0, {.bitrate_mbps = 12.3456}, with([](Settings& s) { s.bitrate_kbps = 12'345; })},
        {"negative is 0", 5'000, {.bitrate_mbps = -1}, with([](Settings& s) { s.bitrate_kbps = 0; })},
        {"held to u32", 0, {.bitrate_mbps = 1e12}, with([](Settings& s) { s.bitrate_kbps = UINT32_MAX; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.bitrate_kbps = c.stored_kbps;
        // These starting values differ from what the cases expect, so a field that write_back
        // failed to set would show up in the comparison.
        settings.width = 1;
        settings.height = 2;
        settings.refresh_hz = 3;
        settings.gamepad = "xboxone";
        settings.compositor = "kwin";
        RowValues rows = c.rows;
        // The cases leave the switches out; these values match the defaults that the expected
        // Settings carry.
        rows.inhibit_shortcuts = true;
        rows.mic_enabled = false;
        write_back(rows, settings);
        EXPECT_EQ(settings, c.expected);
    }
}

TEST(SettingsChoices, ControllerEntries) {
    const devices::PadInfo wireless{.name = "Wireless Controller", .id = 7, .kind = 2};
    const devices::PadInfo xbox{.name = "Xbox Controller", .id = 3, .kind = 1};
    struct Case {
        const char* name;
        PadSnapshot snapshot;
        std::vector<std::string> entries;
        // Index into the entries, where 0 is the automatic choice and the pad at position i is
        // entry i + 1. Preferred id 3 belongs to the second pad, so entry 2 is selected.
        std::uint32_t selected;
        const char* subtitle;
    };
    const char* forwarded = "Exactly one controller is forwarded to the host";
    // A preferred id that is not among the pads selects entry 0. Kinds 2, 3 and 4 add a type name
    // after the pad's own name, while 0, 1 and 5 leave the name alone. Empty `entries` means that
    // the texts are not compared for that case.
    const std::vector<Case> cases{
        {"none", {.pads = {}, .preferred = std::nullopt}, {"Automatic (most recent)"}, 0, "No controllers detected"},
        {"none, a stale preference",
         {.pads = {}, .preferred = 7},
         {"Automatic (most recent)"},
         0,
         "No controllers detected"},
        {"two pads",
         {.pads = {wireless, xbox}, .preferred = std::nullopt},
         {"Automatic (most recent)", "Wireless Controller · DualSense", "Xbox Controller"},
         0,
         forwarded},
        {"the preferred pad", {.pads = {wireless, xbox}, .preferred = 3}, {}, 2, forwarded},
        {"a preferred pad no longer listed", {.pads = {wireless, xbox}, .preferred = 99}, {}, 0, forwarded},
        {"every kind",
         {.pads = {{"A", 1, 0}, {"B", 2, 1}, {"C", 3, 2}, {"D", 4, 3}, {"E", 5, 4}, {"F", 6, 5}}, .preferred = 6},
         {"Automatic (most recent)", "A", "B", "C · DualSense", "D · Xbox One", "E · DualShock 4", "F"},
         6,
         forwarded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choices = controller_choices(c.snapshot);
        if (!c.entries.empty()) {
            EXPECT_EQ(choices.entries, c.entries);
        }
        // Holds for each case, including those without expected texts: one entry per pad plus the
        // automatic one.
        EXPECT_EQ(choices.entries.size(), c.snapshot.pads.size() + 1);
        EXPECT_EQ(choices.selected, c.selected);
        EXPECT_EQ(choices.subtitle, c.subtitle);
        // pad_ids has no element for the automatic entry, so it lines up with the pads and is one
        // behind the entries. at() throws if it is too short, which fails the test.
        for (std::size_t i = 0; i < c.snapshot.pads.size(); ++i)
            EXPECT_EQ(choices.pad_ids.at(i), c.snapshot.pads[i].id);
    }
}

TEST(SettingsChoices, SelectionSends) {
    const std::vector<std::uint32_t> ids{7, 3};
    struct Case {
        std::uint32_t entry;
        // An outer value with nothing inside means that a Select is sent without a pad id, which
        // is the automatic choice.
        std::optional<std::optional<std::uint32_t>> sent;  // outer none: nothing sent
    };
    // Entry 0 is written as an empty inner optional because a plain nullopt would empty the outer
    // one and mean that nothing is sent. Two ids make entries 0 to 2 valid, so 3 is the first one
    // past the end. UINT32_MAX catches index arithmetic that wraps: adding 1 to it gives 0.
    for (const auto& c : std::vector<Case>{
             {0, std::optional<std::uint32_t>{}}, {1, 7U}, {2, 3U}, {3, std::nullopt}, {UINT32_MAX, std::nullopt}}) {
        SCOPED_TRACE(c.entry);
        const auto select = select_for_entry(ids, c.entry);
        // Has to stop the test on a mismatch, since *c.sent below is only valid when both sides
        // hold a value.
        ASSERT_EQ(select.has_value(), c.sent.has_value());
        if (select) {
            EXPECT_EQ(select->pad_id, *c.sent);
        }
    }
}

TEST(SettingsChoices, SnapshotReadsBothValues) {
    // The lists sit behind shared Guarded cells, as the dialog meets them. active_pad stays empty,
    // and the snapshot is still complete without it.
    devices::GamepadService service{
        .pads = std::make_shared<Guarded<std::vector<devices::PadInfo>>>(std::vector<devices::PadInfo>{{"Pad", 4, 3}}),
        .active_pad = std::make_shared<Guarded<std::optional<devices::PadInfo>>>(),
        .preferred_pad = std::make_shared<Guarded<std::optional<std::uint32_t>>>(4U),
        .ctl_tx = {},
        .escape_rx = {},
    };
    const auto snapshot = snapshot_pads(service);
    EXPECT_EQ(snapshot.pads, (std::vector<devices::PadInfo>{{"Pad", 4, 3}}));
    EXPECT_EQ(snapshot.preferred, 4U);
}

}  // namespace
}  // namespace kestrolan::desktop::ui
