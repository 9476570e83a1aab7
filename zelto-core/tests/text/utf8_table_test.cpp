/*
 * Feeds byte strings to is_valid_utf8 and utf8_lossy, then checks trim_unicode_whitespace on
 * blanks of one to three bytes. Validity and replacement share one table, so each case states both
 * answers for the same bytes.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(Utf8Table, Utf8ValidityAndReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Each replacement covers the longest start of a sequence that could still have become valid. E2
  // 82 is such a start and gives one mark; in E0 80 AF the 80 may not follow E0, so the three
  // bytes give three.
  const Case cases[] = {
      {"ASCII", "sda", true, "sda"},
      {"empty", "", true, ""},
      {"two-byte", "n\xC3\xA3o", true, "n\xC3\xA3o"},
      {"four-byte", "\xF0\x9F\x92\xBE", true, "\xF0\x9F\x92\xBE"},
      {"stray continuation", "a\x80" "b", false, "a" + r + "b"},
      {"lone lead at the end", "a\xC3", false, "a" + r},
      {"truncated three-byte", "\xE2\x82" "x", false, r + "x"},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"overlong three-byte", "\xE0\x80\xAF", false, r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"FF byte", "sd\xFF", false, "sd" + r},
      {"NUL kept", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    // Replaced text must itself be valid, whatever the input was.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Utf8Table, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // The last case ends its letter in a continuation byte, so trimming from the end must step over
  // whole characters and leave C3 A3 intact.
  const Case cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\rx\r\n", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                       // NEL, no-break space
      {"\xE3\x80\x80x\xE2\x80\xAF", "x"},               // ideographic space, narrow no-break space
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},   // hair space, line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},               // zero-width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"x\xC3\xA3 ", "x\xC3\xA3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace zelto
