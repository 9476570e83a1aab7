#pragma once
// UTF-8 checks and repairs for text that comes from outside: environment
// variables, file names and small text files. Nothing here allocates more than
// the input's own size.

#include <string>
#include <string_view>

namespace zelto {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the Unicode recommended practice),
// so a truncated three-byte sequence gives one U+FFFD, not three.
std::string utf8_lossy(std::string_view bytes);

// The text without Unicode white space (the White_Space property: tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either
// end. The input must be valid UTF-8; the answer views into it.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace_end(std::string_view text);

}  // namespace zelto
