/*
 * Runs the functions that turn stored settings, the monitor and the forwarded pad into session
 * choices, and compares the results with tables of expected values. choose_mode takes what is
 * stored first, then the monitor, then fixed defaults, and mode_needs_monitor tells beforehand
 * whether the monitor has a say. Gamepad and compositor names that are not recognised end at Auto,
 * unless a forwarded pad decides the gamepad.
 */
#include "ui/session_choices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrolan::desktop::ui {
namespace {

TEST(SessionChoices, ModeComesFromTheSettingsThenTheMonitorThenTheDefaults) {
    struct Case {
        const char* what;
        StoredMode stored;
        std::optional<MonitorInfo> monitor;
        Mode want;
    };
    const MonitorInfo fast{.width = 1920, .height = 1080, .scale_factor = 1, .refresh_mhz = 165'000};
    // At scale 2, 1280 × 720 gives 2560 × 1440 device pixels, and 59'951 mHz rounds to 60 Hz.
    const MonitorInfo hidpi{.width = 1280, .height = 720, .scale_factor = 2, .refresh_mhz = 59'951};
    const MonitorInfo no_rate{.width = 1024, .height = 768, .scale_factor = 1, .refresh_mhz = 0};
    // The stored width decides the size as a whole: when set, the stored height goes with it, even
    // 0; when 0, both come from the monitor, or are 1920 × 1080 without one. The rate is chosen
    // separately. A monitor's rate is rounded to whole Hz and is at least 30: 30'500 mHz gives 31,
    // 24'000 gives 30.
    const Case cases[] = {
        {"stored width keeps the stored height", {2560, 1440, 0}, fast, {2560, 1440, 165}},
        {"stored width with no stored height", {2560, 0, 0}, fast, {2560, 0, 165}},
        {"native size in device pixels, rate rounded", {0, 0, 0}, hidpi, {2560, 1440, 60}},
        {"stored height ignored for a native width", {0, 900, 75}, hidpi, {2560, 1440, 75}},
        {"a monitor without a rate gives 30 Hz", {0, 0, 0}, no_rate, {1024, 768, 30}},
        {"slow monitors are raised to 30 Hz", {0, 0, 0}, MonitorInfo{800, 600, 1, 24'000}, {800, 600, 30}},
        {"31 Hz is taken as it is", {0, 0, 0}, MonitorInfo{800, 600, 1, 30'500}, {800, 600, 31}},
        {"scale factors below 2 count as 1", {0, 0, 0}, MonitorInfo{800, 600, 0, 60'000}, {800, 600, 60}},
        {"no monitor and nothing stored", {0, 0, 0}, std::nullopt, {1920, 1080, 60}},
        {"no monitor, stored rate only", {0, 900, 144}, std::nullopt, {1920, 1080, 144}},
        {"no monitor, stored width only", {1280, 800, 0}, std::nullopt, {1280, 800, 60}},
        {"everything stored: the monitor is not used", {1280, 720, 50}, hidpi, {1280, 720, 50}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_mode(c.stored, c.monitor), c.want) << c.what;
    }
}

TEST(SessionChoices, TheMonitorIsAskedOnlyWhenSomethingIsLeftToIt) {
    // A missing height alone does not call for the monitor, since choose_mode keeps the stored
    // height whenever a width is stored.
    EXPECT_FALSE(mode_needs_monitor({2560, 0, 120}));
    EXPECT_TRUE(mode_needs_monitor({2560, 1440, 0}));
    EXPECT_TRUE(mode_needs_monitor({0, 1440, 120}));
}

TEST(SessionChoices, GamepadFollowsTheStoredKindOrTheForwardedPad) {
    const devices::PadInfo dualsense{.name = "DualSense Wireless Controller", .id = 3, .kind = 2};
    const devices::PadInfo odd_kind{.name = "Controller", .id = 4, .kind = 9};
    struct Case {
        std::string name;
        std::optional<devices::PadInfo> forwarded;
        GamepadPref want;
    };
    // A recognised name wins over the pad. "auto" and unknown names follow the pad's kind, or give
    // Auto without a pad. Spaces around a name are ignored.
    const Case cases[] = {
        {"auto", dualsense, GamepadPref::DualSense},
        {"auto", std::nullopt, GamepadPref::Auto},
        {"xboxone", dualsense, GamepadPref::XboxOne},
        {"xboxone", std::nullopt, GamepadPref::XboxOne},
        {" DS4 ", dualsense, GamepadPref::DualShock4},
        {"steering-wheel", dualsense, GamepadPref::DualSense},
        {"steering-wheel", std::nullopt, GamepadPref::Auto},
        {"", std::nullopt, GamepadPref::Auto},
        // A kind outside the known codes asks the host to choose.
        {"auto", odd_kind, GamepadPref::Auto},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_gamepad(c.name, c.forwarded), c.want)
            << "'" << c.name << "' with " << (c.forwarded ? c.forwarded->name : "no pad");
    }
}

TEST(SessionChoices, UnknownCompositorNamesLeaveTheChoiceToTheHost) {
    EXPECT_EQ(choose_compositor("kwin"), CompositorPref::Kwin);
    EXPECT_EQ(choose_compositor(" Gamescope"), CompositorPref::Gamescope);
    EXPECT_EQ(choose_compositor("auto"), CompositorPref::Auto);
    // An unknown name is not an error: it gives the same result as "auto".
    EXPECT_EQ(choose_compositor("weston"), CompositorPref::Auto);
    EXPECT_EQ(choose_compositor(""), CompositorPref::Auto);
}

}  // namespace
}  // namespace kestrolan::desktop::ui
