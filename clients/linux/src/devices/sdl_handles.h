// Ownership of SDL3 objects. SDL is used from one thread only (the gamepad
// service); these wrappers make its teardown order follow scope order.
#pragma once

#include <SDL3/SDL.h>

#include <memory>

namespace kestrolan::desktop::devices {

template <auto F>
struct SdlDeleter {
    void operator()(auto* p) const { F(p); }
};

using GamepadPtr = std::unique_ptr<SDL_Gamepad, SdlDeleter<SDL_CloseGamepad>>;
using JoystickPtr = std::unique_ptr<SDL_Joystick, SdlDeleter<SDL_CloseJoystick>>;

// Shuts SDL down when it leaves scope; declare it before anything that holds
// SDL objects so those are released first.
class SdlSession {
public:
    SdlSession() = default;
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
    ~SdlSession() { SDL_Quit(); }
};

}  // namespace kestrolan::desktop::devices
