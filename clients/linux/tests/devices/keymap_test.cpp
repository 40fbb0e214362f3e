/*
 * Pins the evdev-to-virtual-key table from three sides: sampled pairs, sampled codes without a
 * key, and a count over the whole 16-bit range, which shows an added or dropped entry even where
 * no sample covers it.
 */
#include "devices/keymap.h"

#include <gtest/gtest.h>

namespace kestrolan::desktop::devices {
namespace {

TEST(EvdevToVk, KnownKeys) {
    const std::pair<std::uint16_t, std::uint8_t> cases[] = {
        {1, 0x1B},   {2, 0x31},   {10, 0x39},  {11, 0x30},  {16, 0x51},  {25, 0x50},  {28, 0x0D},
        {29, 0xA2},  {97, 0xA3},  {42, 0xA0},  {54, 0xA1},  {56, 0xA4},  {100, 0xA5}, {96, 0x6C},
        {86, 0xE2},  {99, 0x2C},  {127, 0x5D}, {59, 0x70},  {68, 0x79},  {87, 0x7A},  {88, 0x7B},
        {102, 0x24}, {111, 0x2E}, {119, 0x13}, {125, 0x5B}, {126, 0x5C}, {50, 0x4D},  {83, 0x6E},
    };
    for (const auto& [evdev, vk] : cases) EXPECT_EQ(evdev_to_vk(evdev), vk) << evdev;
}

TEST(EvdevToVk, UnlistedCodesHaveNoKey) {
    for (std::uint16_t code : {0, 84, 85, 89, 95, 101, 112, 118, 120, 124, 128, 255, 0xFFFF}) {
        EXPECT_EQ(evdev_to_vk(code), std::nullopt) << code;
    }
}

TEST(EvdevToVk, TableHoldsExactly105DistinctKeys) {
    int mapped = 0;
    // The counter is wider than the code it tests: a 16-bit one would wrap from 0xFFFF to 0 and
    // never end the loop.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        if (evdev_to_vk(static_cast<std::uint16_t>(code))) ++mapped;
    }
    EXPECT_EQ(mapped, 105);
}

}  // namespace
}  // namespace kestrolan::desktop::devices
