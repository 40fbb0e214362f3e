/*
 * Translates between stored settings and the row positions a dialog shows, through fixed tables
 * whose order defines the positions. preselect turns values into positions and write_back turns
 * them back, so both must use the same table for a row. The pads have no fixed table:
 * snapshot_pads copies the service's state, controller_choices builds the entries with a parallel
 * list of ids, and select_for_entry uses that list to turn a picked entry back into a pad.
 */
#include "ui/settings_choices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <limits>
#include <span>
#include <utility>

namespace kestrolan::desktop::ui {
namespace {

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};
// Entry 0 is the native display, (0, 0).
constexpr std::array<Size, 5> kResolutions{{{0, 0}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
// Entry 0 is native, 0.
constexpr std::array<std::uint32_t, 8> kRefreshRates{0, 30, 60, 90, 120, 144, 165, 240};

// The label is what the user reads; the value is the text kept in the settings, so changing a
// value orphans what users have already stored.
struct Named {
    std::string_view label;
    std::string_view value;
};
constexpr std::array<Named, 5> kCompositors{{{"Automatic", "auto"},
                                             {"KWin", "kwin"},
                                             {"wlroots (Sway/Hyprland)", "wlroots"},
                                             {"Mutter (GNOME)", "mutter"},
                                             {"gamescope", "gamescope"}}};
constexpr std::array<Named, 5> kGamepads{{{"Automatic", "auto"},
                                          {"Xbox 360", "xbox360"},
                                          {"DualSense", "dualsense"},
                                          {"Xbox One", "xboxone"},
                                          {"DualShock 4", "dualshock4"}}};

// The clamp also covers GTK's "nothing selected" position, the largest 32-bit number, which would
// otherwise read far past the table.
template <class T, std::size_t N>
const T& entry_or_last(const std::array<T, N>& table, std::uint32_t index) {
    return table[std::min<std::size_t>(index, N - 1)];
}

// An unknown name gives 0, the same as a match on the first entry, so entry 0 has to stay the
// automatic one.
template <std::size_t N>
std::uint32_t index_of_name(const std::array<Named, N>& table, std::string_view value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].value == value) return static_cast<std::uint32_t>(i);
    }
    return 0;
}

template <std::size_t N>
std::vector<std::string> labels(const std::array<Named, N>& table) {
    std::vector<std::string> out;
    for (const auto& entry : table) out.emplace_back(entry.label);
    return out;
}

// The whole Mbit/s the bitrate row opens on for `kbps`, within its range.
std::uint32_t shown_mbps(std::uint32_t kbps) {
    // Division drops the finer part: 86,415 kbit/s shows as 86, and 4,000,000 is held to 3000.
    return std::min(kbps / 1000, static_cast<std::uint32_t>(kBitrateMaxMbps));
}

std::uint32_t kbps_from_mbps(double mbps) {
    const double kbps = std::trunc(mbps * 1000);
    // Written as a negated comparison because every comparison with NaN is false; a plain "kbps <=
    // 0" would let NaN through to the cast.
    if (!(kbps > 0)) return 0;  // also NaN
    // Converting a double that does not fit the integer type is undefined, so the limit is applied
    // before the cast.
    if (kbps >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(kbps);
}

// An empty result tells controller_choices to show the pad's name alone.
std::string_view kind_name(std::uint8_t kind) {
    switch (kind) {
        case 2: return "DualSense";
        case 3: return "Xbox One";
        case 4: return "DualShock 4";
        default: return {};
    }
}

}  // namespace

std::vector<std::string> resolution_entries() {
    std::vector<std::string> out{"Native display"};
    for (const auto& size : std::span(kResolutions).subspan(1)) {
        out.push_back(std::format("{} × {}", size.width, size.height));
    }
    return out;
}

std::vector<std::string> refresh_entries() {
    std::vector<std::string> out{"Native"};
    for (const auto hz : std::span(kRefreshRates).subspan(1)) out.push_back(std::format("{} Hz", hz));
    return out;
}

std::vector<std::string> compositor_entries() { return labels(kCompositors); }
std::vector<std::string> gamepad_entries() { return labels(kGamepads); }

RowValues preselect(const config::Settings& settings) {
    RowValues rows;
    // Starts at 1 because rows.resolution is already 0, which covers both the native size and a
    // size the table lacks. Width and height must both match: 1920×1200 does not select 1920×1080.
    for (std::size_t i = 1; i < kResolutions.size(); ++i) {
        if (kResolutions[i].width == settings.width && kResolutions[i].height == settings.height) {
            rows.resolution = static_cast<std::uint32_t>(i);
        }
    }
    for (std::size_t i = 1; i < kRefreshRates.size(); ++i) {
        if (kRefreshRates[i] == settings.refresh_hz) rows.refresh = static_cast<std::uint32_t>(i);
    }
    rows.bitrate_mbps = shown_mbps(settings.bitrate_kbps);
    rows.compositor = index_of_name(kCompositors, settings.compositor);
    rows.gamepad = index_of_name(kGamepads, settings.gamepad);
    rows.inhibit_shortcuts = settings.inhibit_shortcuts;
    rows.mic_enabled = settings.mic_enabled;
    return rows;
}

void write_back(const RowValues& rows, config::Settings& settings) {
    const auto& size = entry_or_last(kResolutions, rows.resolution);
    settings.width = size.width;
    settings.height = size.height;
    settings.refresh_hz = entry_or_last(kRefreshRates, rows.refresh);
    // The row holds whole Mbit/s: a stored value with a finer part (a speed
    // test's recommendation) is kept while the row still shows what it
    // opened as, rather than being cut down by merely opening the dialog.
    const bool untouched = settings.bitrate_kbps / 1000 <= static_cast<std::uint32_t>(kBitrateMaxMbps) &&
                           rows.bitrate_mbps == static_cast<double>(shown_mbps(settings.bitrate_kbps));
    // With 86,415 stored the row opens on 86: leaving it there keeps 86,415, while moving it to 90
    // stores 90,000. A stored value of 3001 Mbit/s or more never counts as untouched, so it is
    // replaced by what the row shows.
    if (!untouched) settings.bitrate_kbps = kbps_from_mbps(rows.bitrate_mbps);
    settings.gamepad = std::string(entry_or_last(kGamepads, rows.gamepad).value);
    settings.compositor = std::string(entry_or_last(kCompositors, rows.compositor).value);
    settings.inhibit_shortcuts = rows.inhibit_shortcuts;
    settings.mic_enabled = rows.mic_enabled;
}

PadSnapshot snapshot_pads(const devices::GamepadService& gamepad) {
    PadSnapshot snapshot;
    // One lock after the other, never both: no order between them to keep
    // in step with the service thread.
    if (gamepad.pads) snapshot.pads = gamepad.pads->get();
    // The list may change between the two reads, so the preferred id can name a pad that is not in
    // the copied list; controller_choices then stays on the automatic entry.
    if (gamepad.preferred_pad) snapshot.preferred = gamepad.preferred_pad->get();
    return snapshot;
}

ControllerChoices controller_choices(const PadSnapshot& snapshot) {
    ControllerChoices choices;
    choices.entries.emplace_back("Automatic (most recent)");
    for (const auto& pad : snapshot.pads) {
        const auto kind = kind_name(pad.kind);
        choices.entries.push_back(kind.empty() ? pad.name : std::format("{} · {}", pad.name, kind));
        choices.pad_ids.push_back(pad.id);
        // An empty preference equals no id. The test for 0 keeps the first match if an id occurs
        // twice.
        if (snapshot.preferred == pad.id && choices.selected == 0) {
            // The id has just been appended, so the size is this pad's entry number: the second
            // pad gives 2, as entry 0 is the automatic choice.
            choices.selected = static_cast<std::uint32_t>(choices.pad_ids.size());
        }
    }
    choices.subtitle =
        snapshot.pads.empty() ? "No controllers detected" : "Exactly one controller is forwarded to the host";
    return choices;
}

// The two kinds of "none" differ: an empty id inside a SelectCtl asks for the automatic choice,
// while an empty result means there is nothing to send. With two pads, entry 2 gives pad_ids[1]
// and entry 3 gives no message.
std::optional<devices::SelectCtl> select_for_entry(const std::vector<std::uint32_t>& pad_ids, std::uint32_t entry) {
    if (entry == 0) return devices::SelectCtl{std::nullopt};
    if (entry > pad_ids.size()) return std::nullopt;
    return devices::SelectCtl{pad_ids[entry - 1]};
}

}  // namespace kestrolan::desktop::ui
