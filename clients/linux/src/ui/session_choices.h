// What a session asks the host for, worked out from the settings, the
// monitor the window is on and the forwarded gamepad. Pure, so that monitor
// set-ups no test display can produce are still covered.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/stream_options.h"
#include "devices/gamepad.h"

namespace kestrolan::desktop::ui {

// What GDK says about a monitor.
struct MonitorInfo {
    std::uint32_t width = 0;  // geometry, in application pixels
    std::uint32_t height = 0;
    int scale_factor = 1;
    std::uint32_t refresh_mhz = 0;  // 0: unknown
};

// The stored size and rate, with 0 meaning "the monitor's".
struct StoredMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_hz = 0;
};

// Whether choose_mode needs a monitor at all: not when both the width and
// the rate are stored.
bool mode_needs_monitor(const StoredMode& stored);

// A stored width brings its stored height; an unstored one takes the
// monitor's full pixel size. Without a monitor: 1920×1080 and 60 Hz.
Mode choose_mode(const StoredMode& stored, const std::optional<MonitorInfo>& monitor);

// Unknown names ask for Auto.
CompositorPref choose_compositor(std::string_view name);

// A concrete stored kind wins; otherwise the forwarded pad's kind, or Auto
// with no pad forwarded.
GamepadPref choose_gamepad(std::string_view name, const std::optional<devices::PadInfo>& forwarded);

}  // namespace kestrolan::desktop::ui
