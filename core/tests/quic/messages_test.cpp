// Handshake message layouts: Hello's optional tail, Welcome's optional
// fields, Start.
#include "quic/messages.h"

#include <gtest/gtest.h>

namespace kestrolan::quic {
namespace {

std::vector<std::uint8_t> tail_of(const std::vector<std::uint8_t>& encoded) {
    return {encoded.begin() + 26, encoded.end()};
}

TEST(Hello, FixedPartLayout) {
    Hello hello;
    hello.version = 2;
    hello.mode = Mode{1920, 1080, 60};
    hello.bitrate_kbps = 20000;
    hello.compositor = CompositorPref::Mutter;
    hello.gamepad = GamepadPref::DualSense;
    const std::vector<std::uint8_t> expected = {'K',  'S',  'L', '1', 2,    0,    0, 0,  //
                                                0x80, 0x07, 0,   0,   0x38, 0x04, 0, 0,
                                                60,   0,    0,   0,   // 1920 x 1080 @ 60
                                                3,    2,              // compositor, gamepad
                                                0x20, 0x4E, 0,   0};  // 20000
    EXPECT_EQ(hello.encode(), expected);
}

TEST(Hello, OptionalTail) {
    struct Case {
        const char* name;
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::uint8_t flag;
        std::vector<std::uint8_t> tail;
    };
    const std::string seventy_with_char_at_63 = std::string(63, 'a') + "\xE2\x82\xAC" + std::string(4, 'b');
    std::vector<std::uint8_t> cut_63{63};
    cut_63.insert(cut_63.end(), 63, 'a');
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, 0, {}},
        {"flag only", std::nullopt, std::nullopt, 3, {0, 0, 3}},
        {"first text only", "ab", std::nullopt, 0, {2, 'a', 'b'}},
        {"second text only", std::nullopt, "xyz", 0, {0, 3, 'x', 'y', 'z'}},
        {"both texts and flag", "a", "b", 1, {1, 'a', 1, 'b', 1}},
        {"empty first text", "", std::nullopt, 0, {0}},
        {"first text cut at a character boundary", seventy_with_char_at_63, std::nullopt, 0, cut_63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hello hello;
        hello.text_at_26 = c.first;
        hello.hello_text = c.second;
        hello.hello_flag = c.flag;
        EXPECT_EQ(tail_of(hello.encode()), c.tail);
    }
}

TEST(Hello, SecondTextIsCutTo128Bytes) {
    Hello hello;
    hello.hello_text = std::string(127, 'x') + "\xC3\xA9";  // 129 bytes, 'é' across the limit
    const auto tail = tail_of(hello.encode());
    ASSERT_EQ(tail.size(), 2u + 127u);
    EXPECT_EQ(tail[1], 127);
}

std::vector<std::uint8_t> welcome_bytes(std::size_t size) {
    std::vector<std::uint8_t> out(64);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x10 + i);
    out[0] = 'K';
    out[1] = 'S';
    out[2] = 'L';
    out[3] = '1';
    out[22] = 1;  // GF(2^16)
    out[28] = 0;  // plain datagrams
    out[53] = 4;  // gamescope
    out[54] = 2;  // DualSense
    out.resize(size);
    return out;
}

TEST(Welcome, FixedFieldsAtTheirOffsets) {
    const auto w = Welcome::decode(welcome_bytes(53)).value();
    EXPECT_EQ(w.u32_at_4, 0x17161514u);
    EXPECT_EQ(w.udp_port, 0x1918);
    EXPECT_EQ(w.mode, (Mode{0x1D1C1B1A, 0x21201F1E, 0x25242322}));
    EXPECT_TRUE(w.gf16);
    EXPECT_EQ(w.recovery_pct, 0x27);
    EXPECT_EQ(w.max_data_per_block, 0x2928);
    EXPECT_EQ(w.shard_payload, 0x2B2A);
    EXPECT_FALSE(w.encrypt);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(w.key[i], 0x10 + 29 + i);
    EXPECT_EQ(w.salt, 0x403F3E3Du);
    EXPECT_EQ(w.u32_at_49, 0x44434241u);
}

TEST(Welcome, OptionalFieldsOnlyWhenWhole) {
    struct Case {
        std::size_t size;
        CompositorPref compositor;
        GamepadPref gamepad;
        std::uint32_t u32_at_55;
        std::uint8_t byte_at_59;
        ColorInfo color;
    };
    const Case cases[] = {
        {53, CompositorPref::Auto, GamepadPref::Auto, 0, 8, {{1, 1, 1, 0}}},
        {54, CompositorPref::Gamescope, GamepadPref::Auto, 0, 8, {{1, 1, 1, 0}}},
        {58, CompositorPref::Gamescope, GamepadPref::DualSense, 0, 8, {{1, 1, 1, 0}}},
        {59, CompositorPref::Gamescope, GamepadPref::DualSense, 0x4A494847, 8, {{1, 1, 1, 0}}},
        {62, CompositorPref::Gamescope, GamepadPref::DualSense, 0x4A494847, 0x4B, {{0x4C, 0x4D, 1, 0}}},
        {64, CompositorPref::Gamescope, GamepadPref::DualSense, 0x4A494847, 0x4B, {{0x4C, 0x4D, 0x4E, 0x4F}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto bytes = welcome_bytes(c.size);
        const auto w = Welcome::decode(bytes).value();
        EXPECT_EQ(w.compositor, c.compositor);
        EXPECT_EQ(w.gamepad, c.gamepad);
        EXPECT_EQ(w.u32_at_55, c.u32_at_55);
        EXPECT_EQ(w.byte_at_59, c.byte_at_59);
        EXPECT_EQ(w.color, c.color);
    }
    // Bytes past 64 are ignored.
    auto longer = welcome_bytes(64);
    longer.resize(80, 0xFF);
    EXPECT_EQ(Welcome::decode(longer)->color, (ColorInfo{{0x4C, 0x4D, 0x4E, 0x4F}}));
}

TEST(Welcome, ByteValuesThatSelectDefaults) {
    struct Case {
        std::size_t at;
        std::uint8_t value;
        bool gf16;
        bool encrypt;
        CompositorPref compositor;
        GamepadPref gamepad;
    };
    const Case cases[] = {
        {22, 2, false, false, CompositorPref::Gamescope, GamepadPref::DualSense},  // only exactly 1 selects GF(2^16)
        {28, 7, true, true, CompositorPref::Gamescope, GamepadPref::DualSense},
        {53, 7, true, false, CompositorPref::Auto, GamepadPref::DualSense},
        {53, 5, true, false, CompositorPref::Auto, GamepadPref::DualSense},
        {54, 200, true, false, CompositorPref::Gamescope, GamepadPref::Auto},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        auto bytes = welcome_bytes(64);
        bytes[c.at] = c.value;
        const auto w = Welcome::decode(bytes).value();
        EXPECT_EQ(w.gf16, c.gf16);
        EXPECT_EQ(w.encrypt, c.encrypt);
        EXPECT_EQ(w.compositor, c.compositor);
        EXPECT_EQ(w.gamepad, c.gamepad);
    }
}

TEST(Welcome, RefusesShortOrUntaggedPayloads) {
    auto wrong_magic = welcome_bytes(64);
    wrong_magic[3] = 'c';
    for (const auto& bytes : {welcome_bytes(52), welcome_bytes(0), wrong_magic}) {
        EXPECT_EQ(Welcome::decode(bytes), std::unexpected(KestrolanError::invalid_arg("bad Welcome")));
    }
}

TEST(Welcome, EncodeDecodesToTheSameRecord) {
    const auto w = Welcome::decode(welcome_bytes(64)).value();
    EXPECT_EQ(w.encode(), welcome_bytes(64));
}

TEST(Start, PortLittleEndian) {
    EXPECT_EQ(Start::encode(0xC350), (std::array<std::uint8_t, 6>{'K', 'S', 'L', '1', 0x50, 0xC3}));
}

}  // namespace
}  // namespace kestrolan::quic
