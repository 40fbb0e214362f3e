/*
 * Turns client bytes into engine structs and builds the bytes a host sends, field by field at
 * fixed little-endian offsets. The readers check the size and the leading magic or tag before they
 * take a field, and return nullopt for a message they don't recognise. Hello and Start open with
 * the handshake magic, later control messages with KSLc and a type byte, datagrams with one tag
 * byte. The functions share no state, so calls need no particular order.
 */
#include "testing/host_wire.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "base/overloaded.h"

namespace kestrolan::testing {
namespace {

// Builds the value unsigned and converts at the end, so signed fields keep their sign: FF FF read
// as int16 gives -1. There is no bounds check here; callers test the size first.
template <class T>
T get(std::span<const std::uint8_t> b, std::size_t at) {
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(b[at + i]) << (8 * i);
    return static_cast<T>(v);
}

// Writes sizeof(T) bytes, so the argument's C++ type sets the width on the wire; changing a
// field's type moves the fields after it.
template <class T>
void put(Bytes& out, T value) {
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The size test runs first and keeps the five index reads in range, provided callers pass a size
// of at least 5.
bool is_control(std::span<const std::uint8_t> p, std::uint8_t type, std::size_t size) {
    return p.size() == size && p[0] == 'K' && p[1] == 'S' && p[2] == 'L' && p[3] == 'c' && p[4] == type;
}

Bytes control(std::uint8_t type) { return {'K', 'S', 'L', 'c', type}; }

}  // namespace

std::optional<HelloFields> read_hello(std::span<const std::uint8_t> p) {
    if (p.size() < 26 || !std::equal(quic::kHandshakeMagic.begin(), quic::kHandshakeMagic.end(), p.begin()))
        return std::nullopt;
    HelloFields h;
    h.wire_size = p.size();
    h.version = get<std::uint32_t>(p, 4);
    h.mode = {get<std::uint32_t>(p, 8), get<std::uint32_t>(p, 12), get<std::uint32_t>(p, 16)};
    h.compositor = compositor_pref_from_byte(p[20]);
    h.gamepad = gamepad_pref_from_byte(p[21]);
    h.bitrate_kbps = get<std::uint32_t>(p, 22);
    std::size_t at = 26;
    // A text is a length byte and that many bytes: with 3 at offset 26, the characters are 27 to
    // 29 and the next field starts at 30. Length 0 gives an empty string, not nullopt.
    auto text = [&]() -> std::optional<std::string> {
        if (at >= p.size()) return std::nullopt;
        const std::size_t n = p[at++];
        if (at + n > p.size()) return std::nullopt;
        std::string t(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return t;
    };
    if (at < p.size()) h.text_at_26 = text();
    if (at < p.size()) h.hello_text = text();
    // An absent flag and a sent 0 both read as 0; wire_size lets a test tell them apart.
    if (at < p.size()) h.hello_flag = p[at];
    return h;
}

std::optional<std::uint16_t> read_start(std::span<const std::uint8_t> p) {
    // The exact size matters as well as the magic, because a Hello opens with the same magic.
    if (p.size() != 6 || !std::equal(quic::kHandshakeMagic.begin(), quic::kHandshakeMagic.end(), p.begin()))
        return std::nullopt;
    return get<std::uint16_t>(p, 4);
}

std::optional<ClientDatagram> read_client_datagram(std::span<const std::uint8_t> d) {
    if (d.empty()) return std::nullopt;
    if (d[0] == 0xC8 && d.size() == 18) {
        return engine::InputEvent{.kind = static_cast<engine::InputKind>(d[1]),
                                  .code = get<std::uint32_t>(d, 2),
                                  .x = get<std::int32_t>(d, 6),
                                  .y = get<std::int32_t>(d, 10),
                                  .extra = get<std::uint32_t>(d, 14)};
    }
    // Tag, sequence and capture time take 13 bytes, so a packet with empty data is still accepted.
    if (d[0] == 0xCB && d.size() >= 13) {
        return engine::MicPacket{.seq = get<std::uint32_t>(d, 1),
                                 .capture_ns = get<std::uint64_t>(d, 5),
                                 .data = Bytes(d.begin() + 13, d.end())};
    }
    if (d[0] == 0xCC && d.size() == 9 && d[1] == 1) {
        return engine::RichInput{engine::TouchInput{
            .pad = d[2], .finger = d[3], .down = d[4], .x = get<std::uint16_t>(d, 5), .y = get<std::uint16_t>(d, 7)}};
    }
    if (d[0] == 0xCC && d.size() == 15 && d[1] == 2) {
        engine::MotionInput m{.pad = d[2], .gyro = {}, .accel = {}};
        // Three 16-bit gyro values sit at 3, 5 and 7, then three accelerometer values at 9, 11 and
        // 13, filling the 15 bytes.
        for (std::size_t i = 0; i < 3; ++i) {
            m.gyro[i] = get<std::int16_t>(d, 3 + 2 * i);
            m.accel[i] = get<std::int16_t>(d, 9 + 2 * i);
        }
        return engine::RichInput{m};
    }
    return std::nullopt;
}

// Sizes are exact, five header bytes plus the fields: 17 is 5 + 3 × 4, and 13 holds two 32-bit
// values or one 64-bit value.
std::optional<ClientControl> read_client_control(std::span<const std::uint8_t> p) {
    if (is_control(p, 0x01, 17))
        return engine::SwitchModeRequest{
            .mode = {get<std::uint32_t>(p, 5), get<std::uint32_t>(p, 9), get<std::uint32_t>(p, 13)}};
    if (is_control(p, 0x03, 5)) return engine::KeyframeRequest{};
    if (is_control(p, 0x04, 9)) return engine::LossReport{.ppm = get<std::uint32_t>(p, 5)};
    if (is_control(p, 0x20, 13))
        return engine::ProbeRequest{.rate_kbps = get<std::uint32_t>(p, 5), .duration_ms = get<std::uint32_t>(p, 9)};
    if (is_control(p, 0x30, 13)) return ClockRequest{.t0 = get<std::uint64_t>(p, 5)};
    return std::nullopt;
}

Bytes audio_datagram(std::uint32_t seq, std::uint64_t timestamp, std::span<const std::uint8_t> opus) {
    Bytes out{0xC9};
    put(out, seq);
    put(out, timestamp);
    out.insert(out.end(), opus.begin(), opus.end());
    return out;
}

Bytes rumble_datagram(const engine::Rumble& r) {
    Bytes out{0xCA};
    put(out, r.pad);
    put(out, r.low);
    put(out, r.high);
    return out;
}

Bytes hid_datagram(const engine::HidOutput& output) {
    return std::visit(Overloaded{
                          [](const engine::LedOutput& led) { return Bytes{0xCD, 1, led.pad, led.r, led.g, led.b}; },
                          [](const engine::PlayerLedsOutput& leds) { return Bytes{0xCD, 2, leds.pad, leds.mask}; },
                          [](const engine::TriggerEffectOutput& effect) {
                              // The effect data has no length field, so it must come last: the end
                              // of the datagram is its end.
                              Bytes out{0xCD, 3, effect.pad, effect.side};
                              out.insert(out.end(), effect.data.begin(), effect.data.end());
                              return out;
                          },
                      },
                      output);
}

Bytes hdr_datagram(const engine::HdrMeta& m) {
    Bytes out{0xCE};
    put(out, m.u16_at_1);
    put(out, m.u16_at_3);
    for (auto v : m.u32s_at_5) put(out, v);
    put(out, m.u16_at_25);
    put(out, m.u16_at_27);
    return out;
}

Bytes mode_switch_reply(bool accepted, const Mode& mode) {
    Bytes out = control(0x02);
    // One byte on the wire; put would take this int expression and write four.
    out.push_back(accepted ? 1 : 0);
    put(out, mode.width);
    put(out, mode.height);
    put(out, mode.refresh_hz);
    return out;
}

Bytes probe_reply(std::uint64_t host_goodput_bytes, std::uint32_t aux, std::uint32_t duration_ms,
                  std::optional<std::pair<std::uint32_t, std::uint32_t>> sent_and_dropped) {
    Bytes out = control(0x21);
    put(out, host_goodput_bytes);
    put(out, aux);
    put(out, duration_ms);
    if (sent_and_dropped) {
        put(out, sent_and_dropped->first);
        put(out, sent_and_dropped->second);
    }
    return out;
}

Bytes clock_reply(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2) {
    Bytes out = control(0x31);
    put(out, t0);
    put(out, t1);
    put(out, t2);
    return out;
}

Bytes welcome_bytes(const quic::Welcome& welcome, std::size_t size) {
    Bytes out = welcome.encode();
    // The clamp keeps resize from growing the message: a size past the encoded length returns it
    // whole, without zero padding.
    out.resize(std::clamp<std::size_t>(size, 0, out.size()));
    return out;
}

std::uint64_t fnv1a64(std::span<const std::uint8_t> data) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto b : data) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace kestrolan::testing
