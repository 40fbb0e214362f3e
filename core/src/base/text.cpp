/*
 * Trims Unicode white space and validates UTF-8, walking the bytes by hand. Trimming uses a
 * lenient decoder that turns malformed input into a one-byte non-space, so it stops there instead
 * of failing. Validation has its own strict decoding loop and accepts or rejects the whole text.
 * Neither allocates; the trimmed result is a view into the caller's buffer.
 */
#include "base/text.h"

#include <cstddef>
#include <cstdint>

namespace kestrolan {

namespace {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at text[i] (well-formed UTF-8 assumed for
// the white-space ranges; anything malformed counts as one non-space byte).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    // Four-byte sequences fall through to U+FFFD with length 1, which is enough here because all
    // the white-space code points lie below U+10000. For example, E3 80 80 gives 3 << 12, that is
    // U+3000.
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= text.size()) return -1;
        const auto b = static_cast<unsigned char>(text[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        if (c1 >= 0) {
            length = 2;
            return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
        }
    } else if ((b0 & 0xF0) == 0xE0) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            length = 3;
            return (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
        }
    }
    length = 1;
    return 0xFFFD;
}

// Length in bytes of the code point that ends at text[end - 1].
std::size_t start_of_last(std::string_view text, std::size_t end) {
    // The result is an index into the text, found by stepping back over at most three continuation
    // bytes. It needs end > 0.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_unicode_whitespace(decode_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = start_of_last(text, end);
        std::size_t length = 0;
        const char32_t c = decode_at(text, start, length);
        // The decoded code point must reach exactly to end. With the bytes 20 80, start lands on
        // the space but its length is 1, not 2, so trimming stops; otherwise the stray 80 would be
        // cut off with the space.
        if (start + length != end || !is_unicode_whitespace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t min = 0;
        char32_t c = 0;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2, min = 0x80, c = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, min = 0x800, c = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, c = b0 & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        // min is the smallest value that needs this many bytes, which exposes overlong forms: C0
        // 80 decodes to 0, below 0x80, and is refused.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace kestrolan
