/*
 * Maps settings names and wire bytes to the two preference enums, enum values to their canonical
 * names, and a mode to text. Both name parsers go through one lookup over an alias table, while
 * the reverse direction indexes a name array with the enum's number. Nothing here reports an
 * error: an unknown name gives no value, and a code out of range falls back to Auto. The tables
 * are constant, so calls share no mutable state.
 */
#include "base/stream_options.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kestrolan {

namespace {

template <class Code>
struct Alias {
    std::string_view name;
    Code code;
};

// Aliases must be written in lower case: lookup folds only the caller's text, so an entry with a
// capital letter could never match.
constexpr Alias<GamepadPref> kGamepadAliases[] = {
    {"auto", GamepadPref::Auto},
    {"default", GamepadPref::Auto},
    {"xbox", GamepadPref::Xbox360},
    {"x360", GamepadPref::Xbox360},
    {"uinput", GamepadPref::Xbox360},
    {"xbox360", GamepadPref::Xbox360},
    {"ds", GamepadPref::DualSense},
    {"ps5", GamepadPref::DualSense},
    {"dualsense", GamepadPref::DualSense},
    {"xone", GamepadPref::XboxOne},
    {"xbox1", GamepadPref::XboxOne},
    {"series", GamepadPref::XboxOne},
    {"xboxone", GamepadPref::XboxOne},
    {"xbox-one", GamepadPref::XboxOne},
    {"xboxseries", GamepadPref::XboxOne},
    {"ds4", GamepadPref::DualShock4},
    {"ps4", GamepadPref::DualShock4},
    {"dualshock", GamepadPref::DualShock4},
    {"dualshock4", GamepadPref::DualShock4},
};

constexpr Alias<CompositorPref> kCompositorAliases[] = {
    {"auto", CompositorPref::Auto},           {"detect", CompositorPref::Auto},
    {"default", CompositorPref::Auto},        {"kde", CompositorPref::Kwin},
    {"kwin", CompositorPref::Kwin},           {"plasma", CompositorPref::Kwin},
    {"wlr", CompositorPref::Wlroots},         {"sway", CompositorPref::Wlroots},
    {"wlroots", CompositorPref::Wlroots},     {"hyprland", CompositorPref::Wlroots},
    {"gnome", CompositorPref::Mutter},        {"mutter", CompositorPref::Mutter},
    {"gamescope", CompositorPref::Gamescope},
};

// Indexed by the enum's numeric value, so the order must follow the enumerators: DualShock4 is 4
// and picks "dualshock4". Each name is also an alias above, which lets a canonical name parse back
// to the same value.
constexpr std::array<std::string_view, 5> kGamepadNames = {"auto", "xbox360", "dualsense", "xboxone", "dualshock4"};
constexpr std::array<std::string_view, 5> kCompositorNames = {"auto", "kwin", "wlroots", "mutter", "gamescope"};

template <class Code, std::size_t N>
std::optional<Code> lookup(std::string_view name, const Alias<Code> (&table)[N]) {
    const std::string_view trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty()) return std::nullopt;
    std::string folded(trimmed);
    // Folding touches only A to Z, so multi-byte UTF-8 passes through unchanged and the locale
    // plays no part. " Sway " is trimmed, becomes "sway" and yields Wlroots.
    std::ranges::transform(folded, folded.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& alias : table) {
        if (alias.name == folded) return alias.code;
    }
    return std::nullopt;
}

}  // namespace

std::string Mode::debug_string() const {
    return std::format("Mode {{ width: {}, height: {}, refresh_hz: {} }}", width, height, refresh_hz);
}

std::optional<GamepadPref> gamepad_pref_from_name(std::string_view name) { return lookup(name, kGamepadAliases); }

std::optional<CompositorPref> compositor_pref_from_name(std::string_view name) {
    return lookup(name, kCompositorAliases);
}

std::string_view canonical_name(GamepadPref pref) {
    const auto code = static_cast<std::size_t>(pref);
    return code < kGamepadNames.size() ? kGamepadNames[code] : kGamepadNames[0];
}

std::string_view canonical_name(CompositorPref pref) {
    const auto code = static_cast<std::size_t>(pref);
    return code < kCompositorNames.size() ? kCompositorNames[code] : kCompositorNames[0];
}

// The limit is the highest enumerator and is tested before the cast: 4 gives DualShock4, 5 gives
// Auto. A new enumerator needs this limit raised and a name added to the array.
GamepadPref gamepad_pref_from_byte(std::uint8_t code) {
    return code <= 4 ? static_cast<GamepadPref>(code) : GamepadPref::Auto;
}

CompositorPref compositor_pref_from_byte(std::uint8_t code) {
    return code <= 4 ? static_cast<CompositorPref>(code) : CompositorPref::Auto;
}

}  // namespace kestrolan
