/*
 * Checks how an ImageFormat is decoded from an already parsed JSON value, how it is shown as
 * debugging text, and how an ImageResult is written as indented JSON. The decoding table compares
 * through image_format_debug, so one expected string can be either the wanted record or the wanted
 * error. A fault in the debugging text can therefore show up as a decoding failure; the second
 * test checks that text on records built directly.
 */
#include "types/imaging.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// Takes its arguments in the order of the E01 members. Five strings in a row mean the compiler
// cannot catch a swap. Aff4 has another order, with examiner before the evidence number, so its
// initialisers cannot be copied from here.
ImageFormat e01(std::string case_number, std::string description, std::string evidence, std::string examiner,
                std::string notes, uint64_t segment_mib, uint32_t compression) {
  return {ImageFormat::E01{std::move(case_number), std::move(description), std::move(evidence), std::move(examiner),
                           std::move(notes), segment_mib, compression}};
}

TEST(ImageFormat, DecodingFromAValue) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;  // an error text, or the debugging text of the record
  };
  // A missing field takes its default: empty text, segment_mib 1500, compression 1. Keys the
  // chosen kind lacks are ignored without a type check, so `"segment_mib":"x"` passes for raw. A
  // null is called `null` at the tag or the top level but `unit value` inside a field. In array
  // form the tag is taken off before counting: `["raw",1]` has length 1, and the e01 array of nine
  // entries reports 8 against 7. Too few entries are filled with defaults.
  const Case cases[] = {
      {"e01 alone", R"({"kind":"e01"})",
       R"(E01 { case_number: "", description: "", evidence_number: "", examiner: "", notes: "", segment_mib: 1500, compression: 1 })"},
      {"aff4 ignores segment_mib", R"({"kind":"aff4","segment_mib":700})",
       R"(Aff4 { case_number: "", examiner: "", evidence_number: "", notes: "" })"},
      {"raw ignores every other key", R"({"segment_mib":"x","kind":"raw","examiner":null,"compression":-1})", "Raw"},
      {"kind after the fields", R"({"examiner":"Ana","compression":0,"kind":"e01"})",
       R"(E01 { case_number: "", description: "", evidence_number: "", examiner: "Ana", notes: "", segment_mib: 1500, compression: 0 })"},
      {"every e01 field",
       R"({"kind":"e01","case_number":"C-1","description":"HD","evidence_number":"7","examiner":"Ana","notes":"n","segment_mib":0,"compression":9,"x":[1]})",
       R"(E01 { case_number: "C-1", description: "HD", evidence_number: "7", examiner: "Ana", notes: "n", segment_mib: 0, compression: 9 })"},
      {"largest numbers", R"({"kind":"e01","segment_mib":18446744073709551615,"compression":4294967295})",
       R"(E01 { case_number: "", description: "", evidence_number: "", examiner: "", notes: "", segment_mib: 18446744073709551615, compression: 4294967295 })"},
      {"kind in capitals", R"({"kind":"E01"})", "unknown variant `E01`, expected one of `raw`, `e01`, `aff4`"},
      {"no kind", "{}", "missing field `kind`"},
      {"kind a number", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {"kind null", R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {"examiner null", R"({"kind":"e01","examiner":null})", "invalid type: unit value, expected a string"},
      {"aff4 notes null", R"({"kind":"aff4","notes":null})", "invalid type: unit value, expected a string"},
      {"segment_mib null", R"({"kind":"e01","segment_mib":null})", "invalid type: unit value, expected u64"},
      {"compression null", R"({"kind":"e01","compression":null})", "invalid type: unit value, expected u32"},
      {"compression beyond u32", R"({"kind":"e01","compression":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"segment_mib negative", R"({"kind":"e01","segment_mib":-1})", "invalid value: integer `-1`, expected u64"},
      {"segment_mib fraction", R"({"kind":"e01","segment_mib":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"examiner a number", R"({"kind":"e01","examiner":5})", "invalid type: integer `5`, expected a string"},
      {"a bare string", R"("raw")", "invalid type: string \"raw\", expected internally tagged enum ImageFormat"},
      {"null", "null", "invalid type: null, expected internally tagged enum ImageFormat"},
      {"empty array", "[]", "missing field `kind`"},
      {"array raw", R"(["raw"])", "Raw"},
      {"array raw with more", R"(["raw",1])", "invalid length 1, expected 0 elements in sequence"},
      {"array e01 short", R"(["e01","C-2","desc"])",
       R"(E01 { case_number: "C-2", description: "desc", evidence_number: "", examiner: "", notes: "", segment_mib: 1500, compression: 1 })"},
      {"array e01 full", R"(["e01","a","b","c","d","e",10,2])",
       R"(E01 { case_number: "a", description: "b", evidence_number: "c", examiner: "d", notes: "e", segment_mib: 10, compression: 2 })"},
      {"array e01 one too many", R"(["e01","a","b","c","d","e",10,2,0])",
       "invalid length 8, expected 7 elements in sequence"},
      {"array aff4 one too many", R"(["aff4","a","b","c","d","e"])",
       "invalid length 5, expected 4 elements in sequence"},
      {"array tag a number", R"([2])", "invalid type: integer `2`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = image_format_debug(image_format_from_value(Json::parse(c.json)));
    } catch (const CoreError& e) {
      // Another exception type is not caught here and fails the test. text() is the bare message,
      // without the prefix that display() adds.
      EXPECT_EQ(e.kind(), CoreError::Kind::Json);
      got = e.text();
    }
    // Serves both outcomes: if an input that should fail decodes instead, the record's text
    // appears here in place of the error.
    EXPECT_EQ(got, c.want);
  }
  // Compares the record itself once, since the table sees nothing but its debugging text.
  EXPECT_EQ(image_format_from_value(Json::parse(R"({"kind":"e01"})")), e01("", "", "", "", "", 1500, 1));
}

TEST(ImageFormat, DebugTextEscapesAndItsName) {
  struct Case {
    const char* name;
    ImageFormat format;
    const char* want;
  };
  const Case cases[] = {
      {"raw", {ImageFormat::Raw{}}, "Raw"},
      {"quotes and controls", e01("a\"b", "c\\d", "l1\nl2\t\r", "Zé", std::string("\x01\0", 2), 1, 0),
       R"(E01 { case_number: "a\"b", description: "c\\d", evidence_number: "l1\nl2\t\r", examiner: "Zé", notes: "\u{1}\0", segment_mib: 1, compression: 0 })"},
      {"aff4 with braces", {ImageFormat::Aff4{"{x}", "", "", ""}},
       R"(Aff4 { case_number: "{x}", examiner: "", evidence_number: "", notes: "" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = image_format_debug(c.format);
    EXPECT_EQ(text, c.want);
  }
  // What the audit trail keeps: the text up to the first space or "{".
  const std::pair<const char*, const char*> names[] = {{"raw", "Raw"}, {"e01", "E01"}, {"aff4", "Aff4"}};
  for (const auto& [kind, name] : names) {
    SCOPED_TRACE(kind);
    // The notes hold a space and a brace to show that a field's content cannot move the cut, since
    // the name comes first. `E01 { ...` is cut at index 3; `Raw` has neither character, so
    // find_first_of returns npos and substr keeps the whole text.
    const std::string text = image_format_debug(image_format_from_value(Json{{"kind", kind}, {"notes", "a b{c"}}));
    EXPECT_EQ(text.substr(0, text.find_first_of(" {")), name);
  }
}

TEST(ImageResult, CompanionFileText) {
  ImageResult none;
  none.bytes = 1048576;
  none.sha256 = "e3b0c442";
  none.md5 = "d41d8cd9";
  none.sha1 = "da39a3ee";
  const std::string empty_text = image_result_to_json(none);
  EXPECT_EQ(empty_text,
            "{\n"
            "  \"bytes\": 1048576,\n"
            "  \"sha256\": \"e3b0c442\",\n"
            "  \"md5\": \"d41d8cd9\",\n"
            "  \"sha1\": \"da39a3ee\",\n"
            "  \"bad_ranges\": [],\n"
            "  \"cancelled\": false\n"
            "}");
  // Seven line feeds for eight lines, because the text does not end in one.
  EXPECT_EQ(std::count(empty_text.begin(), empty_text.end(), '\n'), 7);  // eight lines

  ImageResult one = none;
  one.bad_ranges = {{4096, 4096}};
  const std::string one_text = image_result_to_json(one);
  // One range adds five lines: the single line `"bad_ranges": [],` becomes six, for the outer
  // brackets, the inner brackets and the two numbers.
  EXPECT_EQ(std::count(one_text.begin(), one_text.end(), '\n'), 12);  // thirteen lines

  ImageResult two;
  two.bytes = 18446744073709551615ull;
  // The second pair sums to more than 64 bits can hold; the numbers are written as given, unsigned
  // and in full.
  two.bad_ranges = {{0, 512}, {4096, 18446744073709551615ull}};
  two.cancelled = true;
  EXPECT_EQ(image_result_to_json(two),
            "{\n"
            "  \"bytes\": 18446744073709551615,\n"
            "  \"sha256\": \"\",\n"
            "  \"md5\": \"\",\n"
            "  \"sha1\": \"\",\n"
            "  \"bad_ranges\": [\n"
            "    [\n"
            "      0,\n"
            "      512\n"
            "    ],\n"
            "    [\n"
            "      4096,\n"
            "      18446744073709551615\n"
            "    ]\n"
            "  ],\n"
            "  \"cancelled\": true\n"
            "}");
  // The text is JSON that reads back to the same values.
  const Json back = Json::parse(image_result_to_json(two));
  EXPECT_EQ(back["bad_ranges"], Json::parse("[[0,512],[4096,18446744073709551615]]"));
  EXPECT_EQ(back["cancelled"], true);
}

}  // namespace
}  // namespace zelto
