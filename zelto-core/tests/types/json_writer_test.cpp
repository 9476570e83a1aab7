/*
 * Checks the JSON text that the string, float and streaming writers append to a std::string. One
 * templated routine drives the compact and the pretty writer through the same calls so their
 * layouts can be compared, and nlohmann::json reads results back as an independent check. A
 * streaming writer may hold spare room while open, so text is compared only after finish() or once
 * the writer has gone out of scope.
 */
#include "types/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace zelto {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    bool utf8 = true;  // the input is well-formed and reads back unchanged
  };
  // Each bad byte becomes one U+FFFD (ef bf bd), so ed a0 80 gives three. The \xff literal is
  // split from its b because a hex escape would take that letter in as a digit, and the NUL row
  // passes a length of 3 because the text would otherwise end at its first byte.
  const Case cases[] = {
      {"tab, quotation mark and e-acute", "a\tb\"c \xc3\xa9", "\"a\\tb\\\"c \xc3\xa9\""},
      {"U+0001", "\x01", "\"\\u0001\""},
      {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other controls in lower-case hex", std::string("\0\x1f\x0b", 3), "\"\\u0000\\u001f\\u000b\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"solidus and DEL unchanged", "a/b\x7f", "\"a/b\x7f\""},
      {"non-ascii unchanged", "\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"empty", "", "\"\""},
      {"stray byte replaced", "a\xff" "b", "\"a\xef\xbf\xbd" "b\"", false},
      {"cut sequence replaced", "a\xc3", "\"a\xef\xbf\xbd\"", false},
      {"encoded surrogate replaced", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    append_json_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out);
    // What we write is JSON another reader accepts, meaning the same text.
    if (c.utf8) {
      EXPECT_EQ(nlohmann::json::parse(c.out).get<std::string>(), c.in);
    }
  }
}

// Inside an object key() comes before each value, inside an array element() does, nested
// containers included; commas and indentation are the writer's work.
template <class W>
void write_sample(W& w) {
  w.begin_object();
  w.key("a");
  w.u64(18446744073709551615ull);
  w.key("b");
  w.begin_array();
  w.element();
  w.i64(-5);
  w.element();
  w.begin_object();
  w.end_object();
  w.element();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("c");
  w.begin_object();
  w.key("d");
  w.null();
  w.key("e");
  w.boolean(false);
  w.end_object();
  w.key("f");
  w.f64(0.25);
  w.key("g");
  w.string("h");
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  std::string c;
  CompactWriter cw(c);
  write_sample(cw);
  // While a writer is open its string may hold room beyond the text.
  EXPECT_GT(c.size(), cw.size());
  EXPECT_EQ(&cw.finish(), &c);
  EXPECT_EQ(c, R"({"a":18446744073709551615,"b":[-5,{},[]],"c":{"d":null,"e":false},"f":0.25,"g":"h"})");
  std::string p;
  PrettyWriter pw(p);
  write_sample(pw);
  pw.finish();
  EXPECT_EQ(p,
            "{\n"
            "  \"a\": 18446744073709551615,\n"
            "  \"b\": [\n"
            "    -5,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": null,\n"
            "    \"e\": false\n"
            "  },\n"
            "  \"f\": 0.25,\n"
            "  \"g\": \"h\"\n"
            "}");
  EXPECT_EQ(nlohmann::json::parse(c), nlohmann::json::parse(p));
}

TEST(JsonWriter, AppendsToWhatIsThereAndCutsAtTheEnd) {
  std::string out = "line 1\n";
  {
    // finish() is not called here: leaving the block destroys the writer, and that cuts the string
    // to its text before the size is checked.
    CompactWriter w(out);
    w.begin_array();
    for (int i = 0; i < 20000; ++i) {
      w.element();
      w.string("x\ty");
    }
    w.end_array();
  }
  // 7 for the first line, 2 brackets, and 20000 strings of 6 characters with a comma each, less
  // the one the first lacks: 140008.
  ASSERT_EQ(out.size(), 7u + 2 + 20000 * 7 - 1);
  EXPECT_EQ(out.substr(0, 15), "line 1\n[\"x\\ty\",");
  EXPECT_EQ(out.substr(out.size() - 8), ",\"x\\ty\"]");
  std::string s = "a";
  append_json_string(s, "b\"");
  EXPECT_EQ(s, "a\"b\\\"\"");
}

TEST(JsonWriter, Floats) {
  struct Case {
    double v;
    const char* text;
  };
  // JSON has no infinity or NaN, so these become null; 1.0 keeps its fraction and so still reads
  // as a float.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.5, "-0.5"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s;
    append_json_f64(s, c.v);
    EXPECT_EQ(s, c.text);
    // nlohmann throws when a null is fetched as a double, so only finite rows are read back.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(nlohmann::json::parse(s).get<double>(), c.v);
    }
  }
}

}  // namespace
}  // namespace zelto
