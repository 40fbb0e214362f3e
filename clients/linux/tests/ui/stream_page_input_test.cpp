/*
 * Checks how widget input becomes events for the host: pointer positions through the letterbox,
 * wheel deltas as steps, mouse buttons and keycodes as wire codes, and the chord that toggles
 * capture. Those tests call free functions with plain values, so they need no window or display.
 * The HeldInput tests instead share HeldFixture, which wires the object to one end of an engine
 * queue and reads the other end back. There the order matters: events stay queued until drained,
 * so a test drains first when it wants to see only what comes later.
 */
#include "ui/stream_page_input.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace kestrolan::desktop::ui {
namespace {

// The limits that out-of-range wheel products are expected to stop at. Converting a double beyond
// them straight to int32 is undefined behaviour in C++.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Also builds the expected mouse button events, where code is the button. Fields not named here
// take their defaults.
engine::InputEvent key(engine::InputKind kind, std::uint32_t code) {
    return engine::InputEvent{.kind = kind, .code = code};
}
// Here code picks the axis, 0 for vertical and 1 for horizontal, and x holds the signed step count
// whichever axis it is.
engine::InputEvent scroll(std::uint32_t code, std::int32_t x) {
    return engine::InputEvent{.kind = engine::InputKind::Scroll, .code = code, .x = x};
}

TEST(PointerEvent, LetterboxMapping) {
    struct Case {
        const char* name;
        double ww, wh;
        Mode mode;
        double x, y;
        std::int32_t sx, sy;
    };
    const Mode hd{1920, 1080, 60};
    // 960 × 600 over 1920 × 1080: scale 0.5, bars of 30 above and below.
    const std::array cases = {
        Case{"centre", 960, 600, hd, 480, 300, 960, 540},
        Case{"top bar clamps to row 0", 960, 600, hd, 10, 5, 20, 0},
        Case{"bottom bar clamps to the last row", 960, 600, hd, 100, 595, 200, 1079},
        Case{"first picture row", 960, 600, hd, 0, 30, 0, 0},
        Case{"half a pixel rounds away from zero", 960, 600, hd, 0.25, 30.25, 1, 1},
        // 1000 × 540: scale 0.5, bars of 20 left and right.
        Case{"left of the letterbox", 1000, 540, hd, 3, 270, 0, 540},
        Case{"right of the letterbox", 1000, 540, hd, 999, 270, 1919, 540},
        Case{"past the widget", 1000, 540, hd, -500, 9000, 0, 1079},
        Case{"non-number position", 960, 600, hd, kNaN, kNaN, 0, 0},
        // Sizes below 2 count as 1: a 1 × 1 widget over 1920 × 1080 has
        // scale 1/1920 and a vertical offset of (1 - 1080/1920) / 2.
        Case{"zero-size widget", 0, 0, hd, 0.5, 0.5, 960, 540},
        Case{"one-pixel widget", 1.5, -3, hd, 1, 1, 1919, 1079},
        // No mode yet: one pixel of stream.
        Case{"mode 0 × 0", 640, 480, Mode{0, 0, 0}, 320, 240, 0, 0},
    };
    // Each expectation is (position - bar) / scale, rounded, then clamped to the mode. For the top
    // bar row, (5 - 30) / 0.5 = -50, which becomes 0; for the bottom one, (595 - 30) / 0.5 = 1130,
    // which becomes 1079.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const engine::InputEvent e = pointer_event(c.ww, c.wh, c.mode, c.x, c.y);
        EXPECT_EQ(e.kind, engine::InputKind::PointerAbs);
        EXPECT_EQ(e.code, 0U);
        EXPECT_EQ(e.x, c.sx);
        EXPECT_EQ(e.y, c.sy);
    }
}

TEST(PointerEvent, ExtraCarriesTheModeItself) {
    // Width sits in the upper 16 bits and height in the lower, so this is 0x07800438.
    EXPECT_EQ(pointer_event(960, 600, Mode{1920, 1080, 60}, 1, 1).extra, 1920U * 65536 + 1080);
    // Mapping treats an empty mode as one pixel, but extra still carries the raw zeros.
    EXPECT_EQ(pointer_event(960, 600, Mode{0, 0, 0}, 1, 1).extra, 0U);
    // Only the low 16 bits of each size fit; the height cannot spill into
    // the width's half.
    EXPECT_EQ(pointer_event(960, 600, Mode{0x12345, 0x1FFFF, 60}, 1, 1).extra, 0x2345FFFFU);
}

TEST(WheelSteps, TruncatesSaturatesAndDropsNonNumbers) {
    struct Case {
        double delta, factor;
        std::int32_t steps;
    };
    // Steps are delta × factor cut toward zero: 0.0099 × 120 = 1.188 gives 1, and 0.004 × -120 =
    // -0.48 gives 0.
    const std::array cases = {
        Case{1, -120, -120},  Case{-1, -120, 120},        Case{0.004, -120, 0},  Case{0.5, 120, 60},
        Case{0.0099, 120, 1}, Case{-0.0099, 120, -1},     Case{1e12, 120, kMax}, Case{-1e12, 120, kMin},
        Case{kNaN, 120, 0},   Case{INFINITY, -120, kMin}, Case{0, -120, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delta << " x " << c.factor);
        EXPECT_EQ(wheel_steps(c.delta, c.factor), c.steps);
    }
}

TEST(ScrollEvents, VerticalIsNegatedHorizontalIsNotAndZeroIsNotSent) {
    // The horizontal delta comes first, the vertical second.
    auto both = scroll_events(0.5, 1);
    // Fatal on purpose, since dereferencing an empty optional below would be undefined.
    ASSERT_TRUE(both.vertical && both.horizontal);
    EXPECT_EQ(*both.vertical, scroll(0, -120));
    EXPECT_EQ(*both.horizontal, scroll(1, 60));

    auto tiny = scroll_events(0.004, 0.004);  // a touchpad nudge: 0.48 truncates to 0
    EXPECT_FALSE(tiny.vertical);
    EXPECT_FALSE(tiny.horizontal);

    // The axes are judged apart: NaN drops the horizontal event, while -1e300 × -120 still
    // saturates the vertical one.
    auto huge = scroll_events(kNaN, -1e300);
    ASSERT_TRUE(huge.vertical);
    EXPECT_EQ(*huge.vertical, scroll(0, kMax));
    EXPECT_FALSE(huge.horizontal);
}

TEST(MouseButtonCode, OnlyTheFiveKnownButtons) {
    // X11 uses buttons 4 to 7 for scrolling, so the side buttons arrive as 8 and 9 and become
    // codes 4 and 5.
    const std::array<std::pair<guint, std::optional<std::uint32_t>>, 9> table = {{
        {0, std::nullopt},
        {1, 1},
        {2, 2},
        {3, 3},
        {4, std::nullopt},
        {7, std::nullopt},
        {8, 4},
        {9, 5},
        {10, std::nullopt},
    }};
    for (const auto& [button, code] : table) EXPECT_EQ(mouse_button_code(button), code) << button;
}

TEST(CaptureChord, NeedsShiftControlAndAltWithQ) {
    const auto all = static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_ALT_MASK);
    EXPECT_TRUE(is_capture_chord(GDK_KEY_Q, all));  // Shift makes it upper case
    EXPECT_TRUE(is_capture_chord(GDK_KEY_q, all));
    // Extra modifiers don't spoil the chord, so it still works with Caps Lock on.
    EXPECT_TRUE(is_capture_chord(GDK_KEY_Q, static_cast<GdkModifierType>(all | GDK_SUPER_MASK | GDK_LOCK_MASK)));
    EXPECT_FALSE(is_capture_chord(GDK_KEY_Q, static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_CONTROL_MASK)));
    EXPECT_FALSE(is_capture_chord(GDK_KEY_q, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_ALT_MASK)));
    EXPECT_FALSE(is_capture_chord(GDK_KEY_w, all));
}

TEST(KeycodeToVk, SubtractsTheX11OffsetFirst) {
    // X11 keycodes are evdev codes plus 8: 38 - 8 = 30, which maps to 0x41.
    EXPECT_EQ(keycode_to_vk(30 + 8), std::optional<std::uint8_t>(0x41));  // KEY_A
    EXPECT_EQ(keycode_to_vk(1 + 8), std::optional<std::uint8_t>(0x1B));   // KEY_ESC
    // Below 8 there is no evdev code to subtract down to.
    EXPECT_EQ(keycode_to_vk(7), std::nullopt);
    EXPECT_EQ(keycode_to_vk(0), std::nullopt);
    EXPECT_EQ(keycode_to_vk(0 + 8), std::nullopt);  // KEY_RESERVED has no code
}

// HeldInput over a stand-in engine whose input queue the test reads.
struct HeldFixture {
    // Members initialise in declaration order, and the next two each move a part out of this one,
    // so it must stay first.
    engine::NativeClient::Queues queues = engine::NativeClient::make_queues();
    Receiver<engine::InputEvent> sent = std::move(queues.worker.input_rx);
    HeldInput held{engine::NativeClient::from_ends(std::move(queues.app), Mode{1920, 1080, 60})};

    std::vector<engine::InputEvent> drain() {
        std::vector<engine::InputEvent> out;
        while (auto e = sent.try_recv()) out.push_back(*e);
        return out;
    }
};

TEST(HeldInput, ReleaseSendsKeysUpThenButtonsUpOnce) {
    HeldFixture f;
    f.held.button_down(1);
    f.held.key_down(0x41);
    f.held.key_down(0x41);  // a repeat is sent again but held once
    f.held.key_down(0x10);
    f.held.button_down(3);
    // Discards the five presses so that only the releases are counted below.
    f.drain();

    f.held.release_all();
    const auto out = f.drain();
    // Two keys and two buttons: 0x41 went down twice but comes up once.
    ASSERT_EQ(out.size(), 4U);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(out[i].kind, engine::InputKind::KeyUp);
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(out[i].kind, engine::InputKind::MouseUp);
    EXPECT_TRUE(f.held.keys().empty());
    EXPECT_TRUE(f.held.buttons().empty());

    // The physical releases that follow send nothing.
    f.held.key_up(0x41);
    f.held.button_up(1);
    f.held.release_all();
    EXPECT_TRUE(f.drain().empty());
}

TEST(HeldInput, UpOnlyForWhatWasSentDown) {
    HeldFixture f;
    f.held.key_down(0x41);
    f.held.key_down(0x41);
    // One release ends the hold however many repeats came before, so the second key_up sends
    // nothing.
    f.held.key_up(0x41);
    f.held.key_up(0x41);
    f.held.key_up(0x42);
    f.held.button_down(2);
    f.held.button_up(2);
    f.held.button_up(2);
    f.held.button_up(5);
    // Nine calls leave five events: the repeated releases, key 0x42 and button 5 add none.
    EXPECT_EQ(f.drain(), (std::vector{key(engine::InputKind::KeyDown, 0x41), key(engine::InputKind::KeyDown, 0x41),
                                      key(engine::InputKind::KeyUp, 0x41), key(engine::InputKind::MouseDown, 2),
                                      key(engine::InputKind::MouseUp, 2)}));
}

TEST(HeldInput, EngineGoneDropsEventsQuietly) {
    HeldFixture f;
    f.sent.reset();  // the worker side is gone
    f.held.key_down(0x41);
    f.held.button_down(1);
    f.held.release_all();
    // Held state is cleared even though no release could be delivered.
    EXPECT_TRUE(f.held.keys().empty());
}

}  // namespace
}  // namespace kestrolan::desktop::ui
