// The service's unit conversions at their edges, where SDL cannot reach
// (infinities, values SDL's own clamping would hide).
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <limits>

#include "devices/gamepad.h"

namespace kestrolan::desktop::devices {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN compares false with every bound, so a plain range check can let it through, and converting
// it to an integer is undefined in C++. The conversions therefore need a defined answer for it,
// which is 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Truncation goes toward zero on both sides, so -1145.9155 becomes -1145 and not -1146. The input
// 28.6 separates the two scales: the gyro result passes 32767 and saturates, while the
// accelerometer result, 28.6 * 1019.7162 = 29163.88, still fits and becomes 29163.
TEST(GamepadConvert, SensorValuesSaturateAndNaNBecomesZero) {
    struct Case {
        float in;
        std::int16_t gyro;
        std::int16_t accel;
    };
    const Case cases[] = {
        {0.0f, 0, 0},
        {1.0f, 1145, 1019},  // 1145.9155 and 1019.7162, truncated
        {-1.0f, -1145, -1019},
        {28.6f, 32767, 29163},  // 32773.2 saturates
        {-28.6f, -32768, -29163},
        {kInf, 32767, 32767},
        {-kInf, -32768, -32768},
        {kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(gyro_value(c.in), c.gyro);
        EXPECT_EQ(accel_value(c.in), c.accel);
    }
}

TEST(GamepadConvert, TouchCoordinatesClampToTheTouchpad) {
    struct Case {
        float in;
        std::uint16_t out;
    };
    // The scale is 65535 and the fraction is dropped: 0.5 gives 32767.5, hence 32767. Infinities
    // clamp like any other value outside 0 to 1.
    const Case cases[] = {{0.0f, 0},     {1.0f, 65535}, {0.5f, 32767}, {-0.1f, 0},
                          {1.1f, 65535}, {kInf, 65535}, {-kInf, 0},    {kNaN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(touch_coord(c.in), c.out);
    }
}

TEST(GamepadConvert, NegativeTriggerValuesCountAsReleased) {
    EXPECT_EQ(axis_value(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -1), 0);
    EXPECT_EQ(axis_value(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, -32768), 0);
    // A step of the sent value is 128 raw units wide, so 255 / 128 = 1.99 is cut to 1, and the
    // full 32767 gives 255.
    EXPECT_EQ(axis_value(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 255), 1);
}

TEST(GamepadConvert, OnlyTheTabledButtonsAreForwarded) {
    const std::pair<int, std::uint32_t> forwarded[] = {
        {SDL_GAMEPAD_BUTTON_SOUTH, 0x1000},          {SDL_GAMEPAD_BUTTON_EAST, 0x2000},
        {SDL_GAMEPAD_BUTTON_WEST, 0x4000},           {SDL_GAMEPAD_BUTTON_NORTH, 0x8000},
        {SDL_GAMEPAD_BUTTON_BACK, 0x0020},           {SDL_GAMEPAD_BUTTON_GUIDE, 0x0400},
        {SDL_GAMEPAD_BUTTON_START, 0x0010},          {SDL_GAMEPAD_BUTTON_LEFT_STICK, 0x0040},
        {SDL_GAMEPAD_BUTTON_RIGHT_STICK, 0x0080},    {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, 0x0100},
        {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, 0x0200}, {SDL_GAMEPAD_BUTTON_DPAD_UP, 0x0001},
        {SDL_GAMEPAD_BUTTON_DPAD_DOWN, 0x0002},      {SDL_GAMEPAD_BUTTON_DPAD_LEFT, 0x0004},
        {SDL_GAMEPAD_BUTTON_DPAD_RIGHT, 0x0008},     {SDL_GAMEPAD_BUTTON_TOUCHPAD, 0x100000},
    };
    for (auto [sdl, flag] : forwarded) EXPECT_EQ(button_flag(sdl), flag) << "button " << sdl;
    // These values surround the forwarded range: -1 lies below it, 15 is the first after the
    // D-pad, and 26 is past SDL's last button. 20 is left out because it is the touchpad button,
    // which is forwarded. The answer is nullopt and not a flag of 0, so callers can tell that
    // there is nothing to send.
    for (int sdl : {-1, 15, 16, 17, 18, 19, 21, 25, 26, 1000}) {
        EXPECT_EQ(button_flag(sdl), std::nullopt) << "button " << sdl;
    }
}

TEST(GamepadConvert, PadKindsOutsideTheThreeFamiliesAreXbox360) {
    EXPECT_EQ(pad_kind(SDL_GAMEPAD_TYPE_XBOXONE), 3);
    EXPECT_EQ(pad_kind(SDL_GAMEPAD_TYPE_PS4), 4);
    EXPECT_EQ(pad_kind(SDL_GAMEPAD_TYPE_PS5), 2);
    // The casts give the list a single element type, since -5 and 9999 are plain integers that
    // match no SDL type. pad_kind must map such values to 1 as well.
    for (int other : {int(SDL_GAMEPAD_TYPE_UNKNOWN), int(SDL_GAMEPAD_TYPE_STANDARD), int(SDL_GAMEPAD_TYPE_XBOX360),
                      int(SDL_GAMEPAD_TYPE_PS3), int(SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO), -5, 9999}) {
        EXPECT_EQ(pad_kind(other), 1) << "type " << other;
    }
}

TEST(GamepadConvert, EmptyTriggerEffectStillSelectsItsBlock) {
    // Side 1 is the right trigger, whose block is selected by 0x04 in byte 0. With no effect bytes
    // to copy, the rest of the packet must stay zero, yet the selecting bit is still set.
    const auto packet = dualsense_effects(engine::TriggerEffectOutput{0, 1, {}});
    EffectsPacket expected{};
    expected[0] = 0x04;
    EXPECT_EQ(packet, expected);
}

}  // namespace
}  // namespace kestrolan::desktop::devices
