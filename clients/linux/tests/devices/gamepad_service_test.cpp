// The gamepad service against SDL virtual pads: real SDL, real service
// thread, and an engine end whose queues the test reads.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <map>

#include "base/background_threads.h"
#include "devices/gamepad.h"
#include "testing/log_capture.h"
#include "testing/thread_state.h"
#include "testing/wait_until.h"
#include "virtual_gamepad.h"

namespace kestrolan::desktop::devices {
namespace {

using namespace std::chrono_literals;
namespace kt = kestrolan::testing;
using testing::EffectCall;
using testing::EngineEnd;
using testing::LedCall;
using testing::PadModel;
using testing::RumbleCall;
using testing::SensorsCall;
using testing::VirtualPad;

engine::InputEvent button(std::uint32_t flag, bool down) {
    return {engine::InputKind::PadButton, flag, down ? 1 : 0, 0, 0};
}
engine::InputEvent axis(std::uint32_t code, std::int32_t value) {
    return {engine::InputKind::PadAxis, code, value, 0, 0};
}

// What the host makes of the events it was sent: the last value of each
// button and axis.
struct HostView {
    std::map<std::uint32_t, std::int32_t> buttons;
    std::map<std::uint32_t, std::int32_t> axes;

    void apply(const std::vector<engine::InputEvent>& events) {
        for (const engine::InputEvent& e : events)
            (e.kind == engine::InputKind::PadButton ? buttons : axes)[e.code] = e.x;
    }
    bool all_at_rest() const {
        const auto rest = [](const auto& entry) { return entry.second == 0; };
        return std::ranges::all_of(buttons, rest) && std::ranges::all_of(axes, rest);
    }
};

class GamepadServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto jobs = make_unbounded<ServiceJob>();
        service_ = GamepadService::start(std::move(jobs.receiver));
        rig_.emplace(std::move(jobs.sender), service_.pads);
    }

    void TearDown() override {
        rig_.reset();
        service_.ctl_tx.reset();
        // The escape queue closes once the thread has shut SDL down; the next
        // test may only start SDL again after that.
        const auto deadline = kt::hang_deadline();
        while (true) {
            auto item = service_.escape_rx.recv_until(deadline);
            if (!item && item.error() == RecvError::Closed) break;
            ASSERT_TRUE(item) << "the service thread did not end";
        }
    }

    void settle() { rig_->settle(); }
    VirtualPad& add_pad(PadModel model = testing::kGenericPad) { return rig_->add_pad(model); }
    void remove_pad(VirtualPad& pad) { rig_->remove_pad(pad); }
    void set_axis(VirtualPad& pad, SDL_GamepadAxis which, std::int16_t value) { rig_->set_axis(pad, which, value); }
    void set_button(VirtualPad& pad, SDL_GamepadButton which, bool down) { rig_->set_button(pad, which, down); }
    void touch(VirtualPad& pad, int finger, bool down, float x, float y) { rig_->touch(pad, finger, down, x, y); }
    void sense(VirtualPad& pad, SDL_SensorType sensor, std::array<float, 3> values) {
        rig_->sense(pad, sensor, values);
    }

    void attach_engine() {
        ASSERT_TRUE(service_.ctl_tx.send(AttachCtl{engine_.client}));
        settle();
    }
    void send(Ctl message) {
        ASSERT_TRUE(service_.ctl_tx.send(std::move(message)));
        settle();
    }

    // Everything forwarded so far (the service has settled before).
    std::vector<engine::InputEvent> drain_input() {
        std::vector<engine::InputEvent> events;
        while (auto e = engine_.input_rx.try_recv()) events.push_back(*e);
        return events;
    }
    std::vector<engine::RichInput> drain_rich() {
        std::vector<engine::RichInput> items;
        while (auto e = engine_.rich_rx.try_recv()) items.push_back(*e);
        return items;
    }
    // The chords fired so far; each must name the engine the pad went to.
    std::size_t escapes() {
        std::size_t n = 0;
        while (auto chord = service_.escape_rx.try_recv()) {
            EXPECT_TRUE(same_engine(chord->session, engine_.client)) << "the chord names another session";
            ++n;
        }
        return n;
    }
    static std::vector<bool> sensor_calls(VirtualPad& pad) {
        std::vector<bool> calls;
        while (auto call = pad.calls.try_recv()) {
            if (const auto* s = std::get_if<SensorsCall>(&*call)) calls.push_back(s->on);
        }
        return calls;
    }

    void prime(VirtualPad& pad);

    GamepadService service_;
    std::optional<testing::PadRig> rig_;
    EngineEnd engine_ = EngineEnd::make();
};

// The first change after a pad opens makes SDL report every axis of the
// pad; this takes that burst out of the way so tests see only their own.
void GamepadServiceTest::prime(VirtualPad& pad) {
    set_axis(pad, SDL_GAMEPAD_AXIS_LEFTX, 1);
    set_axis(pad, SDL_GAMEPAD_AXIS_LEFTX, 0);
    drain_input();
}

TEST_F(GamepadServiceTest, NewestPadIsForwardedUntilAnotherIsSelected) {
    kestrolan::testing::LogCapture log;
    auto& a = add_pad({"Pad A", 0x1234, 0x0001});
    auto& b = add_pad({"Pad B", 0x1234, 0x0002});
    EXPECT_EQ(log.count("gamepad attached name=Pad A"), 1u);
    EXPECT_EQ(log.count("gamepad attached name=Pad B"), 1u);

    const auto pads = service_.pads->get();
    ASSERT_EQ(pads.size(), 2u);
    EXPECT_EQ(pads[0], (PadInfo{"Pad B", b.id, 1}));
    EXPECT_EQ(pads[1], (PadInfo{"Pad A", a.id, 1}));
    EXPECT_EQ(service_.active_pad->get(), pads[0]);
    EXPECT_EQ(service_.preferred_pad->get(), std::nullopt);

    attach_engine();
    EXPECT_EQ(sensor_calls(b), std::vector<bool>{true});
    EXPECT_TRUE(sensor_calls(a).empty());

    set_button(a, SDL_GAMEPAD_BUTTON_SOUTH, true);
    set_button(b, SDL_GAMEPAD_BUTTON_EAST, true);
    set_button(b, SDL_GAMEPAD_BUTTON_DPAD_UP, true);
    EXPECT_EQ(drain_input(), (std::vector{button(0x2000, true), button(0x0001, true)}));

    // Choosing A releases what B held and wakes A's motion sensors.
    send(SelectCtl{a.id});
    EXPECT_EQ(drain_input(), (std::vector{button(0x2000, false), button(0x0001, false)}));
    EXPECT_EQ(sensor_calls(a), std::vector<bool>{true});
    EXPECT_EQ(service_.active_pad->get(), (PadInfo{"Pad A", a.id, 1}));
    EXPECT_EQ(service_.preferred_pad->get(), a.id);
    set_button(b, SDL_GAMEPAD_BUTTON_NORTH, true);
    set_button(a, SDL_GAMEPAD_BUTTON_WEST, true);
    EXPECT_EQ(drain_input(), (std::vector{button(0x4000, true)}));

    // A preference for a pad that is not open falls back to the newest pad
    // but is still shown.
    send(SelectCtl{a.id + b.id + 100});
    EXPECT_EQ(drain_input(), (std::vector{button(0x4000, false)}));
    EXPECT_EQ(service_.active_pad->get()->id, b.id);
    EXPECT_EQ(service_.preferred_pad->get(), a.id + b.id + 100);

    // Back to automatic: the same pad stays active, so nothing is released.
    set_button(b, SDL_GAMEPAD_BUTTON_START, true);
    drain_input();
    send(SelectCtl{std::nullopt});
    EXPECT_TRUE(drain_input().empty());
    EXPECT_EQ(service_.preferred_pad->get(), std::nullopt);
}

TEST_F(GamepadServiceTest, RemovingTheActivePadReleasesItsInputAndFallsBack) {
    kestrolan::testing::LogCapture log;
    auto& a = add_pad({"Pad A", 0x1234, 0x0001});
    auto& b = add_pad({"Pad B", 0x1234, 0x0002});
    attach_engine();
    prime(b);
    sensor_calls(a);
    sensor_calls(b);

    set_button(b, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, true);
    set_axis(b, SDL_GAMEPAD_AXIS_RIGHTY, -20000);
    drain_input();

    // SDL itself recentres a vanishing pad before it reports it removed, so
    // what reaches the host is checked as the state it leaves there.
    remove_pad(b);
    HostView host;
    host.apply(drain_input());
    EXPECT_EQ(host.buttons, (std::map<std::uint32_t, std::int32_t>{{0x0100, 0}}));
    EXPECT_EQ(host.axes[3], 0);
    EXPECT_TRUE(host.all_at_rest());
    EXPECT_EQ(log.count("gamepad detached"), 1u);
    EXPECT_EQ(service_.pads->get(), (std::vector{PadInfo{"Pad A", a.id, 1}}));
    EXPECT_EQ(service_.active_pad->get(), (PadInfo{"Pad A", a.id, 1}));
    // A's sensors are left alone until the next Attach or Select.
    EXPECT_TRUE(sensor_calls(a).empty());

    prime(a);
    set_button(a, SDL_GAMEPAD_BUTTON_SOUTH, true);
    EXPECT_EQ(drain_input(), (std::vector{button(0x1000, true)}));

    remove_pad(a);
    EXPECT_TRUE(service_.pads->get().empty());
    EXPECT_EQ(service_.active_pad->get(), std::nullopt);
}

TEST_F(GamepadServiceTest, PluggingInANewPadReleasesWhatTheOldOneHeld) {
    auto& a = add_pad({"Pad A", 0x1234, 0x0001});
    attach_engine();
    prime(a);
    set_button(a, SDL_GAMEPAD_BUTTON_SOUTH, true);
    set_axis(a, SDL_GAMEPAD_AXIS_LEFTX, 9000);
    drain_input();

    auto& b = add_pad({"Pad B", 0x1234, 0x0002});
    settle();
    EXPECT_EQ(drain_input(), (std::vector{button(0x1000, false), axis(0, 0)}));
    EXPECT_EQ(service_.active_pad->get()->id, b.id);
    EXPECT_EQ(sensor_calls(b), std::vector<bool>{true});
}

TEST_F(GamepadServiceTest, PadInputIsIgnoredWhileDetached) {
    auto& pad = add_pad();
    set_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
    set_axis(pad, SDL_GAMEPAD_AXIS_LEFTX, 3000);
    set_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, false);
    attach_engine();
    EXPECT_TRUE(drain_input().empty());
    EXPECT_EQ(sensor_calls(pad), std::vector<bool>{true});
}

TEST_F(GamepadServiceTest, AxesAreConvertedAndSentOnlyWhenTheyChange) {
    struct Case {
        SDL_GamepadAxis axis;
        std::int16_t raw;  // what the virtual stick reports
        std::int32_t sent;
    };
    // Triggers go through SDL's mapping of the full stick range onto 0..32767:
    // -32513 becomes 127 and -32511 becomes 128.
    const Case cases[] = {
        {SDL_GAMEPAD_AXIS_LEFTY, -32768, 32767},      {SDL_GAMEPAD_AXIS_LEFTY, 100, -100},
        {SDL_GAMEPAD_AXIS_LEFTX, -32768, -32768},     {SDL_GAMEPAD_AXIS_LEFTX, 32767, 32767},
        {SDL_GAMEPAD_AXIS_RIGHTX, -1234, -1234},      {SDL_GAMEPAD_AXIS_RIGHTY, 32767, -32767},
        {SDL_GAMEPAD_AXIS_RIGHTY, -32768, 32767},     {SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767, 255},
        {SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32513, 0},   {SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32511, 1},
        {SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767, 255},
    };
    auto& pad = add_pad();
    attach_engine();
    prime(pad);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "axis " << int(c.axis) << " raw " << c.raw);
        set_axis(pad, c.axis, c.raw);
        EXPECT_EQ(drain_input(), (std::vector{axis(c.axis, c.sent)}));
    }

    // A move that converts to the value already sent goes nowhere: both
    // raw values below become 127, which is sent as 0.
    set_axis(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32512);
    EXPECT_EQ(drain_input(), (std::vector{axis(4, 0)}));
    set_axis(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32513);
    EXPECT_TRUE(drain_input().empty());

    // A new session hears every axis once more, unchanged or not.
    attach_engine();
    set_axis(pad, SDL_GAMEPAD_AXIS_LEFTX, 32766);
    set_axis(pad, SDL_GAMEPAD_AXIS_LEFTX, 32767);
    const auto after_attach = drain_input();
    EXPECT_EQ(after_attach, (std::vector{axis(0, 32766), axis(0, 32767)}));
}

TEST_F(GamepadServiceTest, EscapeChordNotifiesOncePerCompletion) {
    using B = SDL_GamepadButton;
    struct Step {
        B button;
        bool down;
        std::size_t escapes;  // notifications expected after this step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const B l1 = SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, r1 = SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER,
            start = SDL_GAMEPAD_BUTTON_START, back = SDL_GAMEPAD_BUTTON_BACK;
    const Case cases[] = {
        {"in order", {{l1, true, 0}, {r1, true, 0}, {start, true, 0}, {back, true, 1}}},
        {"reverse order, then more buttons",
         {{back, true, 0}, {start, true, 0}, {r1, true, 0}, {l1, true, 1}, {SDL_GAMEPAD_BUTTON_SOUTH, true, 0}}},
        {"broken and completed again",
         {{l1, true, 0}, {r1, true, 0}, {start, true, 0}, {back, true, 1}, {start, false, 0}, {start, true, 1}}},
        {"paddle in the middle",
         {{l1, true, 0}, {SDL_GAMEPAD_BUTTON_LEFT_PADDLE1, true, 0}, {r1, true, 0}, {start, true, 0}, {back, true, 1}}},
        {"a release that does not break it",
         {{l1, true, 0},
          {r1, true, 0},
          {start, true, 0},
          {back, true, 1},
          {SDL_GAMEPAD_BUTTON_SOUTH, true, 0},
          {SDL_GAMEPAD_BUTTON_SOUTH, false, 0},
          {SDL_GAMEPAD_BUTTON_SOUTH, true, 0}}},
    };
    kestrolan::testing::LogCapture log;
    auto& pad = add_pad();
    attach_engine();
    std::size_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<B> down;
        for (const Step& step : c.steps) {
            set_button(pad, step.button, step.down);
            EXPECT_EQ(escapes(), step.escapes) << "after button " << int(step.button) << (step.down ? " down" : " up");
            total += step.escapes;
            if (step.down) down.push_back(step.button);
        }
        for (B b : down) set_button(pad, b, false);
        EXPECT_EQ(escapes(), 0u);
        // Chord buttons reach the host like any others; paddles never do.
        for (const engine::InputEvent& e : drain_input()) {
            EXPECT_EQ(e.kind, engine::InputKind::PadButton);
            EXPECT_NE(e.code, 0u);
        }
    }
    EXPECT_EQ(log.count("gamepad escape chord (L1+R1+Start+Select) — leaving fullscreen"), total);
}

TEST_F(GamepadServiceTest, DetachReleasesHeldButtonsAndDeflectedAxesInPressOrder) {
    auto& pad = add_pad();
    attach_engine();
    prime(pad);
    sensor_calls(pad);
    set_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
    set_button(pad, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, true);
    set_axis(pad, SDL_GAMEPAD_AXIS_LEFTX, 5000);
    set_axis(pad, SDL_GAMEPAD_AXIS_RIGHTX, 700);
    set_axis(pad, SDL_GAMEPAD_AXIS_RIGHTX, 0);        // back at rest: nothing to release
    set_button(pad, SDL_GAMEPAD_BUTTON_MISC1, true);  // not forwarded, not released
    drain_input();

    send(DetachCtl{engine_.client});
    EXPECT_EQ(drain_input(), (std::vector{button(0x1000, false), button(0x0100, false), axis(0, 0)}));
    EXPECT_EQ(sensor_calls(pad), std::vector<bool>{false});

    // Detached: the pad is no longer heard.
    set_button(pad, SDL_GAMEPAD_BUTTON_EAST, true);
    EXPECT_TRUE(drain_input().empty());
}

TEST_F(GamepadServiceTest, TouchpadPositionsAreScaledAndClamped) {
    struct Case {
        int finger;
        bool down;
        float x, y;
        engine::TouchInput sent;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {0, true, 0.5f, 0.25f, {0, 0, 1, 32767, 16383}}, {1, true, 0.75f, 0.5f, {0, 1, 1, 49151, 32767}},
        {1, true, 1.5f, -0.5f, {0, 1, 1, 65535, 0}},     {0, true, nan, 0.75f, {0, 0, 1, 0, 49151}},
        {0, false, 0.3f, 0.3f, {0, 0, 0, 19660, 19660}},
    };
    auto& pad = add_pad();
    attach_engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "finger " << c.finger << " at " << c.x << "," << c.y);
        touch(pad, c.finger, c.down, c.x, c.y);
        const auto items = drain_rich();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(std::get<engine::TouchInput>(items[0]), c.sent);
    }
}

TEST_F(GamepadServiceTest, MotionCarriesTheLatestAccelerometerSampleWithEachGyroSample) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto& pad = add_pad();
    attach_engine();

    // No accelerometer sample yet: zeros.
    sense(pad, SDL_SENSOR_GYRO, {1.0f, -1.0f, 0.0f});
    auto items = drain_rich();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<engine::MotionInput>(items[0]), (engine::MotionInput{0, {1145, -1145, 0}, {0, 0, 0}}));

    // Accelerometer samples are only remembered.
    sense(pad, SDL_SENSOR_ACCEL, {9.80665f, -4.903325f, nan});
    EXPECT_TRUE(drain_rich().empty());

    sense(pad, SDL_SENSOR_GYRO, {100.0f, -100.0f, nan});
    items = drain_rich();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<engine::MotionInput>(items[0]), (engine::MotionInput{0, {32767, -32768, 0}, {10000, -5000, 0}}));

    sense(pad, SDL_SENSOR_ACCEL, {1000.0f, -1000.0f, 0.0f});
    sense(pad, SDL_SENSOR_GYRO, {0.0f, 0.0f, 0.0f});
    items = drain_rich();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<engine::MotionInput>(items[0]).accel, (std::array<std::int16_t, 3>{32767, -32768, 0}));
}

TEST_F(GamepadServiceTest, RumbleReachesPadZeroForFiveSeconds) {
    kestrolan::testing::LogCapture log;
    attach_engine();
    ASSERT_TRUE(engine_.rumble_tx.try_send(engine::Rumble{0, 100, 200}));
    settle();
    EXPECT_EQ(log.count("rumble: received but no active pad to render low=100 high=200"), 1u);

    auto& pad = add_pad();
    settle();
    sensor_calls(pad);
    ASSERT_TRUE(engine_.rumble_tx.try_send(engine::Rumble{1, 111, 222}));  // another pad index: ignored
    ASSERT_TRUE(engine_.rumble_tx.try_send(engine::Rumble{0, 0x4000, 0xC000}));
    const auto call = pad.next_call();
    ASSERT_TRUE(std::holds_alternative<RumbleCall>(call));
    const RumbleCall on = std::get<RumbleCall>(call);
    EXPECT_EQ(on.low, 0x4000);
    EXPECT_EQ(on.high, 0xC000);
    // SDL counts the duration from its own clock, which may differ from
    // ours by a few milliseconds over the five seconds.
    constexpr auto kDuration = std::chrono::milliseconds(kRumbleDurationMs);
    constexpr auto kClockSlack = 100ms;

    // SDL repeats a running effect every couple of seconds and stops the
    // motors itself in the first turn after its duration has run out. Once
    // the turn that started the motors has ended, SDL has started counting.
    settle();
    std::this_thread::sleep_for(kDuration + kClockSlack);
    settle();
    std::vector<RumbleCall> later;
    while (auto next = pad.calls.try_recv()) {
        ASSERT_TRUE(std::holds_alternative<RumbleCall>(*next));
        later.push_back(std::get<RumbleCall>(*next));
    }
    ASSERT_FALSE(later.empty()) << "the rumble never stopped";
    const RumbleCall off = later.back();
    later.pop_back();
    EXPECT_EQ(off.low, 0) << "the rumble never stopped";
    EXPECT_EQ(off.high, 0) << "the rumble never stopped";
    for (const RumbleCall& repeat : later) {
        EXPECT_EQ(repeat.low, 0x4000);
        EXPECT_EQ(repeat.high, 0xC000);
    }
    EXPECT_GE(off.at - on.at, kDuration - kClockSlack);
    EXPECT_EQ(log.count("rumble: rendered low=16384 high=49152"), 1u);
}

TEST_F(GamepadServiceTest, OutputFailuresAreLoggedForRumbleOnly) {
    kestrolan::testing::LogCapture log;
    auto& pad = add_pad({"Stubborn Pad", 0x1234, 0x0003, true});
    attach_engine();
    sensor_calls(pad);
    ASSERT_TRUE(engine_.rumble_tx.try_send(engine::Rumble{0, 1, 2}));
    ASSERT_TRUE(engine_.rumble_tx.try_send(engine::Rumble{0, 3, 4}));
    ASSERT_TRUE(engine_.hidout_tx.try_send(engine::LedOutput{0, 5, 6, 7}));
    // Every item is still tried after a failure.
    for (int i = 0; i < 3; ++i) (void)pad.next_call();
    settle();
    EXPECT_EQ(
        log.count(
            "WARN kestrolan_client::gamepad: rumble: SDL set_rumble failed low=1 high=2 error=virtual pad refused"),
        1u);
    EXPECT_EQ(log.count("rumble: SDL set_rumble failed low=3 high=4"), 1u);
    EXPECT_EQ(log.count("rumble: rendered"), 0u);
    EXPECT_EQ(log.count("WARN"), 2u);
    EXPECT_EQ(log.count("ERROR"), 0u);
}

// The 47-byte packet with the given bytes set and every other byte 0.
std::vector<std::uint8_t> packet(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    std::vector<std::uint8_t> p(47, 0);
    for (auto [at, value] : bytes) p[at] = value;
    return p;
}

TEST_F(GamepadServiceTest, ControllerOutputOnADualSenseBecomesEffectsPackets) {
    std::vector<std::uint8_t> twenty(20);
    for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(0xA0 + i);
    struct Case {
        const char* name;
        engine::HidOutput output;
        std::vector<std::uint8_t> packet;
    };
    const Case cases[] = {
        {"light bar", engine::LedOutput{0, 0x11, 0x22, 0x33}, packet({{1, 0x04}, {44, 0x11}, {45, 0x22}, {46, 0x33}})},
        {"player lights", engine::PlayerLedsOutput{0, 0xFF}, packet({{1, 0x10}, {43, 0x1F}})},
        {"player lights 0x0A", engine::PlayerLedsOutput{0, 0x0A}, packet({{1, 0x10}, {43, 0x0A}})},
        {"left trigger, long effect", engine::TriggerEffectOutput{0, 0, twenty},
         packet({{0, 0x08},
                 {21, 0xA0},
                 {22, 0xA1},
                 {23, 0xA2},
                 {24, 0xA3},
                 {25, 0xA4},
                 {26, 0xA5},
                 {27, 0xA6},
                 {28, 0xA7},
                 {29, 0xA8},
                 {30, 0xA9},
                 {31, 0xAA}})},
        {"right trigger, short effect", engine::TriggerEffectOutput{0, 1, {0x21, 0x02, 0x03}},
         packet({{0, 0x04}, {10, 0x21}, {11, 0x02}, {12, 0x03}})},
        {"other side values mean left", engine::TriggerEffectOutput{0, 7, {0x05}}, packet({{0, 0x08}, {21, 0x05}})},
    };
    auto& pad = add_pad(testing::kDualSense);
    EXPECT_EQ(service_.active_pad->get()->kind, 2);
    attach_engine();
    sensor_calls(pad);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(engine_.hidout_tx.try_send(c.output));
        const auto call = pad.next_call();
        ASSERT_TRUE(std::holds_alternative<EffectCall>(call));
        EXPECT_EQ(std::get<EffectCall>(call).bytes, c.packet);
    }
    // Output for another pad index goes nowhere.
    ASSERT_TRUE(engine_.hidout_tx.try_send(engine::LedOutput{1, 1, 2, 3}));
    settle();
    EXPECT_TRUE(pad.no_calls());
}

TEST_F(GamepadServiceTest, OtherPadsGetOnlyTheLightBarColour) {
    auto& pad = add_pad();
    attach_engine();
    sensor_calls(pad);
    ASSERT_TRUE(engine_.hidout_tx.try_send(engine::PlayerLedsOutput{0, 0x03}));
    ASSERT_TRUE(engine_.hidout_tx.try_send(engine::TriggerEffectOutput{0, 1, {1, 2, 3}}));
    ASSERT_TRUE(engine_.hidout_tx.try_send(engine::LedOutput{0, 10, 20, 30}));
    const auto call = pad.next_call();
    ASSERT_TRUE(std::holds_alternative<LedCall>(call));
    EXPECT_EQ(std::get<LedCall>(call), (LedCall{10, 20, 30}));
    settle();
    EXPECT_TRUE(pad.no_calls());
}

TEST_F(GamepadServiceTest, PadKindFollowsTheControllerFamily) {
    struct Case {
        PadModel model;
        std::uint8_t kind;
    };
    const Case cases[] = {
        {{"Xbox One", 0x045e, 0x02ea}, 3}, {{"DualShock 4", 0x054c, 0x09cc}, 4}, {{"DualSense", 0x054c, 0x0ce6}, 2},
        {{"Xbox 360", 0x045e, 0x028e}, 1}, {{"Unknown", 0x1234, 0x5678}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.name);
        auto& pad = add_pad(c.model);
        const auto active = service_.active_pad->get();
        ASSERT_TRUE(active);
        EXPECT_EQ(active->id, pad.id);
        EXPECT_EQ(active->kind, c.kind);
    }
}

TEST_F(GamepadServiceTest, AttachReplacesAndDetachReleasesTheEngineShare) {
    auto& pad = add_pad();
    std::weak_ptr<engine::NativeClient> first = engine_.client;
    attach_engine();
    auto second = EngineEnd::make();
    engine_.client.reset();
    ASSERT_FALSE(first.expired());

    send(AttachCtl{second.client});
    EXPECT_TRUE(first.expired()) << "the first engine outlived its replacement";
    prime(pad);
    set_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
    while (second.input_rx.try_recv()) {}

    std::weak_ptr<engine::NativeClient> attached = second.client;
    second.client.reset();
    send(DetachCtl{attached});
    EXPECT_TRUE(attached.expired()) << "Detach kept the engine alive";
    EXPECT_EQ(second.input_rx.try_recv(), (std::expected<engine::InputEvent, RecvError>(button(0x1000, false))));
}

// Two windows' sessions: the pad goes to the one that attached last, and
// only a Detach naming that one lets it go. The other's end, or a Detach
// naming nothing, leaves the pad where it is.
TEST_F(GamepadServiceTest, OnlyTheAttachedSessionsDetachReleasesThePad) {
    struct Case {
        const char* name;
        bool names_the_attached;  // else: the session the pad was taken from
        bool names_nothing;
    };
    const Case cases[] = {
        {"the session the pad was taken from", false, false},
        {"no session", false, true},
        {"the attached session", true, false},
    };
    auto& pad = add_pad();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto earlier = EngineEnd::make();
        auto later = EngineEnd::make();
        send(AttachCtl{earlier.client});
        send(AttachCtl{later.client});
        prime(pad);
        while (later.input_rx.try_recv()) {}
        sensor_calls(pad);
        set_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
        ASSERT_EQ(later.input_rx.try_recv(), (std::expected<engine::InputEvent, RecvError>(button(0x1000, true))));

        const std::weak_ptr<engine::NativeClient> named = c.names_nothing        ? std::weak_ptr<engine::NativeClient>()
                                                          : c.names_the_attached ? later.client
                                                                                 : earlier.client;
        send(DetachCtl{named});
        const auto released = later.input_rx.try_recv();
        set_button(pad, SDL_GAMEPAD_BUTTON_EAST, true);
        const auto heard = later.input_rx.try_recv();
        if (c.names_the_attached) {
            EXPECT_EQ(released, (std::expected<engine::InputEvent, RecvError>(button(0x1000, false))));
            EXPECT_FALSE(heard) << "the pad was still forwarded after its session let it go";
            EXPECT_EQ(sensor_calls(pad), std::vector<bool>{false});
        } else {
            EXPECT_FALSE(released) << "what the attached session holds was released";
            EXPECT_EQ(heard, (std::expected<engine::InputEvent, RecvError>(button(0x2000, true))))
                << "the attached session lost the pad";
            EXPECT_TRUE(sensor_calls(pad).empty());
        }
        EXPECT_FALSE(earlier.input_rx.try_recv()) << "the pad went to the session that lost it";
        set_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, false);
        set_button(pad, SDL_GAMEPAD_BUTTON_EAST, false);
        send(DetachCtl{later.client});
    }
}

TEST_F(GamepadServiceTest, AVanishedEngineIsDrainedAndFedSilently) {
    kestrolan::testing::LogCapture log("warn");
    auto& pad = add_pad();
    attach_engine();
    // The worker's ends go away while the service is still attached.
    engine_.input_rx.reset();
    engine_.rich_rx.reset();
    engine_.rumble_tx.reset();
    engine_.hidout_tx.reset();
    set_button(pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
    touch(pad, 0, true, 0.5f, 0.5f);
    sense(pad, SDL_SENSOR_GYRO, {1.0f, 1.0f, 1.0f});
    send(DetachCtl{engine_.client});
    attach_engine();
    EXPECT_TRUE(log.lines().empty());
}

TEST(GamepadServiceLifetime, RunsUntilItsLastCtlSenderIsGone) {
    auto service = GamepadService::start();
    ASSERT_TRUE(service.ctl_tx.send(SelectCtl{42}));
    auto ctl_tx = service.ctl_tx;
    service.ctl_tx.reset();
    // Our copy keeps the service alive; it answers Select through the shared values.
    ASSERT_TRUE(kt::wait_until([&] { return service.preferred_pad->get() == 42u; }));
    ctl_tx.reset();
    auto end = service.escape_rx.recv_timeout(kt::kHangGuard);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::Closed);
}

// The program's end stops the service while its window still holds the Ctl
// sender, and has waited for SDL to be shut down when it returns.
TEST(GamepadServiceLifetime, TheProgramsEndStopsItWhileItIsStillWanted) {
    auto service = GamepadService::start();
    ASSERT_TRUE(service.ctl_tx.send(SelectCtl{7}));
    ASSERT_TRUE(kt::wait_until([&] { return service.preferred_pad->get() == 7u; }));
    ASSERT_TRUE(kestrolan::stop_background_threads(kt::hang_deadline()));
    // Closed only once SDL is shut down: nothing to wait for any more.
    EXPECT_EQ(service.escape_rx.try_recv().error(), RecvError::Closed);
    EXPECT_TRUE(kt::threads_named("kestrolan-gamep").empty());
}

// For the length of a scope every new thread asks for more stack than any
// address space holds, so starting one fails with EAGAIN, as it does on a
// system out of threads.
class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 62);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~ThreadsCannotStart() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    ThreadsCannotStart(const ThreadsCannotStart&) = delete;
    ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

private:
    pthread_attr_t saved_;
};

TEST(GamepadServiceLifetime, ThreadThatCannotStartIsReportedInPlainWords) {
    kestrolan::testing::LogCapture log("warn");
    std::optional<GamepadService> service;
    {
        ThreadsCannotStart no_threads;
        service = GamepadService::start();
    }
    EXPECT_EQ(log.count("WARN kestrolan_client::gamepad: gamepad service failed to start "
                        "error=Resource temporarily unavailable (os error 11)"),
              1u)
        << ::testing::PrintToString(log.lines());
    // A handle all the same: sends are dropped and nothing is ever listed.
    EXPECT_FALSE(service->ctl_tx.send(SelectCtl{1}));
    EXPECT_TRUE(service->pads->get().empty());
}

}  // namespace
}  // namespace kestrolan::desktop::devices
