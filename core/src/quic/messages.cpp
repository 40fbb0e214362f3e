/*
 * Converts the handshake messages to and from their fixed-offset little-endian layouts. The
 * encoders append fields in wire order through the put helpers, so the order of those calls is the
 * format. Welcome::decode reads by offset instead and must be kept in step with Welcome::encode.
 */
#include "quic/messages.h"

#include <algorithm>
#include <cstring>

namespace kestrolan::quic {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Writes one length byte and then the text; a missing text becomes the single byte 0. `max_bytes`
// must not exceed 255, or the length byte would no longer match.
void put_text(std::vector<std::uint8_t>& out, const std::optional<std::string>& text, std::size_t max_bytes) {
    const std::string_view cut = text ? cut_at_char_boundary(*text, max_bytes) : std::string_view{};
    out.push_back(static_cast<std::uint8_t>(cut.size()));
    out.insert(out.end(), cut.begin(), cut.end());
}

// Does no bounds check, like get_u32: the caller must have made sure that the whole integer lies
// inside `b`.
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The required part ends with the u32 at offset 49, hence 53; the full form ends with the four
// colour bytes from offset 60, hence 64.
constexpr std::size_t kWelcomeMin = 53;
constexpr std::size_t kWelcomeFull = 64;

}  // namespace

// With "aé" (61 C3 A9) and a limit of 2, `end` starts on A9, a continuation byte, and steps back
// to C3, so the result is "a". The result is a view into `text`, not a copy.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Back off over continuation bytes: the byte at `end` starts the first
    // character that does not fit whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::vector<std::uint8_t> Hello::encode() const {
    std::vector<std::uint8_t> out(kHandshakeMagic.begin(), kHandshakeMagic.end());
    out.reserve(26 + 2 + 64 + 128 + 1);
    put_u32(out, version);
    put_u32(out, mode.width);
    put_u32(out, mode.height);
    put_u32(out, mode.refresh_hz);
    out.push_back(static_cast<std::uint8_t>(compositor));
    out.push_back(static_cast<std::uint8_t>(gamepad));
    put_u32(out, bitrate_kbps);
    // Tail fields are found by position, so a later one forces the earlier ones out, empty if need
    // be. With just hello_flag set, two zero length bytes precede it and the message is 29 bytes
    // long.
    if (text_at_26 || hello_text || hello_flag != 0) put_text(out, text_at_26, 64);
    if (hello_text || hello_flag != 0) put_text(out, hello_text, 128);
    if (hello_flag != 0) out.push_back(hello_flag);
    return out;
}

std::expected<Welcome, KestrolanError> Welcome::decode(std::span<const std::uint8_t> p) {
    // The length is tested first, which keeps the magic comparison and the fixed reads below
    // inside the payload.
    if (p.size() < kWelcomeMin || !std::equal(kHandshakeMagic.begin(), kHandshakeMagic.end(), p.begin())) {
        return std::unexpected(KestrolanError::invalid_arg("bad Welcome"));
    }
    Welcome w;
    w.u32_at_4 = get_u32(p, 4);
    w.udp_port = get_u16(p, 8);
    w.mode = Mode{get_u32(p, 10), get_u32(p, 14), get_u32(p, 18)};
    // Only the value 1 turns this on, whereas `encrypt` below takes any non-zero byte as true.
    w.gf16 = p[22] == 1;
    w.recovery_pct = p[23];
    w.max_data_per_block = get_u16(p, 24);
    w.shard_payload = get_u16(p, 26);
    w.encrypt = p[28] != 0;
    std::copy_n(p.begin() + 29, w.key.size(), w.key.begin());
    w.salt = get_u32(p, 45);
    w.u32_at_49 = get_u32(p, 49);
    // Optional fields: each only when the payload holds it whole.
    if (p.size() >= 54) w.compositor = compositor_pref_from_byte(p[53]);
    if (p.size() >= 55) w.gamepad = gamepad_pref_from_byte(p[54]);
    if (p.size() >= 59) w.u32_at_55 = get_u32(p, 55);
    if (p.size() >= 60) w.byte_at_59 = p[59];
    // Colour bytes are taken one by one: a 62-byte payload sets the first two and leaves the
    // others at their defaults, 1 and 0. Bytes past the 64th are ignored.
    for (std::size_t i = 0; i < w.color.bytes.size(); ++i) {
        if (p.size() >= 61 + i) w.color.bytes[i] = p[60 + i];
    }
    return w;
}

std::vector<std::uint8_t> Welcome::encode() const {
    std::vector<std::uint8_t> out(kHandshakeMagic.begin(), kHandshakeMagic.end());
    out.reserve(kWelcomeFull);
    put_u32(out, u32_at_4);
    put_u16(out, udp_port);
    put_u32(out, mode.width);
    put_u32(out, mode.height);
    put_u32(out, mode.refresh_hz);
    out.push_back(gf16 ? 1 : 0);
    out.push_back(recovery_pct);
    put_u16(out, max_data_per_block);
    put_u16(out, shard_payload);
    out.push_back(encrypt ? 1 : 0);
    out.insert(out.end(), key.begin(), key.end());
    put_u32(out, salt);
    put_u32(out, u32_at_49);
    out.push_back(static_cast<std::uint8_t>(compositor));
    out.push_back(static_cast<std::uint8_t>(gamepad));
    put_u32(out, u32_at_55);
    out.push_back(byte_at_59);
    out.insert(out.end(), color.bytes.begin(), color.bytes.end());
    return out;
}

// The magic followed by the port, low byte first: 5000 (0x1388) is sent as 88 13.
std::array<std::uint8_t, 6> Start::encode(std::uint16_t media_port) {
    return {kHandshakeMagic[0],
            kHandshakeMagic[1],
            kHandshakeMagic[2],
            kHandshakeMagic[3],
            static_cast<std::uint8_t>(media_port),
            static_cast<std::uint8_t>(media_port >> 8)};
}

}  // namespace kestrolan::quic
