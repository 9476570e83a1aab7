// The LVM2 metadata text reader: the grammar's edge cases as one table, the
// shapes of real lvm2 text, and the nesting cap.

#include "lvm/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "limits.hpp"

namespace zelto {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
};

TEST(LvmText, GrammarEdgeCases) {
  const ParseCase cases[] = {
      {"comment line", "# only a comment\nk = 1\n", true},
      {"comment at end without line feed", "k = 1 # tail", true},
      {"comment between key and =", "k # why\n= 1", true},
      {"commas between entries", "a = 1, b = 2,", true},
      {"negative number", "k = -5", true},
      {"smallest number", "k = -9223372036854775808", true},
      {"minus inside a number", "k = 5-3", false},
      {"lone minus", "k = -", false},
      {"number above range", "k = 9223372036854775808", false},
      {"decimal fraction", "k = 1.5\n", false},
      {"close at top level", "vg {\n}\n}", false},
      {"section missing its close", "vg {\n k = 1\n", false},
      {"empty name", "= 1", false},
      {"name without = or {", "k 1", false},
      {"name running to the end", "k", false},
      {"unterminated list", "k = [1, 2", false},
      {"value at the end", "k =", false},
      {"bare word as value", "k = word", false},
      {"unclosed text takes the rest", "k = \"abc", true},
      {"empty text", "k = \"\"", true},
      {"empty list", "k = []", true},
      {"empty text overall", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lvm_parse_text(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(LvmText, ValuesAndLookups) {
  const std::string text =
      "a,b = 1\n"
      "k = 1\nk = 2\n"
      "q = \"x\\\"y\"\n"
      "sep = 3\x0c" "s2 = 4\n"
      "v\x0bt = 5\n"
      "mix = [[1 2], \"t\"]\n"
      "spaces = [1 2 3]\ncommas = [1, 2, 3]\n"
      "vg { extent_size = 8192\n seqno = 3 }\n"
      "vg { other = 1 }\n"
      "plain { x = 1 }\n";
  const auto t = lvm_parse_text(text);
  ASSERT_TRUE(t);
  EXPECT_EQ(lvm_tree_get(*t, "a,b"), 1);
  EXPECT_EQ(lvm_tree_get(*t, "k"), 2);
  ASSERT_TRUE(t->value("q") && t->value("q")->text());
  EXPECT_EQ(*t->value("q")->text(), "x\\\"y");
  EXPECT_EQ(lvm_tree_get(*t, "q"), std::nullopt);  // a text is not a number
  EXPECT_EQ(lvm_tree_get(*t, "s2"), 4);            // a form feed separates
  EXPECT_EQ(lvm_tree_get(*t, "v\x0bt"), 5);        // a vertical tab does not
  const LvmList* mix = t->value("mix")->list();
  ASSERT_TRUE(mix && mix->size() == 2);
  ASSERT_TRUE((*mix)[0].list());
  EXPECT_EQ((*mix)[0].list()->size(), 2u);
  EXPECT_EQ(*(*mix)[1].text(), "t");
  ASSERT_TRUE(t->value("spaces") && t->value("commas"));
  EXPECT_EQ(t->value("spaces")->list()->size(), 3u);
  EXPECT_EQ(t->value("commas")->list()->size(), 3u);
  // Two sections of one name are both kept; lookups take the first.
  ASSERT_EQ(t->sections.size(), 3u);
  EXPECT_EQ(lvm_tree_get(*t->section("vg"), "seqno"), 3);
  const auto* first = lvm_first_section_with(t->sections, "extent_size");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "vg");
  EXPECT_EQ(lvm_first_section_with(t->sections, "absent"), nullptr);
}

TEST(LvmText, InvalidUtf8IsReplaced) {
  const auto t = lvm_parse_text("n\xff = \"a\xfe\"");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->value("n\xEF\xBF\xBD"));
  EXPECT_EQ(*t->value("n\xEF\xBF\xBD")->text(), "a\xEF\xBF\xBD");
}

// Nesting within the cap parses; one level more fails, for sections and lists
// alike (a hostile text would otherwise recurse until the stack runs out).
TEST(LvmText, NestingIsBounded) {
  const unsigned cap = limits::kMaxLvmNesting;
  auto sections = [](unsigned n) {
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += "s {\n";
    for (unsigned i = 0; i < n; ++i) s += "}\n";
    return s;
  };
  auto lists = [](unsigned n) { return "k = " + std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(lvm_parse_text(sections(cap)));
  EXPECT_FALSE(lvm_parse_text(sections(cap + 1)));
  EXPECT_TRUE(lvm_parse_text(lists(cap)));
  EXPECT_FALSE(lvm_parse_text(lists(cap + 1)));
  // Far past the cap: fails, and does not crash.
  EXPECT_FALSE(lvm_parse_text(lists(1'000'000)));
  EXPECT_FALSE(lvm_parse_text(sections(200'000)));
}

}  // namespace
}  // namespace zelto
