// The shared rules of every record's JSON forms, on small records declared
// here for the purpose.

#include "types/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

// Enumerators and the names in EnumNames<Hue> are matched by position, so a new one has to go in
// the same place in both.
enum class Hue : uint8_t { Red, Green, Blue };

// Holds one field for each kind of rule the codec applies. Record<Sample> below, not this struct,
// decides which keys may be absent and in what order they are written, so the initialisers here
// have to agree with the defaults given there; otherwise minimal() would no longer equal a decoded
// minimal text.
struct Sample {
  uint64_t id = 0;                                  // required
  std::string name;                                 // required
  std::optional<std::string> label;                 // optional (required in the array form)
  Hue hue = Hue::Red;                               // required
  std::vector<uint64_t> ids;                        // defaults from here on
  std::optional<std::pair<uint32_t, uint32_t>> px;  //
  int64_t when = 0;
  uint8_t small = 0;
  // The default is not zero, so a decoder that merely zeroed absent numbers would be noticed; the
  // same goes for the 7 of count.
  double ratio = 0.5;
  uint64_t count = 7;  // a usize
  bool flag = false;   // left out while false
  std::optional<Hue> tint;
  bool operator==(const Sample&) const = default;
};

// Declared with the destination first; values sort their keys.
struct Report {
  std::string destination;
  bool cancelled = false;
};

// Composed field forms: an optional list of positions.
struct Geometry {
  std::optional<std::vector<uint64_t>> order;
  bool operator==(const Geometry&) const = default;
};

// A record whose kind is told by a tag. The order of the variant's alternatives must follow the
// names in Tagged<Shape>: index 0 is "dot" and index 1 is "line".
struct Shape {
  struct Dot {
    bool operator==(const Dot&) const = default;
  };
  struct Line {
    uint64_t len = 0;
    Hue hue = Hue::Red;
    bool dashed = false;
    bool operator==(const Line&) const = default;
  };
  std::variant<Dot, Line> v;
  bool operator==(const Shape&) const = default;
};

}  // namespace

// The specialisations stand between two unnamed namespaces because they must be declared in zelto
// itself, where the templates live. They also have to come before the first use that would
// instantiate them.
template <>
struct EnumNames<Hue> {
  static constexpr std::array<std::string_view, 3> names = {"red", "green", "blue"};
};
template <>
struct Record<Sample> {
  // Used word for word in messages, as in "invalid length 2, expected struct Sample with 12
  // elements", where 12 is the number of entries in fields.
  static constexpr std::string_view expecting = "struct Sample";
  // The order of this tuple is the order of keys in written text, the order of elements in the
  // array form, and the order in which missing keys are looked for. The first four entries have no
  // or_default, so an array needs at least four elements. Passing Usize as the form changes the
  // type named in errors from u64 to usize while the member stays a uint64_t. omit_if_default
  // affects only the written key: flag still has its place as the eleventh array element.
  static constexpr auto fields = std::tuple{
      field("id", &Sample::id),
      field("name", &Sample::name),
      field("label", &Sample::label),
      field("hue", &Sample::hue),
      field("ids", &Sample::ids).or_default(),
      field("px", &Sample::px).or_default(),
      field("when", &Sample::when).or_default(),
      field("small", &Sample::small).or_default(),
      field("ratio", &Sample::ratio).or_default([] { return 0.5; }),
      field<Usize>("count", &Sample::count).or_default([] { return uint64_t{7}; }),
      field("flag", &Sample::flag).or_default().omit_if_default(),
      field("tint", &Sample::tint).or_default(),
  };
};
template <>
struct Record<Report> {
  // Read only when decoding a Report fails, which no test here makes happen.
  [[maybe_unused]] static constexpr std::string_view expecting = "struct Report";
  static constexpr auto fields = std::tuple{field("destination", &Report::destination),
                                            field("cancelled", &Report::cancelled)};
};
template <>
struct Record<Geometry> {
  static constexpr std::string_view expecting = "struct Geometry";
  // The forms nest from the outside in: null or a list, then the elements. Each element is a
  // uint64_t in memory but is reported as a usize when it does not fit.
  static constexpr auto fields = std::tuple{field<OptionalOf<ListOf<Usize>>>("order", &Geometry::order)};
};
template <>
struct Record<Shape::Dot> {
  static constexpr std::string_view expecting = "struct variant Shape::Dot";
  // With no fields of its own, the variant is complete once its tag is read: {"kind":"dot"} or
  // ["dot"].
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Shape::Line> {
  static constexpr std::string_view expecting = "struct variant Shape::Line";
  // The tag is not among these fields and is not counted in lengths, so ["line",3] is reported as
  // length 1 out of 3. The default on dashed lets ["line",3,"blue"] pass.
  static constexpr auto fields = std::tuple{field("len", &Shape::Line::len), field("hue", &Shape::Line::hue),
                                            field("dashed", &Shape::Line::dashed).or_default()};
};
template <>
struct Tagged<Shape> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum Shape";
  static constexpr auto variant = &Shape::v;
  // The number of names shapes the message: two give "expected `dot` or `line`", while the three
  // of Hue give "expected one of" and a list.
  static constexpr std::array<std::string_view, 2> names = {"dot", "line"};
};

namespace {

using nlohmann::json;
using test::compact;
using test::pretty;
using test::text_error;
using test::value_error;

const std::string kMinimal = R"({"id":1,"name":"a","label":null,"hue":"red"})";

// The value that kMinimal decodes to. Members not set here keep their initialisers, which must
// match the defaults in Record<Sample>.
Sample minimal() {
  Sample s;
  s.id = 1;
  s.name = "a";
  return s;
}

// Fills each field with an extreme or a value unlike its default, so that a field lost on the way
// out or back shows up as a difference.
Sample full() {
  Sample s;
  s.id = 18446744073709551615ull;
  s.name = "tab\there \"quoted\" caf\xc3\xa9 \x01";
  // An empty string is not the same as no label: it is written as "" where minimal() gives null.
  s.label = "";
  s.hue = Hue::Blue;
  s.ids = {0, 1, 18446744073709551615ull};
  s.px = std::pair<uint32_t, uint32_t>{4294967295u, 0};
  s.when = std::numeric_limits<int64_t>::min();
  s.small = 255;
  s.ratio = -1.25e-7;
  s.count = 0;
  s.flag = true;
  s.tint = Hue::Green;
  return s;
}

struct Case {
  const char* name;
  std::string input;
  std::string error;  // "decoded" when it decodes
};

// Decodes straight from text, so the expected errors end in a line and column.
void check_text(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Sample>(c.input), c.error);
  }
}

// Parses with the JSON library first and decodes the resulting value. Messages therefore carry no
// position, repeated keys have already been merged, and an input with broken syntax would throw
// from the parser instead of being compared.
void check_value(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error<Sample>(json::parse(c.input)), c.error);
  }
}

TEST(Codec, KeysInAnyOrderAndUnknownKeysSkipped) {
  // Each text must give minimal(). Some leave out label, which then reads as none; the last one
  // writes the i of id as an escape, so keys have to be compared after unescaping.
  const std::string texts[] = {
      kMinimal,
      R"({"hue":"red","label":null,"name":"a","id":1})",
      R"({"x":1,"id":1,"name":"a","hue":"red"})",
      R"({"id":1,"x":{"y":[1,{"z":null}]},"name":"a","w":[[],{}],"hue":"red"})",
      R"( { "id" : 1 , "name" : "a" , "hue" : "red" } )",
      "{\n  \"id\": 1,\n  \"name\": \"a\",\n  \"hue\": \"red\"\n}",
      R"({"\u0069d":1,"name":"a","hue":"red"})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(decode_text<Sample>(t), minimal());
    EXPECT_EQ(decode_value<Sample>(json::parse(t)), minimal());
  }
}

TEST(Codec, AbsentRequiredRepeatedAndNullKeys) {
  // Errors met while reading win over missing keys: {"id":null} complains about the null although
  // name and hue are absent too. The columns differ by kind of field. A null for a number is
  // consumed first and reported at its last letter, column 10, while an enumeration refuses it at
  // its first letter, column 8 of {"hue":null}, with a message that does not mention null.
  const Case text[] = {
      {"first missing in declaration order", R"({"hue":"red"})", "missing field `id` at line 1 column 13"},
      {"not the first in text order", R"({"hue":"red","id":1})", "missing field `name` at line 1 column 20"},
      {"optional may be absent", R"({"id":1,"name":"a","hue":"red"})", "decoded"},
      {"repeated key", R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {"repeated optional key", R"({"id":1,"label":null,"label":"x"})", "duplicate field `label` at line 1 column 28"},
      {"repeated unknown key is skipped", R"({"x":1,"x":2,"id":1,"name":"a","hue":"red"})", "decoded"},
      {"null for a required number", R"({"id":null})", "invalid type: null, expected u64 at line 1 column 10"},
      {"null for a string", R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
      {"null for a defaulted bool", R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {"null for a list", R"({"ids":null})", "invalid type: null, expected a sequence at line 1 column 11"},
      {"null for an enumeration", R"({"hue":null})", "expected value at line 1 column 8"},
      {"null for an optional enumeration", R"({"id":1,"name":"a","hue":"red","tint":null})", "decoded"},
      {"null for an optional pair", R"({"id":1,"name":"a","hue":"red","px":null})", "decoded"},
  };
  check_text(text);
  // A null for an enumeration has a message of its own here, unlike the plain "expected value"
  // that the text form gives.
  const Case value[] = {
      {"first missing in declaration order", R"({"hue":"red"})", "missing field `id`"},
      {"not the first in text order", R"({"hue":"red","id":1})", "missing field `name`"},
      {"repeated key: the last one counts", R"({"id":1,"id":2,"name":"a","hue":"red"})", "decoded"},
      {"null for a required number", R"({"id":null})", "invalid type: null, expected u64"},
      {"null for a defaulted bool", R"({"flag":null})", "invalid type: null, expected a boolean"},
      {"null for a list", R"({"ids":null})", "invalid type: null, expected a sequence"},
      {"null for an enumeration", R"({"hue":null})", "invalid type: null, expected string or map"},
  };
  check_value(value);
  // The library keeps the last of two equal keys, so the second id counts, whereas the same text
  // given to decode_text is an error.
  EXPECT_EQ(decode_value<Sample>(json::parse(R"({"id":1,"id":2,"name":"a","hue":"red"})")).id, 2u);
}

TEST(Codec, NumbersByType) {
  // Builds a record that is valid except perhaps for the one value under test. id is required and
  // already part of the base text, so it gets its own branch; adding it a second time would fail
  // as a duplicate key before the number mattered.
  auto with = [](std::string key, std::string v) {
    if (key == "id") return R"({"name":"a","hue":"red","id":)" + v + "}";
    return R"({"id":1,"name":"a","hue":"red",")" + key + "\":" + v + "}";
  };
  struct NumCase {
    const char* key;
    const char* value;
    std::string error;  // from a value; from text the position follows
  };
  // "Invalid value" means an integer outside the field's range, "invalid type" something that is
  // not an integer at all. Integers beyond 64 bits are read as floating point and so fall in the
  // second group: 18446744073709551616 is shown as 1.8446744073709552e19. 9223372036854775808
  // still fits an unsigned 64-bit integer, so for an i64 it is a value error. Exponents count as
  // floating point even when whole, so 1e2 is refused as 100.0.
  const NumCase cases[] = {
      {"id", "18446744073709551615", "decoded"},
      {"id", "-1", "invalid value: integer `-1`, expected u64"},
      {"id", "1.0", "invalid type: floating point `1.0`, expected u64"},
      {"id", "1e2", "invalid type: floating point `100.0`, expected u64"},
      {"id", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"id", "\"5\"", "invalid type: string \"5\", expected u64"},
      {"id", "true", "invalid type: boolean `true`, expected u64"},
      {"id", "[]", "invalid type: sequence, expected u64"},
      {"id", "{}", "invalid type: map, expected u64"},
      {"when", "-9223372036854775808", "decoded"},
      {"when", "9223372036854775807", "decoded"},
      {"when", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"when", "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"small", "255", "decoded"},
      {"small", "256", "invalid value: integer `256`, expected u8"},
      {"small", "-1", "invalid value: integer `-1`, expected u8"},
      {"count", "-1", "invalid value: integer `-1`, expected usize"},
      {"count", "0.5", "invalid type: floating point `0.5`, expected usize"},
      {"ratio", "3", "decoded"},
      {"ratio", "-3", "decoded"},
      {"ratio", "\"x\"", "invalid type: string \"x\", expected f64"},
      {"px", "[1,4294967295]", "decoded"},
      {"px", "[1,4294967296]", "invalid value: integer `4294967296`, expected u32"},
      {"px", "[1,-1]", "invalid value: integer `-1`, expected u32"},
      {"px", "[1]", "invalid length 1, expected a tuple of size 2"},
      {"px", "[]", "invalid length 0, expected a tuple of size 2"},
      {"px", "5", "invalid type: integer `5`, expected a tuple of size 2"},
      {"px", "[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {"ids", "[1,-1]", "invalid value: integer `-1`, expected u64"},
      {"ids", "{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    const std::string text = with(c.key, c.value);
    SCOPED_TRACE(text);
    // The value gives the message without a position, which the branches below compare with the
    // text's message once its position is cut off.
    EXPECT_EQ(value_error<Sample>(json::parse(text)), c.error);
    const std::string from_text = text_error<Sample>(text);
    if (c.error == "decoded") {
      EXPECT_EQ(from_text, "decoded");
    } else if (std::string_view(c.error).ends_with("fewer elements in array")) {
      // The two sources word an overlong pair differently. A parsed array knows its length of 3,
      // while the text reader only sees that something other than a closing bracket follows the
      // second element.
      EXPECT_EQ(from_text.substr(0, from_text.find(" at ")), "trailing characters");
    } else {
      EXPECT_EQ(from_text.substr(0, from_text.find(" at line ")), c.error);
    }
  }
  // The loop drops positions, so a few are fixed here. The extra 3 stands in column 42, the
  // bracket that ends a pair too early in column 39, and the last digit of -1 in column 31.
  EXPECT_EQ(text_error<Sample>(with("px", "[1,2,3]")), "trailing characters at line 1 column 42");
  EXPECT_EQ(text_error<Sample>(with("px", "[1]")), "invalid length 1, expected a tuple of size 2 at line 1 column 39");
  EXPECT_EQ(text_error<Sample>(with("id", "-1")), "invalid value: integer `-1`, expected u64 at line 1 column 31");
  // Accepting the digits is not enough: the extremes must arrive exact, which they would not if
  // the number went through a double.
  EXPECT_EQ(decode_text<Sample>(with("id", "18446744073709551615")).id, 18446744073709551615ull);
  EXPECT_EQ(decode_text<Sample>(with("when", "-9223372036854775808")).when, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(decode_text<Sample>(with("ratio", "-3")).ratio, -3.0);
}

TEST(Codec, UnitEnumerationsFromText) {
  struct EnumCase {
    const char* name;
    const char* text;
    std::string error;
  };
  // A unit name may also be written as a map with that one name as key and null as value. The name
  // is checked as soon as the key is read, so {"GREEN":null} fails at column 8, before its null.
  // Names are compared with case. A second member is refused at column 13, right after the first
  // null, where the reader wants the closing brace.
  const EnumCase cases[] = {
      {"name", R"("green")", "decoded"},
      {"map with null", R"({"green":null})", "decoded"},
      {"map with blanks", " { \"green\" : null } ", "decoded"},
      {"map with a number", R"({"green":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {"map with an empty map", R"({"green":{}})", "invalid type: map, expected unit at line 1 column 9"},
      {"empty map", "{}", "expected value at line 1 column 2"},
      {"two members", R"({"green":null,"red":null})", "expected value at line 1 column 13"},
      {"unclosed map", R"({"green":null)", "EOF while parsing an object at line 1 column 13"},
      {"number key", "{1:null}", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"green" null})", "expected `:` at line 1 column 10"},
      {"null", "null", "expected value at line 1 column 1"},
      {"number", "5", "expected value at line 1 column 1"},
      {"array", R"(["green"])", "expected value at line 1 column 1"},
      {"nothing", "", "EOF while parsing a value at line 1 column 0"},
      {"other case", R"("Green")", "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7"},
      {"other case in a map", R"({"GREEN":null})",
       "unknown variant `GREEN`, expected one of `red`, `green`, `blue` at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Hue>(c.text), c.error);
  }
  EXPECT_EQ(decode_text<Hue>(R"({"blue":null})"), Hue::Blue);
  // The optional takes the null itself; a bare Hue refuses it, as the "null" row above shows.
  EXPECT_EQ(decode_text<std::optional<Hue>>("null"), std::nullopt);
}

TEST(Codec, UnitEnumerationsFromAValue) {
  struct EnumCase {
    const char* name;
    json value;
    std::string error;
  };
  // The number of keys is checked first, then the name, then what stands under it: two keys fail
  // although both names are valid, and {"pink":1} reports the unknown name and not the number.
  // Unlike text, a map of the wrong size has its own message here.
  const EnumCase cases[] = {
      {"name", "green", "decoded"},
      {"map with null", json::parse(R"({"green":null})"), "decoded"},
      {"map with a number", json::parse(R"({"green":1})"), "invalid type: integer `1`, expected unit"},
      {"map with an empty map", json::parse(R"({"green":{}})"), "invalid type: map, expected unit"},
      {"empty map", json::object(), "invalid value: map, expected map with a single key"},
      {"two keys", json::parse(R"({"green":null,"red":null})"), "invalid value: map, expected map with a single key"},
      {"null", nullptr, "invalid type: null, expected string or map"},
      {"number", 0, "invalid type: integer `0`, expected string or map"},
      {"array", json::array({"green"}), "invalid type: sequence, expected string or map"},
      {"other case", "Green", "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {"unknown name in a map", json::parse(R"({"pink":1})"),
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error<Hue>(c.value), c.error);
  }
  EXPECT_EQ(decode_value<Hue>(json::parse(R"({"blue":null})")), Hue::Blue);
  EXPECT_EQ(decode_value<std::optional<Hue>>(json(nullptr)), std::nullopt);
  EXPECT_EQ(encode_value(Hue::Green), json("green"));
  EXPECT_EQ(compact(Hue::Blue), "\"blue\"");
}

TEST(Codec, ArrayForm) {
  // Fields with defaults may be missing only from the end, since elements are told apart by
  // position alone. label can be left out of an object but not here. After the twelfth element the
  // reader wants the closing bracket, so a thirteenth is reported at its own column, 48, and a
  // bare comma there has a different message.
  const Case text[] = {
      {"required positions only", R"([1,"a",null,"red"])", "decoded"},
      {"too short", R"([1,"a"])", "invalid length 2, expected struct Sample with 12 elements at line 1 column 7"},
      {"optional without default is required", R"([1,"a"])",
       "invalid length 2, expected struct Sample with 12 elements at line 1 column 7"},
      {"empty", "[]", "invalid length 0, expected struct Sample with 12 elements at line 1 column 2"},
      {"every element", R"([1,"a",null,"red",[],null,0,0,0.5,7,false,null])", "decoded"},
      {"one too many", R"([1,"a",null,"red",[],null,0,0,0.5,7,false,null,9])", "trailing characters at line 1 column 48"},
      {"trailing comma", R"([1,"a",null,"red",[],null,0,0,0.5,7,false,null,])", "trailing comma at line 1 column 48"},
      {"neither object nor array", "5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"a string", "\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      {"null", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
  };
  check_text(text);
  // The elements are decoded before the length is judged: with -7 in the place of count and a
  // thirteenth element, the -7 is what gets reported. The length 13 shows up only when the first
  // twelve are good.
  const Case value[] = {
      {"required positions only", R"([1,"a",null,"red"])", "decoded"},
      {"too short", R"([1,"a"])", "invalid length 2, expected struct Sample with 12 elements"},
      {"one too many", R"([1,"a",null,"red",[],null,0,0,0.5,7,false,null,9])",
       "invalid length 13, expected fewer elements in array"},
      {"a bad element before the length check", R"([1,"a",null,"red",[],null,0,0,0.5,-7,false,null,9])",
       "invalid value: integer `-7`, expected usize"},
      {"neither object nor array", "5", "invalid type: integer `5`, expected struct Sample"},
      {"null", "null", "invalid type: null, expected struct Sample"},
  };
  check_value(value);
  EXPECT_EQ(decode_text<Sample>(R"([1,"a",null,"red"])"), minimal());
  EXPECT_EQ(decode_value<Sample>(json::parse(R"([1,"a",null,"red"])")), minimal());
}

TEST(Codec, CompactAndPrettyTextReadBack) {
  // Each sample goes out and back along four routes: compact text, pretty text, a value, and
  // compact text parsed by the JSON library. The last one shows that the written text is valid
  // JSON for another reader too.
  for (const Sample& s : {minimal(), full()}) {
    EXPECT_EQ(decode_text<Sample>(compact(s)), s);
    EXPECT_EQ(decode_text<Sample>(pretty(s)), s);
    EXPECT_EQ(decode_value<Sample>(encode_value(s)), s);
    EXPECT_EQ(decode_value<Sample>(json::parse(compact(s))), s);
  }
  // flag is false and leaves no key between count and tint, while the other defaults are written
  // out, empty list and nulls included.
  EXPECT_EQ(compact(minimal()),
            R"({"id":1,"name":"a","label":null,"hue":"red","ids":[],"px":null,"when":0,"small":0,"ratio":0.5,)"
            R"("count":7,"tint":null})");
  EXPECT_EQ(compact(full()),
            "{\"id\":18446744073709551615,\"name\":\"tab\\there \\\"quoted\\\" caf\xc3\xa9 \\u0001\",\"label\":\"\","
            "\"hue\":\"blue\",\"ids\":[0,1,18446744073709551615],\"px\":[4294967295,0],"
            "\"when\":-9223372036854775808,\"small\":255,\"ratio\":-1.25e-7,\"count\":0,\"flag\":true,"
            "\"tint\":\"green\"}");
  // Indentation is two spaces per level, and an empty list stays on its line as [].
  EXPECT_EQ(pretty(minimal()),
            "{\n"
            "  \"id\": 1,\n"
            "  \"name\": \"a\",\n"
            "  \"label\": null,\n"
            "  \"hue\": \"red\",\n"
            "  \"ids\": [],\n"
            "  \"px\": null,\n"
            "  \"when\": 0,\n"
            "  \"small\": 0,\n"
            "  \"ratio\": 0.5,\n"
            "  \"count\": 7,\n"
            "  \"tint\": null\n"
            "}");
  // The empty list above says nothing about how filled ones are laid out. Lists and pairs alike
  // put each element on its own line, one level deeper than the key.
  Sample s = minimal();
  s.ids = {1, 2};
  s.px = std::pair<uint32_t, uint32_t>{3, 4};
  const std::string p = pretty(s);
  EXPECT_NE(p.find("  \"ids\": [\n    1,\n    2\n  ],\n  \"px\": [\n    3,\n    4\n  ],\n"), std::string::npos) << p;
}

TEST(Codec, NonFiniteFloatsAreWrittenAsNull) {
  Sample s = minimal();
  // JSON has no notation for NaN, so text and value both fall back to null.
  s.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(compact(s).find("\"ratio\":null"), std::string::npos);
  EXPECT_TRUE(encode_value(s)["ratio"].is_null());
  // A whole number in a floating-point field keeps its .0. The comma in the search string makes
  // sure that nothing follows 3.0.
  s.ratio = 3.0;
  EXPECT_NE(compact(s).find("\"ratio\":3.0,"), std::string::npos);
}

TEST(Codec, ValuesKeepTheirKeysInByteOrder) {
  const Report r{"/mnt/dest", true};
  EXPECT_EQ(compact(r), R"({"destination":"/mnt/dest","cancelled":true})");
  // The text writer follows the field order of the record, while the JSON library stores object
  // keys sorted, which puts cancelled first.
  EXPECT_EQ(encode_value(r).dump(), R"({"cancelled":true,"destination":"/mnt/dest"})");
  // Stray bytes in memory never make a value the JSON library cannot write.
  const Report bad{"a\xff" "b", false};
  // The byte ff is not valid UTF-8, and the library's dump throws on such strings by default. It
  // is replaced by U+FFFD, the bytes ef bf bd, both in values and in text. The literals are split
  // before the b because a hex escape would otherwise take it in as another digit.
  EXPECT_EQ(encode_value(bad).dump(), "{\"cancelled\":false,\"destination\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_EQ(compact(bad), "{\"destination\":\"a\xef\xbf\xbd" "b\",\"cancelled\":false}");
}

// The tag may stand anywhere in the object, so fields have to be kept until the variant is known
// and are decoded afterwards. Several messages follow from that, and differ from those of a plain
// record.
TEST(Codec, TaggedRecordsByTheirTag) {
  const Shape line{Shape::Line{3, Hue::Blue, false}};
  const Shape dot{Shape::Dot{}};
  struct TagCase {
    const char* name;
    std::string text;
    std::string error;
  };
  // The whole record is read before its fields are decoded, so a syntax error or a second tag
  // further on is reported ahead of a bad len. A repeated field is found at its second key even
  // when the tag comes last, as in column 14 of the row with two len keys. A kept enumeration
  // accepts {"blue":{}} as well as {"blue":null}, although a Hue decoded on its own refuses the
  // empty map. Array lengths leave out the tag: ["line",3,"blue",false,1] has length 4.
  const TagCase cases[] = {
      {"tag first", R"({"kind":"line","len":3,"hue":"blue"})", "decoded"},
      {"tag last", R"({"len":3,"hue":"blue","kind":"line"})", "decoded"},
      {"tag between, unknown keys", R"({"x":[1],"len":3,"kind":"line","y":{},"hue":"blue"})", "decoded"},
      {"array form", R"(["line",3,"blue"])", "decoded"},
      {"array form with the default", R"(["line",3,"blue",false])", "decoded"},
      {"no tag", R"({"len":3,"hue":"blue"})", "missing field `kind` at line 1 column 22"},
      {"empty object", "{}", "missing field `kind` at line 1 column 2"},
      {"empty array", "[]", "missing field `kind` at line 1 column 2"},
      {"tag twice", R"({"kind":"line","len":3,"kind":"line"})", "duplicate field `kind` at line 1 column 29"},
      {"tag twice, after the fields", R"({"len":3,"kind":"line","kind":"dot"})",
       "duplicate field `kind` at line 1 column 29"},
      {"unknown tag", R"({"kind":"circle"})", "unknown variant `circle`, expected `dot` or `line` at line 1 column 16"},
      {"tag in other case", R"({"len":3,"kind":"Line"})",
       "unknown variant `Line`, expected `dot` or `line` at line 1 column 22"},
      {"number tag", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"null tag", R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"neither object nor array", "7", "invalid type: integer `7`, expected internally tagged enum Shape at line 1 column 1"},
      {"field missing", R"({"kind":"line","len":3})", "missing field `hue` at line 1 column 23"},
      {"field twice", R"({"kind":"line","len":3,"len":4})", "duplicate field `len` at line 1 column 28"},
      {"field twice, tag last", R"({"len":3,"len":4,"kind":"line"})", "duplicate field `len` at line 1 column 14"},
      // Kept values: null is a unit value, enumerations follow the value rules.
      {"kept null", R"({"kind":"line","len":null,"hue":"red"})",
       "invalid type: unit value, expected u64 at line 1 column 25"},
      {"kept enumeration with {}", R"({"kind":"line","len":3,"hue":{"blue":{}}})", "decoded"},
      {"kept enumeration with null", R"({"kind":"line","len":3,"hue":{"blue":null}})", "decoded"},
      {"kept enumeration, empty map", R"({"kind":"line","len":3,"hue":{}})",
       "invalid value: map, expected map with a single key at line 1 column 31"},
      {"kept enumeration, two keys", R"({"kind":"line","len":3,"hue":{"red":null,"blue":null}})",
       "invalid value: map, expected map with a single key at line 1 column 53"},
      {"kept enumeration, not unit", R"({"kind":"line","len":3,"hue":{"blue":[1]}})",
       "invalid type: sequence, expected unit at line 1 column 41"},
      {"kept enumeration, unknown", R"({"kind":"line","len":3,"hue":{"pink":null}})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 42"},
      {"kept enumeration null", R"({"kind":"line","len":3,"hue":null})",
       "invalid type: unit value, expected string or map at line 1 column 33"},
      {"kept enumeration number", R"({"len":3,"hue":2,"kind":"line"})",
       "invalid type: integer `2`, expected string or map at line 1 column 16"},
      {"array too long", R"(["line",3,"blue",false,1])", "invalid length 4, expected 3 elements in sequence at line 1 column 25"},
      {"array too short", R"(["line",3])", "invalid length 1, expected struct variant Shape::Line with 3 elements at line 1 column 10"},
      {"array with only the tag", R"(["line"])", "invalid length 0, expected struct variant Shape::Line with 3 elements at line 1 column 8"},
      {"fieldless variant", R"({"kind":"dot"})", "decoded"},
      {"fieldless variant as array", R"(["dot"])", "decoded"},
      {"fieldless variant with an element", R"(["dot",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 9"},
      // A syntax error in the record comes before a field's decoding error,
      // wherever the tag stands.
      {"bad field then bad syntax, tag first", R"({"kind":"line","len":-1,"x":tru})", "expected ident at line 1 column 32"},
      {"bad field then bad syntax, tag last", R"({"len":-1,"x":tru,"kind":"line"})", "expected ident at line 1 column 18"},
      {"bad field then a second tag", R"({"kind":"line","len":-1,"kind":"dot"})",
       "duplicate field `kind` at line 1 column 30"},
      {"bad field alone", R"({"kind":"line","len":-1,"hue":"red"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {"bad field alone, tag last", R"({"len":-1,"hue":"red","kind":"line"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Shape>(c.text), c.error);
    if (c.error != "decoded") continue;
    const Shape s = decode_text<Shape>(c.text);
    // The rows that decode describe one of these two shapes, whatever their spelling.
    EXPECT_TRUE(s == line || s == dot);
    // The same from a value.
    EXPECT_EQ(decode_value<Shape>(json::parse(c.text)), s);
  }
  EXPECT_EQ(decode_text<Shape>(R"({"kind":"line","len":3,"hue":{"blue":{}}})"), line);
  // The tag is written ahead of the fields, and dashed appears even when false because it has a
  // default but no omit_if_default.
  EXPECT_EQ(compact(line), R"({"kind":"line","len":3,"hue":"blue","dashed":false})");
  EXPECT_EQ(compact(dot), R"({"kind":"dot"})");
  EXPECT_EQ(pretty(dot), "{\n  \"kind\": \"dot\"\n}");
  // In a value the tag is sorted like the other keys and lands between hue and len.
  EXPECT_EQ(encode_value(line).dump(), R"({"dashed":false,"hue":"blue","kind":"line","len":3})");
  EXPECT_EQ(decode_text<Shape>(pretty(line)), line);
}

TEST(Codec, TaggedRecordsFromAValue) {
  struct TagCase {
    const char* name;
    std::string text;
    std::string error;
  };
  // The tag is read directly, so a null there is called null, while a null in a kept field is
  // called a unit value. The same wording appears when the record comes from text.
  const TagCase cases[] = {
      {"no tag", R"({"len":3,"hue":"blue"})", "missing field `kind`"},
      {"empty array", "[]", "missing field `kind`"},
      {"unknown tag", R"({"kind":"circle"})", "unknown variant `circle`, expected `dot` or `line`"},
      {"number tag", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {"null tag", R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {"not a record", "true", "invalid type: boolean `true`, expected internally tagged enum Shape"},
      {"kept null", R"({"kind":"line","len":null,"hue":"red"})", "invalid type: unit value, expected u64"},
      {"kept enumeration null", R"({"kind":"line","len":3,"hue":null})",
       "invalid type: unit value, expected string or map"},
      {"kept enumeration, empty map", R"({"kind":"line","len":3,"hue":{}})",
       "invalid value: map, expected map with a single key"},
      {"array too long", R"(["line",3,"blue",false,1])", "invalid length 4, expected 3 elements in sequence"},
      {"array too short", R"(["line",3])", "invalid length 1, expected struct variant Shape::Line with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error<Shape>(json::parse(c.text)), c.error);
  }
}

TEST(Codec, KeptValuesCountInTheNesting) {
  // The tagged record is level 1; its kept value may add 126 more.
  auto with_depth = [](size_t n) {
    // Opens n brackets and closes them again, giving a list nested n deep. The dot variant has no
    // field x, yet the value counts, since it is kept before the tag's fields are matched.
    return R"({"kind":"dot","x":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  EXPECT_EQ(text_error<Shape>(with_depth(126)), "decoded");
  // One level for the record and 127 for the list exceed the limit. Reading stops at the bracket
  // that goes too far: 18 characters come before the list, so the 127th bracket is in column 145.
  EXPECT_EQ(text_error<Shape>(with_depth(127)), "recursion limit exceeded at line 1 column 145");
  // The same value under an unknown key of a plain record is skipped uncounted.
  const std::string plain = R"({"id":1,"name":"a","hue":"red","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // A depth of 5000 passes, so skipping an unknown key must not apply the limit that kept values
  // are under.
  EXPECT_EQ(text_error<Sample>(plain), "decoded");
}

TEST(Codec, ComposedFieldForms) {
  EXPECT_EQ(decode_text<Geometry>(R"({"order":[1,0,2]})"), (Geometry{std::vector<uint64_t>{1, 0, 2}}));
  EXPECT_EQ(decode_text<Geometry>(R"({"order":null})"), Geometry{});
  // An absent order reads as none without an or_default, so an optional built from nested forms
  // behaves like a plain optional field.
  EXPECT_EQ(decode_text<Geometry>("{}"), Geometry{});
  EXPECT_EQ(text_error<Geometry>(R"({"order":[1,-1]})"),
            "invalid value: integer `-1`, expected usize at line 1 column 14");
  EXPECT_EQ(value_error<Geometry>(json::parse(R"({"order":[0.5]})")), "invalid type: floating point `0.5`, expected usize");
  EXPECT_EQ(value_error<Geometry>(json::parse(R"({"order":7})")), "invalid type: integer `7`, expected a sequence");
  // An empty list and no list stay distinct in the text, [] against null.
  EXPECT_EQ(compact(Geometry{std::vector<uint64_t>{}}), R"({"order":[]})");
  EXPECT_EQ(compact(Geometry{}), R"({"order":null})");
}

TEST(Codec, U64ListFromValue) {
  EXPECT_EQ(u64_list_from_value(json::parse("[0,1,18446744073709551615]")),
            (std::vector<uint64_t>{0, 1, 18446744073709551615ull}));
  EXPECT_EQ(u64_list_from_value(json::array()), std::vector<uint64_t>{});
  struct ListCase {
    const char* text;
    const char* error;
  };
  // One bad element fails the whole list, and the message names neither its index nor a position.
  const ListCase cases[] = {
      {"[1,-1]", "invalid value: integer `-1`, expected u64"},
      {"[1,2.5]", "invalid type: floating point `2.5`, expected u64"},
      {"[1,\"2\"]", "invalid type: string \"2\", expected u64"},
      {"\"1,2\"", "invalid type: string \"1,2\", expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      u64_list_from_value(json::parse(c.text));
      // Reached only if nothing was thrown. Without it, an input that wrongly decodes would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.text(), c.error);
      // text() is the bare message, and display() puts the Portuguese prefix in front of it.
      EXPECT_EQ(e.display(), std::string("JSON inválido: ") + c.error);
    }
  }
}

// A list of u8 (a resident file's bytes) is written and read by a path of its
// own; it must give what the general forms give: nlohmann's text for the same
// numbers, and, read back, what a list of optional u8 (read element by
// element through the general number path) gives, value or error.
TEST(Codec, ByteListsAsTheGeneralForms) {
  std::vector<uint8_t> every(256);
  // The index is a size_t because a uint8_t could not reach 256, and the loop would never end.
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  // Covers no element, the smallest and largest byte, each byte once so that one, two and three
  // digits all occur, and a list of 1000.
  const std::vector<std::vector<uint8_t>> lists = {{}, {0}, {255}, every, std::vector<uint8_t>(1000, 7)};
  for (const auto& bytes : lists) {
    // These names hide the helpers compact and pretty inside the loop, so the encoders are called
    // directly with a string to append to.
    std::string compact, pretty;
    encode_compact(bytes, compact);
    EXPECT_EQ(compact, nlohmann::json(bytes).dump());
    encode_pretty(bytes, pretty);
    EXPECT_EQ(pretty, nlohmann::json(bytes).dump(2));
    EXPECT_EQ(decode_text<std::vector<uint8_t>>(compact), bytes);
    EXPECT_EQ(decode_text<std::vector<uint8_t>>(pretty), bytes);
  }
  // Inside a record and after other output: the writer's cursor and
  // separators carry on.
  std::string text = "x";
  // The encoder appends: the x already in the string must survive, and the commas between the
  // inner lists must be right even around the empty one.
  encode_compact(std::vector<std::vector<uint8_t>>{{1, 22}, {}, {200}}, text);
  EXPECT_EQ(text, "x[[1,22],[],[200]]");

  // Reduces a decode to one string that can be compared: [1,2] gives "1;2;", a failure gives its
  // message. It takes a callable and not a result, so that the exception is thrown inside the try.
  auto outcome = [](auto decoded) -> std::string {
    try {
      const auto list = decoded();
      std::string out;
      // An absent element would show as 999, which no u8 can be.
      for (const auto& b : list) out += std::to_string(static_cast<int>(b ? *b : 999)) + ";";
      return out;
    } catch (const CoreError& e) {
      return e.text();
    }
  };
  // Aimed at places where a reader of its own could drift from the general one: leading zeros, a
  // third or fourth digit that overflows as in 256 and 2550, fractions and exponents, signs,
  // blanks, and text that ends in the middle of a number or after a comma.
  const char* const texts[] = {
      "[]",      "[0]",     "[255,0,7]", " [ 1 ,\n2 ] ", "[01]",   "[00]",   "[256]",  "[2550]", "[999]",
      "[1.0]",   "[1e2]",   "[1E2]",     "[0.5]",        "[0e1]",  "[-0]",   "[-1]",   "[1,]",   "[1",
      "[1 2]",   "[12",     "[0",        "[255",         "[25x]",  "[\"a\"]", "[1,256]", "[true]", "[1,{}]",
      "[12345678901234567890123]",       "[3,",          "[,1]",   "[+1]",   "[0x1]",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    // The bytes are copied into optionals only so that outcome can handle both lists alike; the
    // decode itself is of plain u8.
    const std::string fast = outcome([&] {
      std::vector<std::optional<uint8_t>> out;
      for (uint8_t b : decode_text<std::vector<uint8_t>>(t)) out.emplace_back(b);
      return out;
    });
    const std::string general = outcome([&] { return decode_text<std::vector<std::optional<uint8_t>>>(t); });
    // Neither side has a fixed expected text here; the general path is the reference, so a change
    // in its messages has to be followed by the byte path.
    EXPECT_EQ(fast, general);
  }
}

}  // namespace
}  // namespace zelto
