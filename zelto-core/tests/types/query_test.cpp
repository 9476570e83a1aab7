/*
 * Pins how a Query and a Selection are decoded from JSON: defaults, accepted forms and exact error
 * messages. A Query comes either from a parsed value or straight from text, and the text route
 * adds a line and column to its errors. Both records may be an object with keys in free order or
 * an array in field order, and fields left out take their defaults. The tables use "decoded" for
 * input that must succeed; separate checks then look at what was stored.
 */
#include "types/query.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

TEST(Query, DefaultIsTheDecodingOfAnEmptyObject) {
  const Query d = default_query();
  EXPECT_EQ(d.offset, 0u);
  EXPECT_EQ(d.limit, 200u);
  Query want;
  // A default-constructed Query equals the decoded default, limit 200 included, so the other tests
  // can start from Query and set only the fields their input names.
  EXPECT_EQ(d, want);
  // This tests presence, not content: an optional holding false or 0 would count as set and fail
  // the check.
  EXPECT_FALSE(d.category || d.min_confidence || d.query || d.sort || d.folder || d.year || d.month ||
               d.undated || d.camera || d.origin || d.min_size || d.max_size || d.min_mp || d.has_gps ||
               d.dedupe);
  EXPECT_EQ(query_from_value(Json::object()), d);
  EXPECT_EQ(query_from_value(Json::array()), d);
}

TEST(Query, EveryFieldFromAnObjectAndFromAnArray) {
  // Values are picked at the edges: the largest u64, a negative year, a size of 0 and flags set to
  // false, which must stay distinct from absent. Month 13 is kept as given, since decoding checks
  // the type's range and not the calendar.
  Query want;
  want.category = Category::Video;
  want.min_confidence = Confidence::Medium;
  want.query = "Férias";
  want.sort = "date_asc";
  want.offset = 400;
  want.limit = 18446744073709551615ull;
  want.folder = "@carved";
  want.year = -44;
  want.month = 13;
  want.undated = false;
  want.camera = "Canon EOS 80D";
  want.origin = Origin::Carved;
  want.min_size = 0;
  want.max_size = 18446744073709551615ull;
  want.min_mp = 1;
  want.has_gps = true;
  want.dedupe = true;
  // The keys are out of field order, min_confidence uses the map form of a variant and note is
  // unknown, yet the result must equal the array form below.
  const Json object = Json::parse(R"({"dedupe":true,"has_gps":true,"min_mp":1,"max_size":18446744073709551615,
      "min_size":0,"origin":"carved","camera":"Canon EOS 80D","undated":false,"month":13,"year":-44,
      "folder":"@carved","limit":18446744073709551615,"offset":400,"sort":"date_asc","query":"Férias",
      "min_confidence":{"medium":null},"category":"video","note":"ignored"})");
  EXPECT_EQ(query_from_value(object), want);
  // An array has no names to go by, so the 17 values must stand in field order; adding or moving a
  // field changes what each position means.
  const Json array = Json::parse(R"(["video","medium","Férias","date_asc",400,18446744073709551615,"@carved",
      -44,13,false,"Canon EOS 80D","carved",0,18446744073709551615,1,true,true])");
  EXPECT_EQ(query_from_value(array), want);
  // min_mp given as an integer is the float 1.0.
  EXPECT_EQ(query_from_value(array).min_mp, 1.0);

  // A short array leaves the trailing fields at their defaults; null is absent.
  Query partial;
  partial.category = Category::Image;
  partial.offset = 5;
  // The 5 is the fifth element and so lands in offset; limit is sixth, beyond the end, and stays
  // at 200.
  EXPECT_EQ(query_from_value(Json::parse(R"(["image",null,null,null,5])")), partial);
}

TEST(Query, ValueDecodingEdgeCases) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  // Offset and limit are plain numbers with defaults: leaving them out is fine, but null is
  // refused, while for the optional fields null means absent. Integer fields refuse 2.0 though it
  // is whole, yet min_mp takes an integer. Limits are tested one step past the end: 4294967296 is
  // 2^32 for a u32 month and 9223372036854775808 is 2^63 for an i64 year. 18446744073709551616 is
  // 2^64, too big for any integer nlohmann holds, so it arrives as a double and is reported as
  // floating point.
  const Case cases[] = {
      {"limit null", R"({"limit":null})", "invalid type: null, expected usize"},
      {"sort null", R"({"sort":null})", "decoded"},
      {"offset negative", R"({"offset":-1})", "invalid value: integer `-1`, expected usize"},
      {"offset float", R"({"offset":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {"offset string", R"({"offset":"2"})", "invalid type: string \"2\", expected usize"},
      {"offset too large", R"({"offset":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {"unknown key off", R"({"off":5})", "decoded"},
      {"month 13", R"({"month":13})", "decoded"},
      {"month 0", R"({"month":0})", "decoded"},
      {"month beyond u32", R"({"month":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"month negative", R"({"month":-1})", "invalid value: integer `-1`, expected u32"},
      {"year beyond i64", R"({"year":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"year float", R"({"year":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"year lowest", R"({"year":-9223372036854775808})", "decoded"},
      {"min_size negative", R"({"min_size":-3})", "invalid value: integer `-3`, expected u64"},
      {"max_size boolean", R"({"max_size":true})", "invalid type: boolean `true`, expected u64"},
      {"min_mp negative fraction", R"({"min_mp":-0.5})", "decoded"},
      {"min_mp string", R"({"min_mp":"2"})", "invalid type: string \"2\", expected f64"},
      {"undated false", R"({"undated":false})", "decoded"},
      {"undated number", R"({"undated":1})", "invalid type: integer `1`, expected a boolean"},
      {"dedupe string", R"({"dedupe":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"query number", R"({"query":5})", "invalid type: integer `5`, expected a string"},
      {"camera array", R"({"camera":[]})", "invalid type: sequence, expected a string"},
      {"category with note", R"({"category":"image","note":"x"})", "decoded"},
      {"category capitalised", R"({"category":"Image"})",
       "unknown variant `Image`, expected one of `image`, `document`, `video`, `audio`, `archive`, `database`, "
       "`other`"},
      {"category as unit map", R"({"category":{"image":null}})", "decoded"},
      {"category map with 1", R"({"category":{"image":1}})", "invalid type: integer `1`, expected unit"},
      {"category empty map", R"({"category":{}})", "invalid value: map, expected map with a single key"},
      {"category number", R"({"category":3})", "invalid type: integer `3`, expected string or map"},
      {"min_confidence unknown", R"({"min_confidence":"best"})",
       "unknown variant `best`, expected one of `low`, `medium`, `high`"},
      {"origin null", R"({"origin":null})", "decoded"},
      // Keys are visited in byte order: limit fails before sort is looked at.
      {"first failing key in byte order", R"({"sort":1,"limit":null})", "invalid type: null, expected usize"},
      {"array with null offset", R"([null,null,null,null,null])", "invalid type: null, expected usize"},
      {"array of seventeen", R"([null,null,null,null,0,1,null,null,null,null,null,null,null,null,null,null,null])",
       "decoded"},
      {"array of eighteen",
       R"([null,null,null,null,0,1,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 18, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct Query"},
      {"string", R"("image")", "invalid type: string \"image\", expected struct Query"},
      {"number", "7", "invalid type: integer `7`, expected struct Query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<Query>(Json::parse(c.json)), c.want);
  }
  // What the decoded-but-odd cases hold.
  EXPECT_EQ(query_from_value(Json::parse(R"({"sort":null})")).sort, std::nullopt);
  // Keys must match in full: off is an unknown key and is ignored, not taken as short for offset.
  EXPECT_EQ(query_from_value(Json::parse(R"({"off":5})")).offset, 0u);
  EXPECT_EQ(query_from_value(Json::parse(R"({"month":13})")).month, 13u);
  EXPECT_EQ(query_from_value(Json::parse(R"({"undated":false})")).undated, false);
  EXPECT_EQ(query_from_value(Json::parse(R"({"min_mp":-0.5})")).min_mp, -0.5);
  // Nothing but category may differ from the defaults, which shows that the unknown note leaves no
  // trace.
  Query only_category;
  only_category.category = Category::Image;
  EXPECT_EQ(query_from_value(Json::parse(R"({"category":"image","note":"x"})")), only_category);
}

TEST(Query, TextDecodingEdgeCases) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"empty object", "{}", "decoded"},
      {"empty array", " [ ] ", "decoded"},
      {"limit null", R"({"limit":null})", "invalid type: null, expected usize at line 1 column 13"},
      {"repeated key", R"({"sort":"a","sort":"b"})", "duplicate field `sort` at line 1 column 18"},
      {"eighteen elements",
       "[null,null,null,null,0,1,null,null,null,null,null,null,null,null,null,null,null,\nnull]",
       "trailing characters at line 2 column 1"},
      {"second line", "{\n\"offset\": -1}", "invalid value: integer `-1`, expected usize at line 2 column 12"},
      {"category null", R"({"category":null})", "decoded"},
      {"followed by text", "{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<Query>(c.text), c.want);
  }
  // The same defaults must come out of the text route as out of the value route.
  EXPECT_EQ(query_from_json("{}"), default_query());
}

TEST(Query, FieldIdsFollowTheDeclaration) {
  struct Case {
    const char* key;
    std::optional<size_t> want;
  };
  // Ids count from 1 in field order, so dedupe, the last, has 17, the longest array a Query
  // accepts. The match is exact and case-sensitive; off, Limit and the empty key have no id,
  // written {} for an empty optional.
  const Case cases[] = {
      {"category", 1}, {"min_confidence", 2}, {"offset", 5}, {"limit", 6},  {"month", 9},
      {"min_mp", 15},  {"dedupe", 17},        {"off", {}},   {"Limit", {}}, {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(query_field_id(c.key), c.want);
  }
}

TEST(Selection, DecodingFromAValue) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  // All four fields are lists that default to empty, so a key may be left out but not be null,
  // unlike the optional fields of a Query. Elements are checked one by one, and the message names
  // the bad element's type or value, not its position. An array may hold at most four lists.
  const Case cases[] = {
      {"empty object", "{}", "decoded"},
      {"only folders", R"({"folders":["DCIM",""]})", "decoded"},
      {"ids null", R"({"ids":null})", "invalid type: null, expected a sequence"},
      {"folders null", R"({"folders":null})", "invalid type: null, expected a sequence"},
      {"ids negative element", R"({"ids":[1,-2]})", "invalid value: integer `-2`, expected u64"},
      {"exclude float element", R"({"exclude":[1.5]})", "invalid type: floating point `1.5`, expected u64"},
      {"exclude_folders number", R"({"exclude_folders":[1]})", "invalid type: integer `1`, expected a string"},
      {"ids an object", R"({"ids":{}})", "invalid type: map, expected a sequence"},
      {"null", "null", "invalid type: null, expected struct Selection"},
      {"string", R"("x")", "invalid type: string \"x\", expected struct Selection"},
      {"array of four", R"([[],[],[],[]])", "decoded"},
      {"array of five", R"([[],[],[],[],[]])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<Selection>(Json::parse(c.json)), c.want);
  }

  // The expected value lists its fields in declaration order: folders, ids, exclude,
  // exclude_folders.
  EXPECT_EQ(selection_from_value(Json::parse(R"({"folders":["DCIM"],"other":1})")),
            (Selection{{"DCIM"}, {}, {}, {}}));
  // The keys come in the reverse of field order, so a mix-up between the two number lists or the
  // two folder lists would show. The largest u64 must survive exactly, and the ids keep their
  // given order.
  EXPECT_EQ(selection_from_value(Json::parse(R"({"exclude_folders":["@carved"],"exclude":[7],"ids":[18446744073709551615,0],"folders":[""]})")),
            (Selection{{""}, {18446744073709551615ull, 0}, {7}, {"@carved"}}));
  // Two elements fill folders and ids; the two exclude lists stay empty.
  EXPECT_EQ(selection_from_value(Json::parse(R"([["a"],[1]])")), (Selection{{"a"}, {1}, {}, {}}));
}

}  // namespace
}  // namespace zelto
