/*
 * Compares quoted_literal with the exact text expected, quotes included.
 */
#include "text/quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelto {
namespace {

TEST(QuotedLiteral, EscapesLikeAStringLiteral) {
  struct Case {
    std::string in, out;
  };
  // The NUL case passes its length, 5, because a string built from the bare literal would stop
  // after "nul". Printable non-ASCII text and the apostrophe stay unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"simples", R"("simples")"},
      {"aspas \" e barra \\", R"("aspas \" e barra \\")"},
      {"linha\nnova\r\ttab", R"("linha\nnova\r\ttab")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"não é ASCII", R"("não é ASCII")"},
      {"apóstrofo '", R"("apóstrofo '")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_literal(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelto
