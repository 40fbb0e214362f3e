// Test support for the gamepad service: SDL virtual joysticks that present
// themselves as gamepads, driven on the service thread through its job
// queue, and an engine end whose queues the test reads and fills.
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Plugs virtual pads into a running gamepad service and works them, all on
// the service thread through the service's job queue.
class PadRig {
public:
    PadRig(Sender<devices::ServiceJob> jobs, devices::SharedPads listed)
        : jobs_(std::move(jobs)), listed_(std::move(listed)) {}
    PadRig(const PadRig&) = delete;
    PadRig& operator=(const PadRig&) = delete;

    // Unplugs every pad still plugged in, while the service still runs.
    ~PadRig() {
        for (auto& pad : pads_) {
            if (pad->id != 0) on_service([&] { pad->detach(); });
        }
    }

    // The service is gone and SDL with it, which unplugged and closed every
    // virtual pad itself: nothing is left to unplug.
    void forget_pads() { pads_.clear(); }

    // Runs `work` on the service thread, at the start of its next turn.
    void on_service(std::function<void()> work) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        ASSERT_TRUE(jobs_.send([work = std::move(work), done] {
            work();
            done->set_value();
        }));
        ASSERT_EQ(finished.wait_for(::kestrolan::testing::kHangGuard), std::future_status::ready)
            << "the service thread is stuck";
    }

    // Waits until a whole turn (events polled, output rendered) has passed
    // since the call: the next turn starts, then one more.
    void settle() {
        on_service([] {});
        on_service([] {});
    }

    VirtualPad& add_pad(PadModel model = kGenericPad) {
        pads_.push_back(std::make_unique<VirtualPad>(model));
        VirtualPad& pad = *pads_.back();
        on_service([&] { pad.attach(); });
        EXPECT_TRUE(::kestrolan::testing::wait_until([&] { return listed(pad.id); })) << "the pad was never listed";
        // The pad list is published a moment before the active pad: let the
        // turn that saw the pad finish.
        settle();
        return pad;
    }

    void remove_pad(VirtualPad& pad) {
        const std::uint32_t id = pad.id;
        on_service([&] { pad.detach(); });
        ASSERT_TRUE(::kestrolan::testing::wait_until([&] { return !listed(id); }))
            << "the pad was never taken off the list";
        // As in add_pad: the active pad follows the list within that turn.
        settle();
    }

    void set_axis(VirtualPad& pad, SDL_GamepadAxis which, std::int16_t value) {
        on_service([&] { SDL_SetJoystickVirtualAxis(pad.joystick, which, value); });
        settle();
    }
    void set_button(VirtualPad& pad, SDL_GamepadButton which, bool down) {
        on_service([&] { SDL_SetJoystickVirtualButton(pad.joystick, which, down); });
        settle();
    }
    void touch(VirtualPad& pad, int finger, bool down, float x, float y) {
        on_service([&] { SDL_SetJoystickVirtualTouchpad(pad.joystick, 0, finger, down, x, y, 1.0f); });
        settle();
    }
    void sense(VirtualPad& pad, SDL_SensorType sensor, std::array<float, 3> values) {
        on_service([&] {
            SDL_SendJoystickVirtualSensorData(pad.joystick, sensor, 0, values.data(), 3);
            // SDL 3.2.10 overruns its heap when a second reading is queued
            // before the first is delivered.
            SDL_UpdateJoysticks();
        });
        settle();
    }

private:
    bool listed(std::uint32_t id) const {
        const auto pads = listed_->get();
        return std::ranges::any_of(pads, [&](const devices::PadInfo& p) { return p.id == id; });
    }

    Sender<devices::ServiceJob> jobs_;
    devices::SharedPads listed_;
    std::vector<std::unique_ptr<VirtualPad>> pads_;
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
