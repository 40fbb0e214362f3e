/*
 * Checks the datagram formats in both directions. Host datagrams run through a table that pairs
 * raw bytes with the decoded value, or with nullopt where the decoder must drop them; many rows
 * sit exactly at a minimum length or one byte below it. Uplink messages are encoded and compared
 * with literal bytes, which pins field order, width and little-endian layout.
 */
#include "engine/datagram.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrolan::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct HostCase {
    std::string name;
    Bytes bytes;
    std::optional<HostDatagram> expected;  // nullopt: dropped
};

// Each added byte holds its own position, so a field's expected value reveals its offset: a 16-bit
// field at 25 reads 0x1A19. A total no larger than the head leaves it unchanged.
Bytes with_tail(Bytes head, std::size_t total) {
    for (std::uint8_t i = static_cast<std::uint8_t>(head.size()); head.size() < total; ++i) head.push_back(i);
    return head;
}

std::vector<HostCase> host_cases() {
    // One tag byte, a 32-bit sequence at 1 and a 64-bit timestamp at 5 make 13 bytes. That is the
    // shortest valid audio datagram, and its packet is empty.
    const Bytes audio13{0xC9, 0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    Bytes audio_with_payload = audio13;
    audio_with_payload.insert(audio_with_payload.end(), {0xAA, 0xBB});
    // These values follow from with_tail's filling. Five 32-bit words from offset 5 end at 25, and
    // two 16-bit fields bring the total to 29, the shortest length accepted.
    HdrMeta hdr{.u16_at_1 = 0x0201, .u16_at_3 = 0x0403};
    hdr.u32s_at_5 = {0x08070605, 0x0C0B0A09, 0x100F0E0D, 0x14131211, 0x18171615};
    hdr.u16_at_25 = 0x1A19;
    hdr.u16_at_27 = 0x1C1B;
    // Extra bytes are ignored for rumble, LED, player LED and HDR datagrams, but after a trigger's
    // four bytes they are the effect data. The client-tag rows have plausible uplink lengths, such
    // as 18 for input and 15 for motion, so the tag must be what drops them.
    return {
        {"empty", {}, std::nullopt},
        {"audio_empty_packet", audio13, AudioPacket{.data = {}, .timestamp = 0x1716151413121110, .seq = 0x04030201}},
        {"audio_with_packet", audio_with_payload,
         AudioPacket{.data = {0xAA, 0xBB}, .timestamp = 0x1716151413121110, .seq = 0x04030201}},
        {"audio_12_bytes", Bytes(audio13.begin(), audio13.end() - 1), std::nullopt},
        {"rumble", {0xCA, 0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF}, Rumble{.pad = 1, .low = 0x1234, .high = 0xFFFF}},
        {"rumble_extra_ignored",
         {0xCA, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x99, 0x98},
         Rumble{.pad = 2, .low = 1, .high = 2}},
        {"rumble_6_bytes", {0xCA, 0x01, 0x00, 0x34, 0x12, 0xFF}, std::nullopt},
        {"led", {0xCD, 1, 3, 10, 20, 30, 0xEE}, HidOutput{LedOutput{.pad = 3, .r = 10, .g = 20, .b = 30}}},
        {"led_5_bytes", {0xCD, 1, 3, 10, 20}, std::nullopt},
        {"player_leds", {0xCD, 2, 1, 0x0F, 0xEE}, HidOutput{PlayerLedsOutput{.pad = 1, .mask = 0x0F}}},
        {"player_leds_3_bytes", {0xCD, 2, 1}, std::nullopt},
        {"trigger_without_effect", {0xCD, 3, 0, 1}, HidOutput{TriggerEffectOutput{.pad = 0, .side = 1, .data = {}}}},
        {"trigger_with_effect",
         {0xCD, 3, 1, 0, 5, 6, 7},
         HidOutput{TriggerEffectOutput{.pad = 1, .side = 0, .data = {5, 6, 7}}}},
        {"hid_unknown_subkind", {0xCD, 4, 0, 0, 0, 0}, std::nullopt},
        {"hid_one_byte", {0xCD}, std::nullopt},
        {"hdr", with_tail({0xCE}, 29), hdr},
        {"hdr_extra_ignored", with_tail({0xCE}, 40), hdr},
        {"hdr_28_bytes", with_tail({0xCE}, 28), std::nullopt},
        {"client_tag_input", with_tail({0xC8}, 18), std::nullopt},
        {"client_tag_mic", with_tail({0xCB}, 20), std::nullopt},
        {"client_tag_rich", with_tail({0xCC}, 15), std::nullopt},
        {"unknown_tag", with_tail({0x00}, 40), std::nullopt},
    };
}

class HostDatagramTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostDatagramTest, DecodesOrDrops) {
    const auto& c = GetParam();
    EXPECT_EQ(decode_host_datagram(c.bytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, HostDatagramTest, ::testing::ValuesIn(host_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(UplinkDatagramTest, InputLayoutIsTagKindThenFourLittleEndianSlots) {
    // The negative x checks two's complement, -2 becoming FE FF FF FF. The packed extra is
    // 0x07800438, so its low half, 1080, goes out first as 38 04, then 1920 as 80 07.
    const InputEvent event{
        .kind = InputKind::PointerAbs, .code = 0x11223344, .x = -2, .y = 0x01020304, .extra = (1920u << 16) | 1080u};
    const Bytes expected{0xC8, 3,    0x44, 0x33, 0x22, 0x11, 0xFE, 0xFF, 0xFF,
                         0xFF, 0x04, 0x03, 0x02, 0x01, 0x38, 0x04, 0x80, 0x07};
    EXPECT_EQ(encode_input(event), expected);
}

TEST(UplinkDatagramTest, MicCarriesSequenceCaptureTimeAndPacket) {
    const Bytes packet{0xF0, 0xF1, 0xF2};
    const Bytes expected{0xCB, 0x05, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xF0, 0xF1, 0xF2};
    EXPECT_EQ(encode_mic(5, 0x0102030405060708, packet), expected);
    // With no packet only the header remains: tag, 32-bit sequence and 64-bit capture time, 1 + 4
    // + 8 = 13 bytes.
    EXPECT_EQ(encode_mic(0, 0, {}).size(), kMicHeaderSize);
}

TEST(UplinkDatagramTest, RichInputSubKinds) {
    EXPECT_EQ(encode_rich_input(TouchInput{.pad = 1, .finger = 2, .down = 1, .x = 0xFFFF, .y = 0x0102}),
              (Bytes{0xCC, 1, 1, 2, 1, 0xFF, 0xFF, 0x02, 0x01}));
    // Six signed 16-bit values follow the three leading bytes, gyro before accel, 15 bytes in all.
    // The pair 256 and -256 differs only in the high byte, 00 01 against 00 FF, so swapped bytes
    // or a lost sign would show.
    EXPECT_EQ(encode_rich_input(MotionInput{.pad = 0, .gyro = {1, -1, 256}, .accel = {-256, 0, 0x7FFF}}),
              (Bytes{0xCC, 2, 0, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x7F}));
}

}  // namespace
}  // namespace kestrolan::engine
