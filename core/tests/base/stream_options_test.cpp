/*
 * Pins the text forms of the stream settings: how a Mode prints, and how gamepad and compositor
 * preferences are read from names and bytes. An unknown name gives no value, while an unknown byte
 * gives Auto, so just the name readers let a caller notice a bad choice.
 */
#include "base/stream_options.h"

#include <gtest/gtest.h>

namespace kestrolan {
namespace {

TEST(Mode, DebugForm) {
    EXPECT_EQ((Mode{1920, 1080, 60}).debug_string(), "Mode { width: 1920, height: 1080, refresh_hz: 60 }");
    EXPECT_EQ(std::format("{}", Mode{}), "Mode { width: 0, height: 0, refresh_hz: 0 }");
}

TEST(GamepadPrefFromName, AliasTable) {
    struct Case {
        std::string_view name;
        std::optional<GamepadPref> expected;
    };
    // Outer white space is trimmed and ASCII case ignored, then the whole name must match an
    // alias. A space inside is kept, so "xbox 360" fails where "XBOX360" passes.
    const Case cases[] = {
        {" Xbox-One\n", GamepadPref::XboxOne},
        {"XBOX360", GamepadPref::Xbox360},
        {"DS4", GamepadPref::DualShock4},
        {"xbox", GamepadPref::Xbox360},
        {"series", GamepadPref::XboxOne},
        {"ds", GamepadPref::DualSense},
        {"DUALSENSE", GamepadPref::DualSense},
        {"default", GamepadPref::Auto},
        {"auto\u00a0", GamepadPref::Auto},            // non-breaking space trimmed
        {"\u3000ps5\u2029", GamepadPref::DualSense},  // ideographic space, paragraph separator
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"xbox 360", std::nullopt},
        {"dualsense2", std::nullopt},
        {"dual", std::nullopt},
        {"\u00c4uto", std::nullopt},  // non-ASCII letters are not folded
    };
    for (const auto& c : cases) EXPECT_EQ(gamepad_pref_from_name(c.name), c.expected) << c.name;
}

TEST(CompositorPrefFromName, AliasTable) {
    struct Case {
        std::string_view name;
        std::optional<CompositorPref> expected;
    };
    const Case cases[] = {
        {"Hyprland", CompositorPref::Wlroots},
        {"plasma", CompositorPref::Kwin},
        {"GNOME", CompositorPref::Mutter},
        {"detect", CompositorPref::Auto},
        {"gamescope ", CompositorPref::Gamescope},
        {"weston", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compositor_pref_from_name(c.name), c.expected) << c.name;
}

TEST(Preferences, CanonicalNamesRoundTrip) {
    // Codes 0 to 4 are cast to both enums, so an enumerator added beyond 4 needs a higher bound
    // here to be covered.
    for (std::uint8_t code = 0; code <= 4; ++code) {
        const auto pad = static_cast<GamepadPref>(code);
        EXPECT_EQ(gamepad_pref_from_name(canonical_name(pad)), pad);
        const auto comp = static_cast<CompositorPref>(code);
        EXPECT_EQ(compositor_pref_from_name(canonical_name(comp)), comp);
    }
    EXPECT_EQ(canonical_name(GamepadPref::DualShock4), "dualshock4");
    EXPECT_EQ(canonical_name(CompositorPref::Gamescope), "gamescope");
}

TEST(Preferences, OutOfRangeBytesBecomeAuto) {
    // For gamepads 4 is the last code kept and 5 the first replaced by Auto.
    EXPECT_EQ(gamepad_pref_from_byte(4), GamepadPref::DualShock4);
    EXPECT_EQ(gamepad_pref_from_byte(5), GamepadPref::Auto);
    EXPECT_EQ(compositor_pref_from_byte(255), CompositorPref::Auto);
}

}  // namespace
}  // namespace kestrolan
