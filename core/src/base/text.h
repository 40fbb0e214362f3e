// Small UTF-8 helpers for names and values that come from files, the
// environment and the network.
#pragma once

#include <string_view>

namespace kestrolan {

// Trims every Unicode white-space code point (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace kestrolan
