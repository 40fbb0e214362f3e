// QUIC datagram forms exchanged with the host after the handshake. The host
// sends audio, rumble, controller output and HDR metadata; the client sends
// input, microphone audio and touch/motion. Decoding never fails loudly: a
// datagram the client cannot use is simply not turned into a record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/engine_messages.h"

namespace kestrolan::engine {

inline constexpr std::uint8_t kTagInput = 0xC8;
inline constexpr std::uint8_t kTagAudio = 0xC9;
inline constexpr std::uint8_t kTagRumble = 0xCA;
inline constexpr std::uint8_t kTagMic = 0xCB;
inline constexpr std::uint8_t kTagRich = 0xCC;
inline constexpr std::uint8_t kTagHidOutput = 0xCD;
inline constexpr std::uint8_t kTagHdr = 0xCE;

inline constexpr std::size_t kInputDatagramSize = 18;
inline constexpr std::size_t kMicHeaderSize = 13;

using HostDatagram = std::variant<AudioPacket, Rumble, HidOutput, HdrMeta>;

// nullopt for anything the client drops: empty, too short, an unknown tag
// (the client's own tags included) or an unknown controller-output sub-kind.
std::optional<HostDatagram> decode_host_datagram(std::span<const std::uint8_t> datagram);

std::vector<std::uint8_t> encode_input(const InputEvent& event);
std::vector<std::uint8_t> encode_mic(std::uint32_t seq, std::uint64_t capture_ns, std::span<const std::uint8_t> packet);
std::vector<std::uint8_t> encode_rich_input(const RichInput& input);

}  // namespace kestrolan::engine
