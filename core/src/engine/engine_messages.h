// Records that travel between the engine and its users: input for the host,
// and audio, rumble, controller output and HDR metadata from it. The wire
// forms of these live with the engine's datagram codecs.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/stream_options.h"

namespace kestrolan::engine {

enum class InputKind : std::uint8_t {
    KeyDown = 0,
    KeyUp = 1,
    PointerAbs = 3,
    MouseDown = 4,
    MouseUp = 5,
    Scroll = 6,
    PadButton = 7,
    PadAxis = 8,
};

// One input record; slots a kind does not use are 0.
struct InputEvent {
    InputKind kind = InputKind::KeyDown;
    std::uint32_t code = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t extra = 0;

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct TouchInput {
    std::uint8_t pad = 0;
    std::uint8_t finger = 0;
    std::uint8_t down = 0;  // 1 while touching, 0 on release
    std::uint16_t x = 0;    // across the touchpad, 0..65535
    std::uint16_t y = 0;

    friend bool operator==(const TouchInput&, const TouchInput&) = default;
};

struct MotionInput {
    std::uint8_t pad = 0;
    std::array<std::int16_t, 3> gyro{};
    std::array<std::int16_t, 3> accel{};

    friend bool operator==(const MotionInput&, const MotionInput&) = default;
};

// Touchpad and motion-sensor input of the forwarded gamepad.
using RichInput = std::variant<TouchInput, MotionInput>;

struct AudioPacket {
    std::vector<std::uint8_t> data;  // one Opus packet
    std::uint64_t timestamp = 0;
    std::uint32_t seq = 0;

    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

// One Opus packet of the microphone, as the engine sends it to the host.
struct MicPacket {
    std::uint32_t seq = 0;
    std::uint64_t capture_ns = 0;  // since the Unix epoch
    std::vector<std::uint8_t> data;

    friend bool operator==(const MicPacket&, const MicPacket&) = default;
};

struct Rumble {
    std::uint16_t pad = 0;
    std::uint16_t low = 0;   // low-frequency motor strength
    std::uint16_t high = 0;  // high-frequency motor strength

    friend bool operator==(const Rumble&, const Rumble&) = default;
};

struct LedOutput {
    std::uint8_t pad = 0;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    friend bool operator==(const LedOutput&, const LedOutput&) = default;
};

struct PlayerLedsOutput {
    std::uint8_t pad = 0;
    std::uint8_t mask = 0;

    friend bool operator==(const PlayerLedsOutput&, const PlayerLedsOutput&) = default;
};

struct TriggerEffectOutput {
    std::uint8_t pad = 0;
    std::uint8_t side = 0;
    std::vector<std::uint8_t> data;

    friend bool operator==(const TriggerEffectOutput&, const TriggerEffectOutput&) = default;
};

// Controller output from the host for one pad.
using HidOutput = std::variant<LedOutput, PlayerLedsOutput, TriggerEffectOutput>;

// Stored as received; nothing in the client reads it. The host gives the
// values no meaning the client knows, so each is named by its offset in the
// 0xCE datagram.
struct HdrMeta {
    std::uint16_t u16_at_1 = 0;
    std::uint16_t u16_at_3 = 0;
    std::array<std::uint32_t, 5> u32s_at_5{};  // offsets 5, 9, 13, 17 and 21
    std::uint16_t u16_at_25 = 0;
    std::uint16_t u16_at_27 = 0;

    friend bool operator==(const HdrMeta&, const HdrMeta&) = default;
};

struct SwitchModeRequest {
    Mode mode;
    friend bool operator==(const SwitchModeRequest&, const SwitchModeRequest&) = default;
};
struct ProbeRequest {
    std::uint32_t rate_kbps = 0;
    std::uint32_t duration_ms = 0;
    friend bool operator==(const ProbeRequest&, const ProbeRequest&) = default;
};
struct KeyframeRequest {
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
struct LossReport {
    std::uint32_t ppm = 0;
    friend bool operator==(const LossReport&, const LossReport&) = default;
};

// A request for the control stream, in tag order 0..3.
using CtrlRequest = std::variant<SwitchModeRequest, ProbeRequest, KeyframeRequest, LossReport>;

}  // namespace kestrolan::engine
