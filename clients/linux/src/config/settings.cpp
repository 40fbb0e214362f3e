/*
 * Maps Settings to and from JSON text and ties that to the store functions: loading falls back to
 * the defaults at every failure, and saving silently gives up. parse_settings and write_settings
 * name the same keys, so a new field has to be added to both.
 */
#include "config/settings.h"

#include "config/config_dir.h"
#include "config/file_io.h"
#include "config/strict_json.h"

namespace kestrolan::desktop::config {

std::optional<Settings> parse_settings(std::string_view text) {
    const auto json = parse_json_strict(text);
    if (!json) return std::nullopt;
    Settings s;
    // The order matters as well as the names, because read_record also accepts an array and fills
    // the slots by position: [1920, 1080] sets width and height and leaves the rest at their
    // defaults.
    const FieldSlot fields[] = {
        {"width", [&](const Json& x) { return read_field(x, s.width); }},
        {"height", [&](const Json& x) { return read_field(x, s.height); }},
        {"refresh_hz", [&](const Json& x) { return read_field(x, s.refresh_hz); }},
        {"bitrate_kbps", [&](const Json& x) { return read_field(x, s.bitrate_kbps); }},
        {"gamepad", [&](const Json& x) { return read_field(x, s.gamepad); }},
        {"compositor", [&](const Json& x) { return read_field(x, s.compositor); }},
        {"inhibit_shortcuts", [&](const Json& x) { return read_field(x, s.inhibit_shortcuts); }},
        {"mic_enabled", [&](const Json& x) { return read_field(x, s.mic_enabled); }},
    };
    // One refused field rejects the whole text, and the partly filled s is thrown away with it.
    if (!read_record(*json, fields, false)) return std::nullopt;
    return s;
}

std::string write_settings(const Settings& s) {
    OrderedJson top = OrderedJson::object();
    top["width"] = s.width;
    top["height"] = s.height;
    top["refresh_hz"] = s.refresh_hz;
    top["bitrate_kbps"] = s.bitrate_kbps;
    top["gamepad"] = s.gamepad;
    top["compositor"] = s.compositor;
    top["inhibit_shortcuts"] = s.inhibit_shortcuts;
    top["mic_enabled"] = s.mic_enabled;
    return dump(top);
}

Settings Settings::load_from(const std::filesystem::path& dir) {
    return load_store(dir, kSettingsFile, parse_settings, defaults());
}

Settings Settings::load() {
    auto dir = config_dir();
    return dir ? load_from(*dir) : defaults();
}

void Settings::save_to(const std::filesystem::path& dir) const {
    // Nobody is told about a failure here: settings are best effort.
    (void)save_store(dir, kSettingsFile, write_settings(*this));
}

void Settings::save() const {
    // Without a configuration directory there is nowhere to write, so nothing is saved.
    if (auto dir = config_dir()) save_to(*dir);
}

}  // namespace kestrolan::desktop::config
