// The gamepad service: one thread, "kestrolan-gamepad", owns SDL for the
// whole run. It watches the connected controllers, forwards the active one
// to an attached session's engine as pad 0, and renders the host's rumble,
// lights and trigger effects on it. SDL's init, event queue and shutdown
// are process-wide, so a program runs one service, whatever number of
// windows share it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/queue.h"
#include "engine/engine_messages.h"
#include "engine/native_client.h"

namespace kestrolan::desktop::devices {

// One detected controller.
struct PadInfo {
    std::string name;       // SDL's name, "Controller" when it has none
    std::uint32_t id = 0;   // SDL joystick instance id
    std::uint8_t kind = 1;  // a GamepadPref code

    friend bool operator==(const PadInfo&, const PadInfo&) = default;
};

struct AttachCtl {
    std::shared_ptr<engine::NativeClient> client;
};
// Sent by a session that ends. It releases the pad only when it names the
// attached engine: a session whose pad another session has taken over
// since has nothing left to release.
struct DetachCtl {
    std::weak_ptr<engine::NativeClient> client;
};
struct SelectCtl {
    std::optional<std::uint32_t> pad_id;  // none: the automatic choice
};
// Messages to the service, in tag order 0..2.
using Ctl = std::variant<AttachCtl, DetachCtl, SelectCtl>;

// The notification that the escape chord was pressed, naming the engine
// the pad was forwarded to, so that only the window of that session acts
// on it.
struct EscapeChord {
    std::weak_ptr<engine::NativeClient> session;
};

// Whether two handles share one engine, whether it still lives or not. A
// handle to no engine is the same as no other.
bool same_engine(const std::weak_ptr<engine::NativeClient>& a, const std::weak_ptr<engine::NativeClient>& b);

using SharedPads = std::shared_ptr<Guarded<std::vector<PadInfo>>>;
using SharedActivePad = std::shared_ptr<Guarded<std::optional<PadInfo>>>;
using SharedPreferredPad = std::shared_ptr<Guarded<std::optional<std::uint32_t>>>;

// Work run on the service thread at the start of a turn, before the Ctl
// queue is read, one job a turn. Only tests use it: SDL may be touched from
// that thread only.
using ServiceJob = std::function<void()>;

struct GamepadService {
    SharedPads pads;                   // the open pads, most recently opened first
    SharedActivePad active_pad;        // the forwarded pad
    SharedPreferredPad preferred_pad;  // the id last chosen with Select
    Sender<Ctl> ctl_tx;
    Receiver<EscapeChord> escape_rx;  // closes once the service thread has ended

    static GamepadService start();
    // As start(), and runs every job received on `jobs` on the service thread.
    static GamepadService start(Receiver<ServiceJob> jobs);
};

inline constexpr std::int32_t kAxisUnsent = INT32_MIN;
inline constexpr std::uint32_t kRumbleDurationMs = 5000;
inline constexpr std::size_t kEffectsPacketSize = 47;
using EffectsPacket = std::array<std::uint8_t, kEffectsPacketSize>;

// The flag a button is sent as; none for buttons that are not forwarded.
std::optional<std::uint32_t> button_flag(int sdl_button);
// An SDL axis value as the host expects it (Y axes point up, triggers 0..255).
std::int32_t axis_value(int sdl_axis, std::int16_t value);
// A normalised touchpad coordinate on 0..65535.
std::uint16_t touch_coord(float position);
// Radians per second to 1/20 degree per second.
std::int16_t gyro_value(float radians_per_second);
// Metres per second squared to 1/10000 g.
std::int16_t accel_value(float metres_per_second_squared);
// The GamepadPref code for an SDL_GamepadType value.
std::uint8_t pad_kind(int sdl_gamepad_type);
// The DualSense effects packet that carries one controller output.
EffectsPacket dualsense_effects(const engine::HidOutput& output);

// The service thread's body. Returns once every Ctl sender is gone or
// `program_ends` is asked to stop, or at once with SDL's error text when
// SDL cannot be set up.
std::expected<void, std::string> run(SharedPads pads, SharedActivePad active_pad, SharedPreferredPad preferred_pad,
                                     Receiver<Ctl> ctl_rx, Sender<EscapeChord> escape_tx,
                                     Receiver<ServiceJob> jobs = {}, const std::stop_token& program_ends = {});

}  // namespace kestrolan::desktop::devices
