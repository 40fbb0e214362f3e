// Linux evdev key codes to the Windows virtual-key codes the host applies.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrolan::desktop::devices {

// GTK reports hardware keycodes as evdev + 8; callers pass the evdev code.
std::optional<std::uint8_t> evdev_to_vk(std::uint16_t evdev_code);

}  // namespace kestrolan::desktop::devices
