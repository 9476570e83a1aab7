/*
 * Pins the exact wording of the JSON error messages by calling the json_msg builders directly,
 * without a reader. The pieces nest: an unexpected_* call describes what was found, and
 * invalid_type or invalid_value wraps it with what was expected. Number formatting and string
 * escaping are tested on their own because their output ends up inside those messages.
 */
#include "types/json_errors.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace zelto {
namespace {

TEST(JsonMessages, FloatsInTheirShortestExactForm) {
  struct Case {
    double v;
    const char* text;
  };
  // The pairs mark where the notation changes: 1e-5 is written out but 1e-6 is not, and 1e15 is
  // written out but 1e16 is not. A whole number written out keeps `.0`, so it cannot be taken for
  // an integer, and minus zero keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},
      {64.5, "64.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e300, "1e300"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_msg::format_f64(c.v), c.text);
  }
}

TEST(JsonMessages, UnknownVariantListsTheNamesByCount) {
  constexpr std::array<std::string_view, 1> one = {"a"};
  constexpr std::array<std::string_view, 2> two = {"quick", "deep"};
  constexpr std::array<std::string_view, 3> three = {"low", "medium", "high"};
  EXPECT_EQ(json_msg::unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json_msg::unknown_variant("fast", two), "unknown variant `fast`, expected `quick` or `deep`");
  EXPECT_EQ(json_msg::unknown_variant("High", three),
            "unknown variant `High`, expected one of `low`, `medium`, `high`");
}

TEST(JsonMessages, UnexpectedStringsAreEscaped) {
  EXPECT_EQ(json_msg::unexpected_string("abc"), "string \"abc\"");
  EXPECT_EQ(json_msg::unexpected_string("a\"b\\c"), "string \"a\\\"b\\\\c\"");
  EXPECT_EQ(json_msg::unexpected_string("t\tn\nr\r"), "string \"t\\tn\\nr\\r\"");
  // The explicit length of 3 is needed because the first byte is a NUL.
  EXPECT_EQ(json_msg::unexpected_string(std::string("\0\x01\x7f", 3)), "string \"\\0\\u{1}\\u{7f}\"");
  // The bytes c2 85 are the UTF-8 form of the control character U+0085, so it is escaped by code
  // point, while the printable `é` is left alone.
  EXPECT_EQ(json_msg::unexpected_string("é\xc2\x85"), "string \"é\\u{85}\"");
}

TEST(JsonMessages, Templates) {
  EXPECT_EQ(json_msg::invalid_type("null", "u64"), "invalid type: null, expected u64");
  EXPECT_EQ(json_msg::invalid_value(json_msg::unexpected_integer(int64_t{-1}), "u64"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json_msg::invalid_type(json_msg::unexpected_float(1.0), "u64"),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(json_msg::invalid_length(7, "struct PartInfo with 8 elements"),
            "invalid length 7, expected struct PartInfo with 8 elements");
  EXPECT_EQ(json_msg::missing_field("id"), "missing field `id`");
  EXPECT_EQ(json_msg::duplicate_field("mode"), "duplicate field `mode`");
  EXPECT_EQ(json_msg::elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(json_msg::elements_in_sequence(3), "3 elements in sequence");
  EXPECT_EQ(json_msg::with_elements("struct variant DataLoc::Parts", 1), "struct variant DataLoc::Parts with 1 element");
  EXPECT_EQ(json_msg::with_elements("struct Found", 18), "struct Found with 18 elements");
  EXPECT_EQ(json_msg::unexpected_null(false), "null");
  EXPECT_EQ(json_msg::unexpected_null(true), "unit value");
  // A value above the int64_t maximum must print as unsigned, not as -1.
  EXPECT_EQ(json_msg::unexpected_integer(uint64_t{18446744073709551615ull}), "integer `18446744073709551615`");
}

}  // namespace
}  // namespace zelto
