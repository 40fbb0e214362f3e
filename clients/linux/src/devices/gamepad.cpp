/*
 * Forwards one controller's input to a streaming engine and plays the engine's feedback back on
 * that controller. A start function builds the shared values and queues, then launches a thread
 * whose loop, in each turn, drains control messages, polls SDL events and renders output before
 * sleeping. Control messages come before events, so an attach or detach already governs the input
 * read in the same turn. The per-thread state lives in one worker object and needs no lock; other
 * threads see only the published snapshots and the queues. The free conversion functions hold no
 * state and translate SDL's units to the host's.
 */
#include "devices/gamepad.h"

#include <pthread.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "base/background_threads.h"
#include "base/error.h"
#include "base/overloaded.h"
#include "devices/sdl_handles.h"
#include "log/log.h"

namespace kestrolan::desktop::devices {

namespace {

constexpr std::string_view kTarget = "kestrolan_client::gamepad";

// These four flags are named because two places must agree on them: button_flag sends them to the
// host and the escape chord looks for them among the held buttons.
constexpr std::uint32_t kBack = 0x0020;
constexpr std::uint32_t kStart = 0x0010;
constexpr std::uint32_t kLeftShoulder = 0x0100;
constexpr std::uint32_t kRightShoulder = 0x0200;
constexpr std::array<std::uint32_t, 4> kEscapeChord = {kLeftShoulder, kRightShoulder, kStart, kBack};

// The sleep bounds how long an input can wait before it is forwarded, so it is short while an
// engine listens and longer when only hot-plugging has to be noticed.
constexpr auto kAttachedSleep = std::chrono::milliseconds(2);
constexpr auto kDetachedSleep = std::chrono::milliseconds(30);

// Shared by pad_kind and render_hid, so the code that is published is also the one that selects
// the raw effects packet.
constexpr std::uint8_t kKindDualSense = 2;

// Values beyond i16 saturate; NaN carries no reading and becomes 0.
std::int16_t saturate_i16(double value) {
    // std::clamp passes NaN through, and casting NaN to an integer is undefined, so it is caught
    // first.
    if (std::isnan(value)) return 0;
    // Clamping must precede the cast, since converting an out-of-range double is undefined too.
    // 40000.0 gives 32767, and fractions are cut toward zero.
    return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
}

// SDL's error text is only worth anything where it is reported; elsewhere
// it is cleared so a stale text never lands in a later message.
std::string take_sdl_error() {
    // The text is copied before the clear because SDL returns a pointer into its own storage.
    std::string text = SDL_GetError();
    SDL_ClearError();
    return text;
}

// The state of the service thread: the open pads, the attached engine and what the host was last
// told. Methods that may change the forwarded pad compare active() before and after the change, or
// note it beforehand, and release held input when it moves. It must be destroyed before SDL shuts
// down, as it owns open pads.
class Worker {
public:
    Worker(SharedPads pads, SharedActivePad active_pad, SharedPreferredPad preferred_pad, Sender<EscapeChord> escape_tx)
        : pads_(std::move(pads)),
          active_pad_(std::move(active_pad)),
          preferred_pad_(std::move(preferred_pad)),
          escape_tx_(std::move(escape_tx)) {
        // The marker lies outside the 16-bit range of axis values, so the first reading always
        // differs from it and is sent, even when it is 0.
        last_axes_.fill(kAxisUnsent);
    }

    bool attached() const { return client_ != nullptr; }

    void handle_ctl(Ctl message) {
        // The overload of handle() is picked by the message type; a new Ctl alternative does not
        // compile until it has one.
        std::visit([this](auto& m) { handle(m); }, message);
    }

    void handle_event(const SDL_Event& event);
    void render_output();

private:
    void handle(AttachCtl& m) {
        client_ = std::move(m.client);
        // A new engine knows no axis positions, so each axis must be sent again on its next event
        // even if its value has not changed.
        last_axes_.fill(kAxisUnsent);
        set_sensors(true);
    }
    void handle(DetachCtl& m) {
        // A late detach from a session that no longer holds the pad ends here and leaves the
        // current engine attached.
        if (!client_ || !same_engine(m.client, client_)) return;
        // Releases go out through client_, so they must be sent before it is reset.
        flush_held();
        set_sensors(false);
        // May drop the last share of the engine, which then joins its worker here.
        client_.reset();
    }
    void handle(SelectCtl& m) {
        // The choice is compared by its effect, not by id. With pads 3 and 5 open, 5 the newest,
        // selecting 3 moves the forwarding from 5 to 3; selecting an id that is not open changes
        // nothing when the automatic choice was already in force.
        const auto before = active();
        preferred_ = m.pad_id;
        if (active() != before) {
            flush_held();
            if (attached()) set_sensors(true);
        }
        // Published even when the active pad stays the same, because the preferred id itself may
        // have changed.
        publish();
    }

    void pad_added(std::uint32_t id);
    void pad_removed(std::uint32_t id);
    void axis_moved(int axis, std::int16_t raw);
    void button_changed(int button, bool down);
    void touched(const SDL_GamepadTouchpadEvent& touch, bool down);
    void sensor_read(const SDL_GamepadSensorEvent& sensor);
    void render_rumble(const engine::Rumble& rumble);
    void render_hid(const engine::HidOutput& output);

    // Picks the forwarded pad: the preferred one while it is open, otherwise the most recently
    // opened. A preference for an absent pad is kept and takes effect once a pad with that id
    // opens. Computed on each call, so it follows open_, order_ and preferred_ with nothing to
    // keep in step.
    std::optional<std::uint32_t> active() const {
        if (preferred_ && open_.contains(*preferred_)) return preferred_;
        if (!order_.empty()) return order_.back();
        return std::nullopt;
    }
    SDL_Gamepad* active_handle() const {
        const auto id = active();
        // at() cannot throw here: active() yields only ids found in open_ or in order_, and both
        // hold the same ids.
        return id ? open_.at(*id).get() : nullptr;
    }

    // Drops the event when no engine is attached. The send result is ignored, so a closed queue
    // does not stop the service.
    void push(engine::InputEvent event) {
        if (client_) (void)client_->input_tx().send(event);
    }
    void push(engine::RichInput input) {
        if (client_) (void)client_->rich_tx().send(std::move(input));
    }

    void flush_held();
    void set_sensors(bool on);
    std::optional<PadInfo> pad_info(std::uint32_t id) const;
    void maybe_fire_escape(bool after_press);
    void publish();

    SharedPads pads_;
    SharedActivePad active_pad_;
    SharedPreferredPad preferred_pad_;

    // Owns the SDL handles by instance id; erasing an entry closes its pad.
    std::map<std::uint32_t, GamepadPtr> open_;
    // The ids of open_ in the order they were opened, newest last. Both must change together.
    std::vector<std::uint32_t> order_;
    // Null means detached. While set, this share keeps the engine alive.
    std::shared_ptr<engine::NativeClient> client_;
    // Host flags, not SDL button numbers, of the buttons reported as pressed and not yet released.
    std::vector<std::uint32_t> held_;
    Sender<EscapeChord> escape_tx_;
    std::optional<std::uint32_t> preferred_;
    // The last value sent per SDL axis, after conversion, or kAxisUnsent.
    std::array<std::int32_t, 6> last_axes_{};
    // The latest accelerometer reading, held until a gyro reading carries it out.
    std::array<std::int16_t, 3> last_accel_{};
    // Set when the chord has fired, so one long hold sends one notification.
    bool escape_fired_ = false;
};

void Worker::handle_event(const SDL_Event& event) {
    // Hot-plug events are handled before the filter below: pads must be opened and listed with no
    // engine attached, and a new pad is never the active one yet.
    switch (event.type) {
        case SDL_EVENT_GAMEPAD_ADDED: pad_added(event.gdevice.which); return;
        case SDL_EVENT_GAMEPAD_REMOVED: pad_removed(event.gdevice.which); return;
        default: break;
    }

    // Pad input counts only from the forwarded pad, and only while a session listens.
    const auto from_active = [this](SDL_JoystickID which) { return attached() && active() == which; };
    switch (event.type) {
        case SDL_EVENT_GAMEPAD_AXIS_MOTION:
            if (from_active(event.gaxis.which)) axis_moved(event.gaxis.axis, event.gaxis.value);
            break;
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        case SDL_EVENT_GAMEPAD_BUTTON_UP:
            if (from_active(event.gbutton.which)) button_changed(event.gbutton.button, event.gbutton.down);
            break;
        case SDL_EVENT_GAMEPAD_TOUCHPAD_DOWN:
        // Motion is sent as a finger that is down; only the UP event reports a lift.
        case SDL_EVENT_GAMEPAD_TOUCHPAD_MOTION:
            if (from_active(event.gtouchpad.which)) touched(event.gtouchpad, true);
            break;
        case SDL_EVENT_GAMEPAD_TOUCHPAD_UP:
            if (from_active(event.gtouchpad.which)) touched(event.gtouchpad, false);
            break;
        case SDL_EVENT_GAMEPAD_SENSOR_UPDATE:
            if (from_active(event.gsensor.which)) sensor_read(event.gsensor);
            break;
        default: break;
    }
}

void Worker::pad_added(std::uint32_t id) {
    // SDL can report one pad as added more than once.
    if (open_.contains(id)) return;
    GamepadPtr pad(SDL_OpenGamepad(id));
    if (!pad) {
        log::warn(kTarget, "gamepad open failed", {{"error", take_sdl_error()}});
        return;
    }
    const char* name = SDL_GetGamepadName(pad.get());
    log::info(kTarget, "gamepad attached", {{"name", name ? name : ""}});
    // Taken before the insertion, because the new pad becomes the automatic choice as soon as it
    // is in order_. If pad 4 is open and 7 arrives, the active pad moves from 4 to 7, unless 4 is
    // preferred, in which case nothing is flushed.
    const auto before = active();
    open_.emplace(id, std::move(pad));
    order_.push_back(id);
    const auto now_active = active();
    // The newly forwarded pad takes over: whatever the previous one still
    // holds would otherwise stay pressed on the host, because that pad's
    // releases are no longer forwarded.
    if (before && now_active != before) flush_held();
    if (attached() && now_active == id) set_sensors(true);
    publish();
}

void Worker::pad_removed(std::uint32_t id) {
    const auto it = open_.find(id);
    if (it == open_.end()) return;
    // Must be asked before the erase, after which active() already names another pad or none.
    const bool was_active = active() == id;
    open_.erase(it);
    std::erase(order_, id);
    // The removed pad will send no more releases, so its held buttons and deflected axes are
    // released on its behalf.
    if (was_active) flush_held();
    log::info(kTarget, "gamepad detached");
    publish();
}

void Worker::axis_moved(int axis, std::int16_t raw) {
    // Also guards the array index below; an axis beyond the six known ones is dropped.
    if (axis < 0 || axis >= static_cast<int>(last_axes_.size())) return;
    const std::int32_t value = axis_value(axis, raw);
    auto& last = last_axes_[static_cast<std::size_t>(axis)];
    // Compared after conversion, which removes trigger noise: raw 300 and 380 both become 2, so
    // the second is not sent.
    if (value == last) return;
    last = value;
    push(engine::InputEvent{engine::InputKind::PadAxis, static_cast<std::uint32_t>(axis), value, 0, 0});
}

void Worker::button_changed(int button, bool down) {
    const auto flag = button_flag(button);
    if (!flag) return;
    if (down) {
        // A repeated press may add a flag twice; the release erases every copy, so none lingers.
        held_.push_back(*flag);
    } else {
        std::erase(held_, *flag);
    }
    push(engine::InputEvent{engine::InputKind::PadButton, *flag, down ? 1 : 0, 0, 0});
    // Runs after held_ is updated, since the chord is judged from it. The button itself has been
    // sent already, so the host sees the chord's presses as well.
    maybe_fire_escape(down);
}

void Worker::touched(const SDL_GamepadTouchpadEvent& touch, bool down) {
    push(engine::RichInput{engine::TouchInput{
        .pad = 0,
        .finger = static_cast<std::uint8_t>(touch.finger & 0xFF),
        .down = static_cast<std::uint8_t>(down ? 1 : 0),
        .x = touch_coord(touch.x),
        .y = touch_coord(touch.y),
    }});
}

void Worker::sensor_read(const SDL_GamepadSensorEvent& sensor) {
    // Accelerometer readings are only stored. Each gyro reading sends one motion message with the
    // latest acceleration, so the gyro sets the message rate.
    if (sensor.sensor == SDL_SENSOR_ACCEL) {
        for (std::size_t i = 0; i < 3; ++i) last_accel_[i] = accel_value(sensor.data[i]);
    } else if (sensor.sensor == SDL_SENSOR_GYRO) {
        engine::MotionInput motion{.pad = 0, .gyro = {}, .accel = last_accel_};
        for (std::size_t i = 0; i < 3; ++i) motion.gyro[i] = gyro_value(sensor.data[i]);
        push(engine::RichInput{motion});
    }
}

void Worker::render_output() {
    // Without an engine there is no output to fetch; with one, both queues are drained so that
    // feedback does not pile up between turns.
    if (!client_) return;
    // Zero time-outs: the service never waits on the engine.
    while (auto rumble = client_->next_rumble(std::chrono::nanoseconds::zero())) render_rumble(*rumble);
    while (auto output = client_->next_hidout(std::chrono::nanoseconds::zero())) render_hid(*output);
}

void Worker::render_rumble(const engine::Rumble& rumble) {
    // Input is sent as pad 0, so output for another index has no controller here.
    if (rumble.pad != 0) return;
    SDL_Gamepad* pad = active_handle();
    if (!pad) {
        log::debug(kTarget, "rumble: received but no active pad to render",
                   {{"low", rumble.low}, {"high", rumble.high}});
        return;
    }
    // Each item replaces the running effect; the motors stop on their own
    // once the host stops sending.
    if (SDL_RumbleGamepad(pad, rumble.low, rumble.high, kRumbleDurationMs)) {
        log::debug(kTarget, "rumble: rendered", {{"low", rumble.low}, {"high", rumble.high}});
    } else {
        log::warn(kTarget, "rumble: SDL set_rumble failed",
                  {{"low", rumble.low}, {"high", rumble.high}, {"error", take_sdl_error()}});
    }
}

void Worker::render_hid(const engine::HidOutput& output) {
    const auto id = active();
    if (!id) return;
    const std::uint8_t pad_index = std::visit([](const auto& o) { return o.pad; }, output);
    if (pad_index != 0) return;
    SDL_Gamepad* pad = open_.at(*id).get();
    const auto info = pad_info(*id);
    // A DualSense takes every output as a raw effects packet. Other pads get only the light
    // colour, through SDL's general call.
    if (info && info->kind == kKindDualSense) {
        const auto packet = dualsense_effects(output);
        // Failure is not reported, only cleared, so that its text does not show up in a later
        // message.
        if (!SDL_SendGamepadEffect(pad, packet.data(), static_cast<int>(packet.size()))) SDL_ClearError();
    } else if (const auto* led = std::get_if<engine::LedOutput>(&output)) {
        if (!SDL_SetGamepadLED(pad, led->r, led->g, led->b)) SDL_ClearError();
    }
    // Player lights and trigger effects exist only on a DualSense.
}

// Brings the host back to a neutral pad: a release for each held button and a zero for each
// deflected axis. Axes at 0 or never sent are skipped, as the host has nothing to undo there. The
// records are cleared even without an engine, so the next pad or session starts afresh.
void Worker::flush_held() {
    if (client_) {
        for (const std::uint32_t flag : held_) push(engine::InputEvent{engine::InputKind::PadButton, flag, 0, 0, 0});
        for (std::size_t axis = 0; axis < last_axes_.size(); ++axis) {
            if (last_axes_[axis] != 0 && last_axes_[axis] != kAxisUnsent) {
                push(engine::InputEvent{engine::InputKind::PadAxis, static_cast<std::uint32_t>(axis), 0, 0, 0});
            }
        }
    }
    held_.clear();
    last_axes_.fill(kAxisUnsent);
}

// Acts on whichever pad is active at the time of the call, so callers that change the pad must
// call it after the change. Sensors the pad lacks are skipped.
void Worker::set_sensors(bool on) {
    SDL_Gamepad* pad = active_handle();
    if (!pad) return;
    for (const SDL_SensorType sensor : {SDL_SENSOR_GYRO, SDL_SENSOR_ACCEL}) {
        if (SDL_GamepadHasSensor(pad, sensor) && !SDL_SetGamepadSensorEnabled(pad, sensor, on)) SDL_ClearError();
    }
}

std::optional<PadInfo> Worker::pad_info(std::uint32_t id) const {
    const auto it = open_.find(id);
    if (it == open_.end()) return std::nullopt;
    const char* name = SDL_GetGamepadName(it->second.get());
    return PadInfo{
        .name = name ? name : "Controller",
        .id = id,
        .kind = pad_kind(SDL_GetGamepadTypeForID(id)),
    };
}

// Fires on the press that completes the chord, in any order of buttons. Further presses during the
// hold do nothing; releasing any one of the four re-arms it, and pressing that one again fires
// anew.
void Worker::maybe_fire_escape(bool after_press) {
    const bool chord_held = std::ranges::all_of(
        kEscapeChord, [this](std::uint32_t flag) { return std::ranges::find(held_, flag) != held_.end(); });
    if (after_press) {
        if (!escape_fired_ && chord_held) {
            escape_fired_ = true;
            (void)escape_tx_.send(EscapeChord{client_});
            // The notification sent just before holds a weak handle, so one waiting in the queue
            // does not keep the engine alive.
            log::info(kTarget, "gamepad escape chord (L1+R1+Start+Select) — leaving fullscreen");
        }
    } else if (escape_fired_ && !chord_held) {
        escape_fired_ = false;
    }
}

void Worker::publish() {
    std::vector<PadInfo> pads;
    pads.reserve(order_.size());
    // Walks order_ backwards to list the newest pad first.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        if (auto info = pad_info(*it)) pads.push_back(std::move(*info));
    }
    pads_->set(std::move(pads));
    const auto id = active();
    active_pad_->set(id ? pad_info(*id) : std::nullopt);
    // The raw preference, which may name a pad that is not open; active_pad_ shows what is really
    // forwarded.
    preferred_pad_->set(preferred_);
}

}  // namespace

bool same_engine(const std::weak_ptr<engine::NativeClient>& a, const std::weak_ptr<engine::NativeClient>& b) {
    // Compared by owner: an engine already destroyed still differs from
    // any other, and nothing can take its place while a handle remains.
    const std::weak_ptr<engine::NativeClient> none;
    // Neither handle ordering before the other means they share an owner. Equality with an empty
    // handle therefore marks one without an engine, and two such handles do not count as the same.
    // Locking instead would make all expired engines look alike.
    const bool a_none = !a.owner_before(none) && !none.owner_before(a);
    return !a_none && !a.owner_before(b) && !b.owner_before(a);
}

// Each button maps to a single distinct bit, which held_ and flush_held rely on to release exactly
// what was pressed.
std::optional<std::uint32_t> button_flag(int sdl_button) {
    switch (sdl_button) {
        case SDL_GAMEPAD_BUTTON_SOUTH: return 0x1000;
        case SDL_GAMEPAD_BUTTON_EAST: return 0x2000;
        case SDL_GAMEPAD_BUTTON_WEST: return 0x4000;
        case SDL_GAMEPAD_BUTTON_NORTH: return 0x8000;
        case SDL_GAMEPAD_BUTTON_BACK: return kBack;
        case SDL_GAMEPAD_BUTTON_GUIDE: return 0x0400;
        case SDL_GAMEPAD_BUTTON_START: return kStart;
        case SDL_GAMEPAD_BUTTON_LEFT_STICK: return 0x0040;
        case SDL_GAMEPAD_BUTTON_RIGHT_STICK: return 0x0080;
        case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER: return kLeftShoulder;
        case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER: return kRightShoulder;
        case SDL_GAMEPAD_BUTTON_DPAD_UP: return 0x0001;
        case SDL_GAMEPAD_BUTTON_DPAD_DOWN: return 0x0002;
        case SDL_GAMEPAD_BUTTON_DPAD_LEFT: return 0x0004;
        case SDL_GAMEPAD_BUTTON_DPAD_RIGHT: return 0x0008;
        case SDL_GAMEPAD_BUTTON_TOUCHPAD: return 0x100000;
        default: return std::nullopt;  // MISC1, the paddles and anything newer
    }
}

std::int32_t axis_value(int sdl_axis, std::int16_t value) {
    switch (sdl_axis) {
        case SDL_GAMEPAD_AXIS_LEFTY:
        case SDL_GAMEPAD_AXIS_RIGHTY:
            // The host's Y axes point up; -32768 has no positive twin and saturates.
            return value == INT16_MIN ? INT16_MAX : -static_cast<std::int32_t>(value);
        // Negative values are raised to 0, then the 15-bit range is reduced to 8 bits: 32767 gives
        // 255 and 16384 gives 128.
        case SDL_GAMEPAD_AXIS_LEFT_TRIGGER:
        case SDL_GAMEPAD_AXIS_RIGHT_TRIGGER: return std::max<std::int32_t>(value, 0) >> 7;
        default: return value;
    }
}

std::uint16_t touch_coord(float position) {
    if (std::isnan(position)) return 0;
    // Positions outside the pad are pinned to its edge and the result is cut, not rounded: 0.5
    // gives 32767 and 1.0 gives 65535.
    return static_cast<std::uint16_t>(std::clamp(static_cast<double>(position), 0.0, 1.0) * 65535.0);
}

std::int16_t gyro_value(float radians_per_second) {
    // The factor is 180/π times 20: 1 rad/s is about 57.3 degrees per second, sent as 1145.
    // Readings beyond roughly 28.6 rad/s saturate.
    return saturate_i16(static_cast<double>(radians_per_second) * 1145.9155);
}

std::int16_t accel_value(float metres_per_second_squared) {
    // Standard gravity, 9.80665, gives 10000, so the 16-bit range ends at about 3.28 g.
    return saturate_i16(static_cast<double>(metres_per_second_squared) / 9.80665 * 10000.0);
}

std::uint8_t pad_kind(int sdl_gamepad_type) {
    switch (sdl_gamepad_type) {
        case SDL_GAMEPAD_TYPE_XBOXONE: return 3;
        case SDL_GAMEPAD_TYPE_PS4: return 4;
        case SDL_GAMEPAD_TYPE_PS5: return kKindDualSense;
        // Every other type shares the code that PadInfo starts with.
        default: return 1;
    }
}

// Builds a packet for one output at a time. Only the enable flag of that part is set and the rest
// stays zero, so the pad keeps its other lights and effects.
EffectsPacket dualsense_effects(const engine::HidOutput& output) {
    // Offsets into SDL's DualSense effects state: two enable-flag bytes, the
    // right- and left-trigger effect blocks, player lights, light-bar colour.
    constexpr std::size_t kRightTrigger = 10;
    constexpr std::size_t kLeftTrigger = 21;
    constexpr std::size_t kTriggerBlock = 11;
    constexpr std::size_t kPlayerLights = 43;
    constexpr std::size_t kLightBar = 44;

    EffectsPacket packet{};
    std::visit(Overloaded{
                   [&](const engine::LedOutput& led) {
                       packet[1] = 0x04;
                       packet[kLightBar] = led.r;
                       packet[kLightBar + 1] = led.g;
                       packet[kLightBar + 2] = led.b;
                   },
                   [&](const engine::PlayerLedsOutput& lights) {
                       packet[1] = 0x10;
                       // Only the low five bits, one for each player light, are passed on.
                       packet[kPlayerLights] = lights.mask & 0x1F;
                   },
                   [&](const engine::TriggerEffectOutput& trigger) {
                       // Side 1 is the right trigger; any other value is treated as the left.
                       const bool right = trigger.side == 1;
                       packet[0] = right ? 0x04 : 0x08;
                       // Longer data is cut to the block, so a right-trigger effect at 10 to 20
                       // cannot run into the left block at 21. Shorter data leaves the rest zero.
                       const std::size_t n = std::min(kTriggerBlock, trigger.data.size());
                       std::copy_n(trigger.data.begin(), n, packet.begin() + (right ? kRightTrigger : kLeftTrigger));
                   },
               },
               output);
    return packet;
}

std::expected<void, std::string> run(SharedPads pads, SharedActivePad active_pad, SharedPreferredPad preferred_pad,
                                     Receiver<Ctl> ctl_rx, Sender<EscapeChord> escape_tx, Receiver<ServiceJob> jobs,
                                     const std::stop_token& program_ends) {
    // Keeps SDL from installing its own SIGINT and SIGTERM handlers; it must be set before the
    // event subsystem starts.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "1");
    if (!SDL_Init(0)) return std::unexpected(take_sdl_error());
    // Declared before the worker: every pad closes before SDL shuts down.
    const SdlSession sdl;
    // The error text is copied into the result before the session's destructor quits SDL on the
    // way out.
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD) || !SDL_InitSubSystem(SDL_INIT_EVENTS)) {
        return std::unexpected(take_sdl_error());
    }

    Worker worker(std::move(pads), std::move(active_pad), std::move(preferred_pad), std::move(escape_tx));
    while (!program_ends.stop_requested()) {
        // One job a turn, so a caller that waits for a job knows every turn
        // before it has run to the end.
        if (jobs) {
            if (auto job = jobs.try_recv()) (*job)();
        }
        // Handles everything queued in one turn, so a quick attach, detach and select do not take
        // three turns.
        while (true) {
            auto message = ctl_rx.try_recv();
            if (message) {
                worker.handle_ctl(std::move(*message));
                continue;
            }
            // Closed means that no sender is left and the service has nobody to serve. Any other
            // error means the queue is empty for now.
            if (message.error() == RecvError::Closed) return {};
            break;
        }
        SDL_Event event;
        while (SDL_PollEvent(&event)) worker.handle_event(event);
        worker.render_output();
        if (worker.attached()) {
            std::this_thread::sleep_for(kAttachedSleep);
        } else {
            // The longer pause is the one a quit would otherwise wait out.
            (void)sleep_unless_stopped(program_ends, kDetachedSleep);
        }
    }
    return {};
}

namespace {

// Creates the shared values and both queues, keeps one end of each in the returned service and
// moves the other to the thread. It returns without waiting for SDL, so the pad list may be empty
// at first.
GamepadService start_service(Receiver<ServiceJob> jobs) {
    GamepadService service{
        .pads = std::make_shared<Guarded<std::vector<PadInfo>>>(),
        .active_pad = std::make_shared<Guarded<std::optional<PadInfo>>>(),
        .preferred_pad = std::make_shared<Guarded<std::optional<std::uint32_t>>>(),
        .ctl_tx = {},
        .escape_rx = {},
    };
    auto ctl = make_unbounded<Ctl>();
    auto escape = make_unbounded<EscapeChord>();
    service.ctl_tx = std::move(ctl.sender);
    service.escape_rx = std::move(escape.receiver);
    auto started = start_background_thread(
        "kestrolan-gamepad", [pads = service.pads, active = service.active_pad, preferred = service.preferred_pad,
                              ctl_rx = std::move(ctl.receiver), escape_tx = std::move(escape.sender),
                              jobs = std::move(jobs)](std::stop_token program_ends) mutable {
            // escape_tx is passed as a copy while the rest is moved. The copy dies inside run(),
            // and the lambda's own sender keeps the queue open until SDL is down.
            auto result = run(std::move(pads), std::move(active), std::move(preferred), std::move(ctl_rx), escape_tx,
                              std::move(jobs), program_ends);
            if (!result) log::warn(kTarget, "gamepad service ended — pads disabled", {{"error", result.error()}});
            // The escape queue closes only now, once SDL is shut down, so a
            // reader that waits for the close knows SDL is free again.
            escape_tx.reset();
        });
    if (!started) {
        // The lambda and its queue ends are gone with the failed thread, so
        // Ctl sends report Closed and the shared values stay empty.
        log::warn(kTarget, "gamepad service failed to start", {{"error", started.error().display_string()}});
    }
    return service;
}

}  // namespace

// An empty receiver tests false in the loop, so no jobs are looked for.
GamepadService GamepadService::start() { return start_service({}); }

GamepadService GamepadService::start(Receiver<ServiceJob> jobs) { return start_service(std::move(jobs)); }

}  // namespace kestrolan::desktop::devices
