// The session handshake messages on the control stream: Hello (client),
// Welcome (host), Start (client). Integers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream_options.h"

namespace kestrolan::quic {

inline constexpr std::array<std::uint8_t, 4> kHandshakeMagic{'K', 'S', 'L', '1'};

struct Hello {
    // The optional tail has no meaning the client knows: the engine passes
    // its caller's hello_text and hello_flag through, and sets nothing else.
    std::optional<std::string> text_at_26;  // its length byte is at offset 26
    std::optional<std::string> hello_text;  // follows text_at_26
    std::uint32_t version = 2;
    Mode mode{};
    std::uint32_t bitrate_kbps = 0;  // 0: host default
    CompositorPref compositor = CompositorPref::Auto;
    GamepadPref gamepad = GamepadPref::Auto;
    std::uint8_t hello_flag = 0;  // the tail's last byte

    // 26 bytes, plus the optional tail; the texts are cut to 64 and 128
    // bytes on a UTF-8 character boundary.
    std::vector<std::uint8_t> encode() const;
};

struct ColorInfo {
    std::array<std::uint8_t, 4> bytes{1, 1, 1, 0};
    friend bool operator==(const ColorInfo&, const ColorInfo&) = default;
};

struct Welcome {
    // The Welcome's values without a known meaning are named by their offset.
    std::uint32_t u32_at_4 = 0;  // unused by the client
    std::uint16_t udp_port = 0;
    Mode mode{};
    bool gf16 = false;
    std::uint8_t recovery_pct = 0;
    std::uint16_t max_data_per_block = 0;
    std::uint16_t shard_payload = 0;
    bool encrypt = false;
    std::array<std::uint8_t, 16> key{};
    std::uint32_t salt = 0;
    std::uint32_t u32_at_49 = 0;  // kept but unused
    CompositorPref compositor = CompositorPref::Auto;
    GamepadPref gamepad = GamepadPref::Auto;
    std::uint32_t u32_at_55 = 0;  // passed on to the engine's caller
    std::uint8_t byte_at_59 = 8;  // passed on to the engine's caller
    ColorInfo color{};

    // InvalidArg "bad Welcome" below 53 bytes or without the "KSL1" magic.
    static std::expected<Welcome, KestrolanError> decode(std::span<const std::uint8_t> payload);
    // The 64-byte wire form (test hosts send it).
    std::vector<std::uint8_t> encode() const;
};

struct Start {
    static std::array<std::uint8_t, 6> encode(std::uint16_t media_port);
};

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// split a UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace kestrolan::quic
