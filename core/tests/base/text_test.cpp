#include "base/text.h"

#include <gtest/gtest.h>

namespace kestrolan {
namespace {

TEST(Utf8, ValidityEdges) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"\u00e9\u20ac\U0001F600", true},
        {"\xc3", false},              // truncated
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid);
}

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly) {
    EXPECT_EQ(trim_unicode_whitespace("\u2000 a b \u205f\u0085"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("\u00a0"), "");
    // A lone continuation byte at the end is not white space.
    EXPECT_EQ(trim_unicode_whitespace("x\xa0"), "x\xa0");
}

}  // namespace
}  // namespace kestrolan
