#include "devices/keymap.h"

#include <array>

namespace kestrolan::desktop::devices {

namespace {

// Index: evdev code 0..127; 0 means "no virtual key" (VK 0 is never valid).
constexpr std::array<std::uint8_t, 128> kEvdevToVk = [] {
    std::array<std::uint8_t, 128> t{};
    t[1] = 0x1B;                                                                 // Esc
    for (int i = 0; i < 9; ++i) t[2 + i] = static_cast<std::uint8_t>(0x31 + i);  // 1..9
    t[11] = 0x30;
    t[12] = 0xBD;  // minus
    t[13] = 0xBB;  // equal
    t[14] = 0x08;  // Backspace
    t[15] = 0x09;  // Tab
    constexpr std::uint8_t qwerty[] = {0x51, 0x57, 0x45, 0x52, 0x54, 0x59, 0x55, 0x49, 0x4F, 0x50};
    for (int i = 0; i < 10; ++i) t[16 + i] = qwerty[i];
    t[26] = 0xDB;
    t[27] = 0xDD;
    t[28] = 0x0D;  // Enter
    t[29] = 0xA2;  // left Ctrl: side-specific, the host tells the sides apart
    constexpr std::uint8_t asdf[] = {0x41, 0x53, 0x44, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C};
    for (int i = 0; i < 9; ++i) t[30 + i] = asdf[i];
    t[39] = 0xBA;
    t[40] = 0xDE;
    t[41] = 0xC0;
    t[42] = 0xA0;  // left Shift
    t[43] = 0xDC;
    constexpr std::uint8_t zxcv[] = {0x5A, 0x58, 0x43, 0x56, 0x42, 0x4E, 0x4D};
    for (int i = 0; i < 7; ++i) t[44 + i] = zxcv[i];
    t[51] = 0xBC;
    t[52] = 0xBE;
    t[53] = 0xBF;
    t[54] = 0xA1;  // right Shift
    t[55] = 0x6A;
    t[56] = 0xA4;  // left Alt
    t[57] = 0x20;
    t[58] = 0x14;
    for (int i = 0; i < 10; ++i) t[59 + i] = static_cast<std::uint8_t>(0x70 + i);  // F1..F10
    t[69] = 0x90;
    t[70] = 0x91;
    t[71] = 0x67;
    t[72] = 0x68;
    t[73] = 0x69;
    t[74] = 0x6D;
    t[75] = 0x64;
    t[76] = 0x65;
    t[77] = 0x66;
    t[78] = 0x6B;
    t[79] = 0x61;
    t[80] = 0x62;
    t[81] = 0x63;
    t[82] = 0x60;
    t[83] = 0x6E;
    t[86] = 0xE2;  // the ISO key beside left Shift
    t[87] = 0x7A;
    t[88] = 0x7B;
    t[96] = 0x6C;  // keypad Enter is a key of its own on the host
    t[97] = 0xA3;
    t[98] = 0x6F;
    t[99] = 0x2C;
    t[100] = 0xA5;
    constexpr std::uint8_t nav[] = {0x24, 0x26, 0x21, 0x25, 0x27, 0x23, 0x28, 0x22, 0x2D, 0x2E};
    for (int i = 0; i < 10; ++i) t[102 + i] = nav[i];
    t[119] = 0x13;
    t[125] = 0x5B;
    t[126] = 0x5C;
    t[127] = 0x5D;
    return t;
}();

}  // namespace

std::optional<std::uint8_t> evdev_to_vk(std::uint16_t evdev_code) {
    if (evdev_code >= kEvdevToVk.size()) return std::nullopt;
    const std::uint8_t vk = kEvdevToVk[evdev_code];
    if (vk == 0) return std::nullopt;
    return vk;
}

}  // namespace kestrolan::desktop::devices
