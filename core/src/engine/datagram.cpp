/*
 * Converts between raw datagrams and the engine's records. The first byte selects the form in both
 * directions; controller output and rich input carry a second byte for the sub-kind. Decoding
 * checks the length of the chosen form before touching its fields and copies variable data out, so
 * the result does not depend on the caller's buffer. Encoding writes fields in wire order, which
 * makes the order of the put_le calls part of the protocol.
 */
#include "engine/datagram.h"

#include "base/overloaded.h"
#include "engine/wire_bytes.h"

namespace kestrolan::engine {
namespace {

std::optional<HostDatagram> decode_hid_output(std::span<const std::uint8_t> d) {
    // The caller has only established that the tag byte exists, so the sub-kind needs its own
    // check.
    if (d.size() < 2) return std::nullopt;
    switch (d[1]) {
        case 1:
            if (d.size() < 6) return std::nullopt;
            return HidOutput{LedOutput{.pad = d[2], .r = d[3], .g = d[4], .b = d[5]}};
        case 2:
            if (d.size() < 4) return std::nullopt;
            return HidOutput{PlayerLedsOutput{.pad = d[2], .mask = d[3]}};
        case 3:
            if (d.size() < 4) return std::nullopt;
            // Everything after the 4 leading bytes is effect data: a 10-byte datagram yields 6
            // bytes, a 4-byte one an empty vector.
            return HidOutput{TriggerEffectOutput{.pad = d[2], .side = d[3], .data = {d.begin() + 4, d.end()}}};
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<HostDatagram> decode_host_datagram(std::span<const std::uint8_t> d) {
    if (d.empty()) return std::nullopt;
    switch (d[0]) {
        case kTagAudio:
            // Tag 1, sequence 4 and timestamp 8 bytes make 13. A datagram of exactly 13 bytes is
            // accepted with empty data.
            if (d.size() < 13) return std::nullopt;
            return AudioPacket{.data = {d.begin() + 13, d.end()},
                               .timestamp = read_le<std::uint64_t>(d, 5),
                               .seq = read_le<std::uint32_t>(d, 1)};
        case kTagRumble:
            // Longer datagrams pass too, and bytes after the third field are ignored.
            if (d.size() < 7) return std::nullopt;
            return Rumble{.pad = read_le<std::uint16_t>(d, 1),
                          .low = read_le<std::uint16_t>(d, 3),
                          .high = read_le<std::uint16_t>(d, 5)};
        case kTagHidOutput: return decode_hid_output(d);
        case kTagHdr: {
            if (d.size() < 29) return std::nullopt;
            HdrMeta meta{.u16_at_1 = read_le<std::uint16_t>(d, 1), .u16_at_3 = read_le<std::uint16_t>(d, 3)};
            // With i from 0 to 4 the reads start at 5, 9, 13, 17 and 21. The last ends at byte 24,
            // right before the field at 25.
            for (std::size_t i = 0; i < meta.u32s_at_5.size(); ++i)
                meta.u32s_at_5[i] = read_le<std::uint32_t>(d, 5 + 4 * i);
            meta.u16_at_25 = read_le<std::uint16_t>(d, 25);
            meta.u16_at_27 = read_le<std::uint16_t>(d, 27);
            return meta;
        }
        default: return std::nullopt;
    }
}

std::vector<std::uint8_t> encode_input(const InputEvent& event) {
    std::vector<std::uint8_t> out;
    out.reserve(kInputDatagramSize);
    out.push_back(kTagInput);
    // Tag and kind take 2 bytes and the four 4-byte fields 16, giving kInputDatagramSize. All four
    // are written whatever the kind, so the length is fixed.
    out.push_back(static_cast<std::uint8_t>(event.kind));
    put_le(out, event.code);
    put_le(out, event.x);
    put_le(out, event.y);
    put_le(out, event.extra);
    return out;
}

std::vector<std::uint8_t> encode_mic(std::uint32_t seq, std::uint64_t capture_ns,
                                     std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> out;
    out.reserve(kMicHeaderSize + packet.size());
    out.push_back(kTagMic);
    // Sequence at offset 1 and time at offset 5, the same layout the audio decoder reads.
    put_le(out, seq);
    put_le(out, capture_ns);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

std::vector<std::uint8_t> encode_rich_input(const RichInput& input) {
    std::vector<std::uint8_t> out;
    // Both forms share this tag; the byte each visitor pushes first tells them apart.
    out.push_back(kTagRich);
    std::visit(Overloaded{
                   [&](const TouchInput& touch) {
                       out.reserve(9);
                       out.push_back(1);
                       out.push_back(touch.pad);
                       out.push_back(touch.finger);
                       out.push_back(touch.down);
                       put_le(out, touch.x);
                       put_le(out, touch.y);
                   },
                   [&](const MotionInput& motion) {
                       // Tag, sub-kind and pad are 3 bytes, and six 16-bit values add 12.
                       out.reserve(15);
                       out.push_back(2);
                       out.push_back(motion.pad);
                       for (auto v : motion.gyro) put_le(out, v);
                       for (auto v : motion.accel) put_le(out, v);
                   },
               },
               input);
    return out;
}

}  // namespace kestrolan::engine
