/*
 * Converts fingerprints between raw bytes and hex text, one byte to two digits, high half first.
 */
#include "trust/fingerprint_text.h"

#include <cstdint>

namespace kestrolan::desktop::trust {

std::string hex(const quic::Fingerprint& fingerprint) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(fingerprint.size() * 2);
    // Byte 0xaf splits into 10 and 15 and is written "af".
    for (auto byte : fingerprint) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
    }
    return out;
}

std::optional<quic::Fingerprint> parse_hex32(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The length check above keeps both indexes inside the text. "a7" gives 10 and 7, so (10 << 4)
    // | 7 is 167; one bad digit rejects the whole text.
    quic::Fingerprint out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return out;
}

}  // namespace kestrolan::desktop::trust
