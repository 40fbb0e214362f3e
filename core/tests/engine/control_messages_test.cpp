/*
 * Checks the bytes of the control messages in both directions. Requests are encoded and compared
 * with bytes assembled by small helpers here, so the encoder is not checked against itself. Host
 * messages go the other way, through a table of payloads whose expected value is nullopt where the
 * decoder must refuse. Clock messages are tested apart, since they have their own encode and
 * decode functions.
 */
#include "engine/control_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrolan::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the five header bytes, magic and type, before the body. The sizes in the case names below
// include them.
Bytes message(std::uint8_t type, Bytes body = {}) {
    Bytes out{'K', 'S', 'L', 'c', type};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Shifts rather than copying memory, so the expected bytes do not depend on the machine's byte
// order.
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(CtrlRequestEncodingTest, EachRequestHasItsLayout) {
    EXPECT_EQ(encode_ctrl_request(SwitchModeRequest{.mode = {1920, 1080, 60}}),
              message(0x01, cat({le32(1920), le32(1080), le32(60)})));
    EXPECT_EQ(encode_ctrl_request(ProbeRequest{.rate_kbps = 3'000'000, .duration_ms = 2000}),
              message(0x20, cat({le32(3'000'000), le32(2000)})));
    EXPECT_EQ(encode_ctrl_request(KeyframeRequest{}), message(0x03));
    // 50'000 is 0xC350, so the low byte 0x50 comes first; written out by hand, this also checks
    // le32's order.
    EXPECT_EQ(encode_ctrl_request(LossReport{.ppm = 50'000}), message(0x04, {0x50, 0xC3, 0x00, 0x00}));
}

struct HostControlCase {
    std::string name;
    Bytes payload;
    std::optional<HostControlMessage> expected;
};

// A mode reply must have exactly 5 + 1 + 12 = 18 bytes; 17 and 19 are refused. A probe reply needs
// 21, and its two last counters are read only when both fit, at 29. With 28 bytes the first would
// fit alone, yet both must keep their defaults.
std::vector<HostControlCase> host_control_cases() {
    // The bytes 1 to 8 differ so that a wrong byte order shows: read little-endian they give
    // 0x0807060504030201.
    const Bytes probe_head = cat({Bytes{1, 2, 3, 4, 5, 6, 7, 8}, le32(77), le32(2000)});
    return {
        {"mode_accepted", message(0x02, cat({{1}, le32(1280), le32(720), le32(30)})),
         ModeSwitchReply{.accepted = true, .mode = {1280, 720, 30}}},
        {"mode_rejected", message(0x02, cat({{0}, le32(1920), le32(1080), le32(60)})),
         ModeSwitchReply{.accepted = false, .mode = {1920, 1080, 60}}},
        {"mode_any_nonzero_accepts", message(0x02, cat({{0x80}, le32(1), le32(2), le32(3)})),
         ModeSwitchReply{.accepted = true, .mode = {1, 2, 3}}},
        {"mode_19_bytes", message(0x02, cat({{1}, le32(1280), le32(720), le32(30), {0}})), std::nullopt},
        {"mode_17_bytes", message(0x02, cat({{1}, le32(1280), le32(720), {30, 0, 0}})), std::nullopt},
        {"probe_21_bytes", message(0x21, probe_head),
         ProbeReply{.host_goodput_bytes = 0x0807060504030201, .aux = 77, .duration_ms = 2000}},
        {"probe_28_bytes", message(0x21, cat({probe_head, Bytes(7, 0xFF)})),
         ProbeReply{.host_goodput_bytes = 0x0807060504030201, .aux = 77, .duration_ms = 2000}},
        {"probe_29_bytes", message(0x21, cat({probe_head, le32(200'000), le32(10'000)})),
         ProbeReply{.host_goodput_bytes = 0x0807060504030201,
                    .aux = 77,
                    .duration_ms = 2000,
                    .wire_packets_sent = 200'000,
                    .send_dropped = 10'000}},
        {"probe_18_bytes", message(0x21, Bytes(13, 0)), std::nullopt},
        {"wrong_magic", cat({Bytes{'K', 'S', 'L', '1', 0x02, 1}, le32(1), le32(2), le32(3)}), std::nullopt},
        {"other_type_18_bytes", message(0x03, Bytes(13, 0)), std::nullopt},
        {"empty", {}, std::nullopt},
    };
}

class HostControlTest : public ::testing::TestWithParam<HostControlCase> {};

TEST_P(HostControlTest, DecodesOrRefuses) { EXPECT_EQ(decode_host_control(GetParam().payload), GetParam().expected); }

// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HostControlTest, ::testing::ValuesIn(host_control_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ClockSyncMessageTest, RequestAndExactReply) {
    EXPECT_EQ(encode_clock_sync_request(0x0102030405060708),
              message(0x30, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
    Bytes reply = message(0x31, Bytes(24, 0));
    // Offsets 5, 13 and 21 are the lowest bytes of three consecutive 64-bit fields, so each field
    // reads as the small number set here.
    reply[5] = 1;
    reply[13] = 2;
    reply[21] = 3;
    EXPECT_EQ(decode_clock_sync_reply(reply), (ClockSyncReply{.t0 = 1, .t1 = 2, .t2 = 3}));
    reply.push_back(0);
    EXPECT_EQ(decode_clock_sync_reply(reply), std::nullopt) << "30 bytes is not a reply";
    // The length is right but the type is the request's, so the type alone must cause the refusal.
    EXPECT_EQ(decode_clock_sync_reply(message(0x30, Bytes(24, 0))), std::nullopt);
}

}  // namespace
}  // namespace kestrolan::engine
