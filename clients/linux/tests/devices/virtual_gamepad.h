// Test support for the gamepad service: SDL virtual joysticks that present
// themselves as gamepads, driven on the service thread through its job
// queue, and an engine end whose queues the test reads and fills.
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/queue.h"
#include "devices/gamepad.h"
#include "engine/native_client.h"
#include "testing/wait_until.h"

namespace kestrolan::desktop::testing {

// What SDL asked of a virtual pad, recorded from its callbacks.
struct RumbleCall {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    std::chrono::steady_clock::time_point at;
};
struct LedCall {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const LedCall&, const LedCall&) = default;
};
struct EffectCall {
    std::vector<std::uint8_t> bytes;
};
struct SensorsCall {
    bool on = false;
};
using PadCall = std::variant<RumbleCall, LedCall, EffectCall, SensorsCall>;

struct PadModel {
    const char* name = "Test Pad";
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool refuses_output = false;  // rumble, light and effect callbacks report failure
};
inline constexpr PadModel kGenericPad{"Test Pad", 0x1234, 0x5678};
inline constexpr PadModel kDualSense{"Test DualSense", 0x054c, 0x0ce6};

// One virtual pad. Callbacks run on the service thread; the test reads
// `calls` from its own.
class VirtualPad {
public:
    std::uint32_t id = 0;
    SDL_Joystick* joystick = nullptr;  // opened and closed on the service thread
    Receiver<PadCall> calls;

    explicit VirtualPad(PadModel model) : model_(model) {
        auto channel = make_unbounded<PadCall>();
        calls = std::move(channel.receiver);
        calls_tx_ = std::move(channel.sender);
    }

    // Runs on the service thread.
    void attach() {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.vendor_id = model_.vendor;
        desc.product_id = model_.product;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.axis_mask = (1u << SDL_GAMEPAD_AXIS_COUNT) - 1;
        desc.button_mask = (1u << SDL_GAMEPAD_BUTTON_COUNT) - 1;
        desc.ntouchpads = 1;
        desc.touchpads = &touchpad_;
        desc.nsensors = 2;
        desc.sensors = sensors_;
        desc.name = model_.name;
        desc.userdata = this;
        desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
            return record(self, RumbleCall{low, high, std::chrono::steady_clock::now()});
        };
        desc.SetLED = [](void* self, Uint8 r, Uint8 g, Uint8 b) { return record(self, LedCall{r, g, b}); };
        desc.SendEffect = [](void* self, const void* data, int size) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            return record(self, EffectCall{std::vector<std::uint8_t>(bytes, bytes + size)});
        };
        desc.SetSensorsEnabled = [](void* self, bool on) { return record(self, SensorsCall{on}); };
        id = SDL_AttachVirtualJoystick(&desc);
        ASSERT_NE(id, 0u) << SDL_GetError();
        joystick = SDL_OpenJoystick(id);
        ASSERT_NE(joystick, nullptr) << SDL_GetError();
    }

    // Runs on the service thread.
    void detach() {
        if (joystick) SDL_CloseJoystick(std::exchange(joystick, nullptr));
        if (id != 0) SDL_DetachVirtualJoystick(std::exchange(id, 0));
    }

    // The next call SDL made on this pad (a call that must come).
    PadCall next_call() {
        auto call = calls.recv_timeout(::kestrolan::testing::kHangGuard);
        if (!call) {
            ADD_FAILURE() << "no call reached the virtual pad";
            return SensorsCall{};
        }
        return *call;
    }
    bool no_calls() { return !calls.try_recv().has_value(); }

private:
    static bool record(void* self, PadCall call) {
        auto* pad = static_cast<VirtualPad*>(self);
        const bool refused = pad->model_.refuses_output && !std::holds_alternative<SensorsCall>(call);
        (void)pad->calls_tx_.send(std::move(call));
        if (refused) SDL_SetError("virtual pad refused");
        return !refused;
    }

    PadModel model_;
    Sender<PadCall> calls_tx_;
    SDL_VirtualJoystickTouchpadDesc touchpad_{2, {}};
    SDL_VirtualJoystickSensorDesc sensors_[2] = {{SDL_SENSOR_GYRO, 250.0f}, {SDL_SENSOR_ACCEL, 250.0f}};
};

// The application's side of an engine, with the worker's side in the test's hands.
struct EngineEnd {
    Receiver<engine::InputEvent> input_rx;
    Receiver<engine::RichInput> rich_rx;
    Sender<engine::Rumble> rumble_tx;
    Sender<engine::HidOutput> hidout_tx;
    std::shared_ptr<engine::NativeClient> client;

    static EngineEnd make() {
        auto queues = engine::NativeClient::make_queues();
        auto& worker = queues.worker;
        return EngineEnd{std::move(worker.input_rx), std::move(worker.rich_rx), std::move(worker.rumble_tx),
                         std::move(worker.hidout_tx),
                         engine::NativeClient::from_ends(std::move(queues.app), Mode{1920, 1080, 60})};
    }
};

}  // namespace kestrolan::desktop::testing
