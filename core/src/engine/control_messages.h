// Payloads of the control stream after Start (the framing itself is the
// stream layer's): the client's requests, the host's replies, and the clock
// synchronisation pair. Every payload starts with "KSLc" and a type byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/stream_options.h"
#include "engine/engine_messages.h"

namespace kestrolan::engine {

inline constexpr std::array<std::uint8_t, 4> kControlMagic{'K', 'S', 'L', 'c'};

inline constexpr std::uint8_t kTypeModeSwitchRequest = 0x01;
inline constexpr std::uint8_t kTypeModeSwitchReply = 0x02;
inline constexpr std::uint8_t kTypeKeyframeRequest = 0x03;
inline constexpr std::uint8_t kTypeLossReport = 0x04;
inline constexpr std::uint8_t kTypeProbeRequest = 0x20;
inline constexpr std::uint8_t kTypeProbeReply = 0x21;
inline constexpr std::uint8_t kTypeClockSyncRequest = 0x30;
inline constexpr std::uint8_t kTypeClockSyncReply = 0x31;

inline constexpr std::size_t kModeSwitchReplySize = 18;
inline constexpr std::size_t kProbeReplyMinSize = 21;
inline constexpr std::size_t kProbeReplyFullSize = 29;
inline constexpr std::size_t kClockSyncRequestSize = 13;
inline constexpr std::size_t kClockSyncReplySize = 29;

struct ModeSwitchReply {
    bool accepted = false;
    Mode mode;
    friend bool operator==(const ModeSwitchReply&, const ModeSwitchReply&) = default;
};

struct ProbeReply {
    std::uint64_t host_goodput_bytes = 0;
    std::uint32_t aux = 0;
    std::uint32_t duration_ms = 0;
    std::uint32_t wire_packets_sent = 0;  // 0 when the reply is shorter than 29 bytes
    std::uint32_t send_dropped = 0;       // likewise
    friend bool operator==(const ProbeReply&, const ProbeReply&) = default;
};

using HostControlMessage = std::variant<ModeSwitchReply, ProbeReply>;

// The payload of the control message that carries one request.
std::vector<std::uint8_t> encode_ctrl_request(const CtrlRequest& request);

// nullopt: a message the client does not know (logged and ignored by the caller).
std::optional<HostControlMessage> decode_host_control(std::span<const std::uint8_t> payload);

struct ClockSyncReply {
    std::uint64_t t0 = 0;  // echoed from the request
    std::uint64_t t1 = 0;  // host time at arrival
    std::uint64_t t2 = 0;  // host time at departure
    friend bool operator==(const ClockSyncReply&, const ClockSyncReply&) = default;
};

std::vector<std::uint8_t> encode_clock_sync_request(std::uint64_t t0);
// Only an exact 29-byte "KSLc" 0x31 message is a reply.
std::optional<ClockSyncReply> decode_clock_sync_reply(std::span<const std::uint8_t> payload);

}  // namespace kestrolan::engine
