// What the Preferences dialog offers and how its rows map to and from the
// user's settings, kept apart from the widgets so the mapping can be checked
// on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "devices/gamepad.h"

namespace kestrolan::desktop::ui {

inline constexpr double kBitrateMaxMbps = 3000;
inline constexpr double kBitrateStepMbps = 5;

// The entry texts of each combo row, entry 0 first.
std::vector<std::string> resolution_entries();
std::vector<std::string> refresh_entries();
std::vector<std::string> compositor_entries();
std::vector<std::string> gamepad_entries();

// What the rows of the dialog show: entry indices, whole Mbit/s and the two
// switches.
struct RowValues {
    std::uint32_t resolution = 0;
    std::uint32_t refresh = 0;
    double bitrate_mbps = 0;
    std::uint32_t compositor = 0;
    std::uint32_t gamepad = 0;
    bool inhibit_shortcuts = true;
    bool mic_enabled = false;

    friend bool operator==(const RowValues&, const RowValues&) = default;
};

// The rows as they open for `settings`: exact matches only, entry 0 for
// anything else.
RowValues preselect(const config::Settings& settings);

// Writes every row into `settings`. An index past the last entry counts as
// the last. The bitrate keeps the stored kbit/s while the row still shows
// the value the stored one opened as (so a measured 86,415 survives an
// untouched dialog); otherwise it becomes the row's Mbit/s × 1000,
// truncated and held to 0..4294967295.
void write_back(const RowValues& rows, config::Settings& settings);

// The "Forwarded controller" row, built from a snapshot of the pads.
struct ControllerChoices {
    std::vector<std::string> entries;    // entry 0 is the automatic choice
    std::vector<std::uint32_t> pad_ids;  // the pad of entry i is pad_ids[i - 1]
    std::uint32_t selected = 0;
    std::string subtitle;
};

// The pads as the gamepad service lists them, and its preferred pad, each
// read under its own lock, never both at once.
struct PadSnapshot {
    std::vector<devices::PadInfo> pads;
    std::optional<std::uint32_t> preferred;
};
PadSnapshot snapshot_pads(const devices::GamepadService& gamepad);

ControllerChoices controller_choices(const PadSnapshot& snapshot);

// The Select to send when entry `entry` is chosen; none for a position
// outside the list (nothing to send).
std::optional<devices::SelectCtl> select_for_entry(const std::vector<std::uint32_t>& pad_ids, std::uint32_t entry);

}  // namespace kestrolan::desktop::ui
