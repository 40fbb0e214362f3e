// The user's settings, in the configuration directory's
// client-gtk-settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrolan::desktop::config {

inline constexpr std::string_view kSettingsFile = "client-gtk-settings.json";

struct Settings {
    std::uint32_t width = 0;          // 0: the native display size
    std::uint32_t height = 0;         // 0: the native display size
    std::uint32_t refresh_hz = 0;     // 0: native
    std::uint32_t bitrate_kbps = 0;   // 0: the host's default
    std::string gamepad = "auto";     // a GamepadPref name, stored unchecked
    std::string compositor = "auto";  // a CompositorPref name, stored unchecked
    bool inhibit_shortcuts = true;
    bool mic_enabled = false;

    static Settings defaults() { return {}; }

    // Any failure gives the defaults; a key missing from a valid file takes
    // its default alone.
    static Settings load();
    static Settings load_from(const std::filesystem::path& dir);

    // Failures are not reported: settings are best effort.
    void save() const;
    void save_to(const std::filesystem::path& dir) const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The file's text, read and written by the rules of trust/strict_json.h.
std::optional<Settings> parse_settings(std::string_view text);
std::string write_settings(const Settings& settings);

}  // namespace kestrolan::desktop::config
