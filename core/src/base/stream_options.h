// Values that travel between the application, the engine and the host: the
// video mode and the two one-byte preferences.
#pragma once

#include <cstdint>
#include <format>
#include <optional>
#include <string>
#include <string_view>

namespace kestrolan {

struct Mode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_hz = 0;

    std::string debug_string() const;
    friend bool operator==(const Mode&, const Mode&) = default;
};

// The virtual gamepad the host should create. Codes 1..4 double as the
// controller kinds the gamepad service reports.
enum class GamepadPref : std::uint8_t { Auto = 0, Xbox360 = 1, DualSense = 2, XboxOne = 3, DualShock4 = 4 };

// The host's compositor back end.
enum class CompositorPref : std::uint8_t { Auto = 0, Kwin = 1, Wlroots = 2, Mutter = 3, Gamescope = 4 };

// Names as the settings file stores them: white space trimmed at both ends,
// ASCII letters folded, then an exact alias match. No value for anything else.
std::optional<GamepadPref> gamepad_pref_from_name(std::string_view name);
std::optional<CompositorPref> compositor_pref_from_name(std::string_view name);

std::string_view canonical_name(GamepadPref pref);
std::string_view canonical_name(CompositorPref pref);

// A byte from the wire; anything outside 0..4 becomes Auto.
GamepadPref gamepad_pref_from_byte(std::uint8_t code);
CompositorPref compositor_pref_from_byte(std::uint8_t code);

}  // namespace kestrolan

template <>
struct std::formatter<kestrolan::Mode> : std::formatter<std::string_view> {
    auto format(const kestrolan::Mode& m, std::format_context& ctx) const {
        return std::formatter<std::string_view>::format(m.debug_string(), ctx);
    }
};
