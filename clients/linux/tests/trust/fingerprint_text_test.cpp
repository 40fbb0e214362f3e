#include "trust/fingerprint_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

namespace kestrolan::desktop::trust {
namespace {

TEST(FingerprintText, HexAndParseAgree) {
    EXPECT_EQ(hex(quic::Fingerprint{}), std::string(64, '0'));
    quic::Fingerprint counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 8 + 1);
    const std::string counting_hex = "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9";
    EXPECT_EQ(hex(counting), counting_hex);

    std::string upper = counting_hex;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    const std::pair<std::string, std::optional<quic::Fingerprint>> cases[] = {
        {counting_hex, counting},
        {upper, counting},
        {std::string(64, 'f'),
         [] {
             quic::Fingerprint f;
             f.fill(0xff);
             return f;
         }()},
        {counting_hex.substr(1), std::nullopt},
        {counting_hex + "0", std::nullopt},
        {"", std::nullopt},
        {"+" + counting_hex.substr(1), std::nullopt},
        {"-" + counting_hex.substr(1), std::nullopt},
        {counting_hex.substr(0, 63) + "g", std::nullopt},
        {counting_hex.substr(0, 62) + " 1", std::nullopt},
        {counting_hex.substr(0, 62) + "\xc3\xa9", std::nullopt},  // é: two bytes, still not a digit
        {"0x" + counting_hex.substr(2), std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_hex32(text), expected) << text;
}

}  // namespace
}  // namespace kestrolan::desktop::trust
