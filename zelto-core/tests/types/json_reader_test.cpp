/*
 * Pins the JSON reader's error messages together with their line and column, and the values it
 * yields for good input. Three target types steer it: a list of integers for list and number
 * syntax, Pt for objects and unknown keys, and Nest for depth. Most tests are tables run through
 * text_error, which gives the error text, or `decoded` when reading succeeds. The later tests use
 * one reader for several values in a row, then feed it truncated and random input.
 */
#include "types/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_checks.hpp"
#include "support/tools.hpp"
#include "types/codec.hpp"

namespace zelto {
namespace {

struct Pt {
  uint64_t id = 0;
  std::optional<std::string> tag;
  bool operator==(const Pt&) const = default;
};

// Nests as deep as its text: [[[]]] is a Pt list inside a Nest inside a list...
struct Nest {
  // A vector of the type still being defined is allowed for std::vector since C++17.
  std::vector<Nest> kids;
};

}  // namespace

// A specialisation cannot be declared inside the unnamed namespace, so that namespace is closed
// before the two records and reopened after them.
template <>
struct Record<Pt> {
  static constexpr std::string_view expecting = "struct Pt";
  static constexpr auto fields = std::tuple{field("id", &Pt::id), field("tag", &Pt::tag)};
};
template <>
struct Record<Nest> {
  static constexpr std::string_view expecting = "struct Nest";
  // In array form `[]` is a Nest with no elements, accepted because kids may be missing. Without
  // the default, nested(1) would fail, as would any odd depth, where the innermost pair is a Nest
  // and not a list.
  static constexpr auto fields = std::tuple{field("kids", &Nest::kids).or_default()};
};

namespace {

using test::text_error;
using U64s = std::vector<uint64_t>;

struct SyntaxCase {
  const char* name;
  std::string text;
  // The whole message with its position, or `decoded` for a text that must be accepted.
  std::string error;
};

TEST(JsonReader, SyntaxErrorsOfLists) {
  const SyntaxCase cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only blanks", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"unclosed", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"after a comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"wrong closer", "[1}", "expected `,` or `]` at line 1 column 3"},
      {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"leading comma", "[,1]", "expected value at line 1 column 2"},
      {"trailing characters", "[1,2] x", "trailing characters at line 1 column 7"},
      {"two documents", "[] []", "trailing characters at line 1 column 4"},
      {"leading zero", "[01]", "invalid number at line 1 column 3"},
      {"lone minus", "[-]", "invalid number at line 1 column 3"},
      {"minus at the end", "[-", "EOF while parsing a value at line 1 column 2"},
      {"no digit after the point", "[1.]", "invalid number at line 1 column 4"},
      {"point at the end", "[1.", "EOF while parsing a value at line 1 column 3"},
      {"no digit in the exponent", "[1e]", "invalid number at line 1 column 4"},
      {"exponent at the end", "[1e+", "EOF while parsing a value at line 1 column 4"},
      {"float beyond 64 bits", "[1e400]", "number out of range at line 1 column 6"},
      {"misspelt null", "[nul]", "expected ident at line 1 column 5"},
      {"misspelt true", "[trye]", "expected ident at line 1 column 4"},
      {"null cut short", "[nu", "EOF while parsing a value at line 1 column 3"},
      {"unknown token", "[\n1,\n x]", "expected value at line 3 column 2"},
      {"carriage returns are blanks", "[\r\t1]", "decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<U64s>(c.text), c.error);
  }
}

TEST(JsonReader, SyntaxErrorsOfStrings) {
  const SyntaxCase cases[] = {
      {"unclosed", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"unknown escape", "\"a\\x\"", "invalid escape at line 1 column 4"},
      {"escape at the end", "\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"raw tab", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lone trailing surrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", "\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", "\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then no surrogate", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate at the end", "\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"short hex escape", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"stray byte", "\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"overlong form", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"cut sequence", "\"\xc3\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<std::string>(c.text), c.error);
  }
}

TEST(JsonReader, StringsResolveEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string value;
  };
  // The pair d83d de00 joins as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, four bytes in UTF-8. The
  // value with a NUL needs its explicit length of 3.
  const Case cases[] = {
      {"plain", "\"abc\"", "abc"},
      {"every short escape", R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"bmp escape", R"("caf\u00e9")", "caf\xc3\xa9"},
      {"nul escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"raw utf-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"escape between plain runs", R"("ab\ncd\tef")", "ab\ncd\tef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text<std::string>(c.text), c.value);
  }
}

TEST(JsonReader, SyntaxErrorsOfObjects) {
  const SyntaxCase cases[] = {
      {"missing colon", "{\"id\" 1}", "expected `:` at line 1 column 7"},
      {"colon at the end", "{\"id\"", "EOF while parsing an object at line 1 column 5"},
      {"number as key", "{1:2}", "key must be a string at line 1 column 2"},
      {"trailing comma", "{\"id\":1,}", "trailing comma at line 1 column 9"},
      {"missing comma", "{\"id\":1 \"tag\":null}", "expected `,` or `}` at line 1 column 9"},
      {"unclosed", "{\"id\":1", "EOF while parsing an object at line 1 column 7"},
      {"only a brace", "{", "EOF while parsing an object at line 1 column 1"},
      {"no value", "{\"id\":", "EOF while parsing a value at line 1 column 6"},
      {"key after comma missing", "{\"id\":1,", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Pt>(c.text), c.error);
  }
}

TEST(JsonReader, SkippedValuesMustBeWellFormed) {
  // Pt has no field `x`, so its value is skipped, yet its syntax is still checked. The columns
  // show that reading stops inside the skipped value.
  const SyntaxCase cases[] = {
      {"nested skip", R"({"x":{"a":[1,{"b":null}],"c":"d"},"id":1})", "decoded"},
      {"unclosed list", R"({"x":[1,2},"id":1})", "expected `,` or `]` at line 1 column 10"},
      {"missing colon", R"({"x":{"a" 1},"id":1})", "expected `:` at line 1 column 11"},
      {"misspelt literal", R"({"x":tru,"id":1})", "expected ident at line 1 column 9"},
      {"trailing comma in list", R"({"x":[1,],"id":1})", "trailing comma at line 1 column 9"},
      {"trailing comma in object", R"({"x":{"a":1,},"id":1})", "trailing comma at line 1 column 13"},
      {"number key", R"({"x":{1:2},"id":1})", "key must be a string at line 1 column 7"},
      {"bad escape", R"({"x":"\q","id":1})", "invalid escape at line 1 column 8"},
      {"bad number", R"({"x":01,"id":1})", "invalid number at line 1 column 7"},
      {"cut short", R"({"x":[[)", "EOF while parsing a value at line 1 column 7"},
      // Skipping does not convert numbers: a huge exponent is well-formed.
      {"huge exponent", R"({"x":1e999,"id":1})", "decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Pt>(c.text), c.error);
  }
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(text_error<Nest>(nested(1)), "decoded");
  EXPECT_EQ(text_error<Nest>(nested(127)), "decoded");
  EXPECT_EQ(text_error<Nest>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Gives the same column as 128 brackets: the reader stops at the first one over the limit,
  // however many follow.
  EXPECT_EQ(text_error<Nest>(nested(100000)), "recursion limit exceeded at line 1 column 128");
  // The object form counts too: the list of the 64th object is level 128.
  std::string objects;
  for (int i = 0; i < 64; ++i) objects += "{\"kids\":[";
  // Each piece is nine bytes and opens two levels, so the 128th level opens at byte 64 * 9 = 576.
  // The missing closers do not matter, because the limit is hit first.
  EXPECT_EQ(text_error<Nest>(objects), "recursion limit exceeded at line 1 column 576");
  // A value skipped under an unknown key is not counted, however deep.
  std::string deep = "{\"x\":" + nested(200000) + ",\"id\":5}";
  EXPECT_EQ(text_error<Pt>(deep), "decoded");
  EXPECT_EQ(decode_text<Pt>(deep).id, 5u);
}

TEST(JsonReader, ReadsValuesOneAfterAnother) {
  // Each decode_from stops after one value and leaves the rest for the next call. finish() accepts
  // the remaining blanks but, as shown with `t`, throws on anything else.
  JsonReader r(" 7 [1,2]\n{\"id\":3}  ");
  EXPECT_EQ(decode_from<uint64_t>(r), 7u);
  EXPECT_EQ(decode_from<U64s>(r), (U64s{1, 2}));
  EXPECT_EQ(decode_from<Pt>(r), (Pt{3, std::nullopt}));
  r.finish();
  JsonReader t("1 x");
  EXPECT_EQ(decode_from<uint64_t>(t), 1u);
  try {
    t.finish();
    FAIL() << "no error";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.text(), "trailing characters at line 1 column 3");
    EXPECT_EQ(e.display(), "JSON inválido: trailing characters at line 1 column 3");
  }
}

TEST(JsonReader, TruncatedAndGarbageInputFailsCleanly) {
  // Combines the largest u64, escapes and a skipped nested value, so the cuts below fall inside
  // many kinds of token. The object closes with the last byte, so no shorter prefix can be
  // complete.
  const std::string good = R"({"id":18446744073709551615,"tag":"caf\u00e9 \"x\"","z":[{"a":[1.5e3,-2,true,false,null]}]})";
  ASSERT_EQ(text_error<Pt>(good), "decoded");
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_NE(text_error<Pt>(good.substr(0, n)), "decoded");
  }
  Bytes noise = test::random_bytes(4096, 7);
  for (size_t off = 0; off + 64 <= noise.size(); off += 64) {
    // Built from a pointer and a length because the noise may contain zero bytes. The 4096 bytes
    // make 64 blocks.
    std::string s(reinterpret_cast<const char*>(noise.data() + off), 64);
    EXPECT_NE(text_error<Pt>(s), "decoded");
  }
}

}  // namespace
}  // namespace zelto
