// The host's side of the engine's wire forms, for the test host: reading
// what the client sends (Hello, input, microphone, touch and motion, control
// requests) and writing what a host sends. The client's own codecs live in
// core/src/client; these mirror them independently so that tests compare two
// readings of the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/stream_options.h"
#include "engine/engine_messages.h"
#include "quic/messages.h"

namespace kestrolan::testing {

using Bytes = std::vector<std::uint8_t>;

struct HelloFields {
    std::uint32_t version = 0;
    Mode mode;
    CompositorPref compositor = CompositorPref::Auto;
    GamepadPref gamepad = GamepadPref::Auto;
    std::uint32_t bitrate_kbps = 0;
    std::optional<std::string> text_at_26;
    std::optional<std::string> hello_text;
    std::uint8_t hello_flag = 0;
    std::size_t wire_size = 0;
};
std::optional<HelloFields> read_hello(std::span<const std::uint8_t> payload);
std::optional<std::uint16_t> read_start(std::span<const std::uint8_t> payload);

// One client datagram as the host reads it.
using ClientDatagram = std::variant<engine::InputEvent, engine::MicPacket, engine::RichInput>;
std::optional<ClientDatagram> read_client_datagram(std::span<const std::uint8_t> datagram);

// One client control message after Start.
struct ClockRequest {
    std::uint64_t t0 = 0;
};
using ClientControl = std::variant<engine::SwitchModeRequest, engine::ProbeRequest, engine::KeyframeRequest,
                                   engine::LossReport, ClockRequest>;
std::optional<ClientControl> read_client_control(std::span<const std::uint8_t> payload);

Bytes audio_datagram(std::uint32_t seq, std::uint64_t timestamp, std::span<const std::uint8_t> opus);
Bytes rumble_datagram(const engine::Rumble& rumble);
Bytes hid_datagram(const engine::HidOutput& output);
Bytes hdr_datagram(const engine::HdrMeta& meta);

Bytes mode_switch_reply(bool accepted, const Mode& mode);
// 29 bytes with both counts, 21 without.
Bytes probe_reply(std::uint64_t host_goodput_bytes, std::uint32_t aux, std::uint32_t duration_ms,
                  std::optional<std::pair<std::uint32_t, std::uint32_t>> sent_and_dropped);
Bytes clock_reply(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2);

// The Welcome cut to `size` bytes (53..64): fields past the cut are absent.
Bytes welcome_bytes(const quic::Welcome& welcome, std::size_t size);

// 64-bit FNV-1a, the checksum the session runner prints for every frame.
std::uint64_t fnv1a64(std::span<const std::uint8_t> data);

}  // namespace kestrolan::testing
