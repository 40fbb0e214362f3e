/*
 * Settles the mode, compositor and pad kind to request, letting stored choices win over detected
 * ones.
 */
#include "ui/session_choices.h"

namespace kestrolan::desktop::ui {

bool mode_needs_monitor(const StoredMode& stored) { return stored.width == 0 || stored.refresh_hz == 0; }

Mode choose_mode(const StoredMode& stored, const std::optional<MonitorInfo>& monitor) {
    Mode mode{stored.width, stored.height, stored.refresh_hz};
    if (mode_needs_monitor(stored) && monitor) {
        if (mode.width == 0) {
            // Fractional scales are reported rounded up; only whole ones
            // of 2 or more describe a denser panel.
            const auto scale = static_cast<std::uint32_t>(monitor->scale_factor < 2 ? 1 : monitor->scale_factor);
            // Application pixels times scale: 1280×720 at scale 2 asks for 2560×1440. A stored
            // height is ignored when the width is 0.
            mode.width = monitor->width * scale;
            mode.height = monitor->height * scale;
        }
        if (mode.refresh_hz == 0) {
            // Rounds to the nearest hertz: 59,940 mHz becomes 60. Anything under 31, an unknown 0
            // included, becomes 30.
            const std::uint32_t hz = (monitor->refresh_mhz + 500) / 1000;
            mode.refresh_hz = hz >= 31 ? hz : 30;
        }
    }
    // Also reached when the monitor itself reported a width of 0.
    if (mode.width == 0) {
        mode.width = 1920;
        mode.height = 1080;
    }
    if (mode.refresh_hz == 0) mode.refresh_hz = 60;
    return mode;
}

CompositorPref choose_compositor(std::string_view name) {
    return compositor_pref_from_name(name).value_or(CompositorPref::Auto);
}

GamepadPref choose_gamepad(std::string_view name, const std::optional<devices::PadInfo>& forwarded) {
    const auto stored = gamepad_pref_from_name(name);
    // A stored Auto and an unknown name both fall through to the pad.
    if (stored && *stored != GamepadPref::Auto) return *stored;
    return forwarded ? gamepad_pref_from_byte(forwarded->kind) : GamepadPref::Auto;
}

}  // namespace kestrolan::desktop::ui
