/*
 * Lowers each input through unicode_lower and unicode_lower_append and expects the same text from
 * both, including letters whose result depends on their neighbours and bytes that are not UTF-8.
 */
#include "text/lower.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(UnicodeLower, FullMappingNotAsciiOnly) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The split literals end the hex escape: without the split, the B after \xff would be read as a
  // further hex digit.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "IMG_0001.JPG", "img_0001.jpg"},
      {"ascii keeps non-letters", "A-Z [0-9] @raiz", "a-z [0-9] @raiz"},
      {"latin accents", "ÁRVORE ÇÃO Ñandú", "árvore ção ñandú"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"dotted capital I becomes two characters", "\u0130", "i\u0307"},
      {"greek sigma inside a word", "\u03A3\u039F", "\u03C3\u03BF"},
      {"greek final sigma", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"final sigma before a blank", "\u039F\u03A3 X", "\u03BF\u03C2 x"},
      {"cyrillic", "\u0424\u041E\u0422\u041E", "\u0444\u043E\u0442\u043E"},
      {"ill-formed bytes kept", "A\xff" "B\xc3", "a\xff" "b\xc3"},
      {"ill-formed bytes beside letters with accents", "\xe9\xc9", "\xe9\xc9"},
      {"ill-formed inside non-ascii", "\xc3\x89\xff\xc3\x89", "\xc3\xa9\xff\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_lower(c.in), c.want);
    // Starting from a non-empty string shows that the append form adds to its target and does not
    // overwrite it.
    std::string out = "kept:";
    unicode_lower_append(c.in, out);
    EXPECT_EQ(out, "kept:" + c.want);
  }
}

}  // namespace
}  // namespace zelto
