/*
 * Checks how utf8_lossy groups ill-formed bytes into replacement marks, and what the two trim
 * functions remove. Validity has no column of its own: it is derived from whether replacement
 * changed the input. The trim table gives separate results for trimming both ends and the end
 * alone.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // F1 80 80 is a cut-off but possible start, so it becomes one mark; F0 80 80 80 fails at its
  // second byte and becomes four. In C3 C3 A9 the second lead ends the first sequence without
  // being swallowed, so the letter after it survives.
  std::vector<Case> cases = {
      {"ascii", "abc", "abc"},
      {"empty", "", ""},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone continuation", "\x80", R},
      {"truncated three-byte at end", "\xE2\x82", R},
      {"truncated three-byte before ascii", "\xE2\x82x", R + "x"},
      {"truncated four-byte at end", "\xF1\x80\x80", R},
      {"overlong four-byte", "\xF0\x80\x80\x80", R + R + R + R},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid byte between letters", "a\xFF" "b", "a" + R + "b"},
      {"max code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lead then lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Input is valid exactly when the lossy conversion leaves it unchanged, so the two functions
    // must agree on every case.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string both;
    std::string end;
  };
  // The last column keeps leading blanks, as in C2 85 z C2 85, where only the final two bytes go.
  // Text made of blanks alone becomes empty either way.
  std::vector<Case> cases = {
      {"ascii spaces and controls", " \t\r\n x y \x0B\x0C", "x y", " \t\r\n x y"},
      {"no-break and ideographic spaces", "\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x"},
      {"line separator only", "\xE2\x80\xA8", "", ""},
      {"next line U+0085", "\xC2\x85z\xC2\x85", "z", "\xC2\x85z"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"multibyte letter last", " \xC3\xA9", "\xC3\xA9", " \xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.both);
    EXPECT_EQ(trim_unicode_whitespace_end(c.in), c.end);
  }
}

}  // namespace
}  // namespace zelto
