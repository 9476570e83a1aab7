/*
 * Pins the JSON form of the scan options in both directions: the exact text written, and the
 * record or exact error message that decoding gives. Decoding goes through two entrances,
 * decode_text over raw text and decode_value over an already parsed nlohmann value; their messages
 * differ, as errors from text carry a line and column. The success tests compare whole records
 * with ==, while the two failure tests walk tables of input and expected message, in which the
 * word decoded stands for success. A changed key, key order, default or message therefore shows up
 * here.
 */
#include "types/scan_options.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// The written form of a record where the mode alone was given. The limit 8589934592 is 8 * 2^30,
// that is 8 GiB. There is no discovered key: that list is written when it holds something, as
// EveryMemberRoundTrips shows, so an empty one leaves no trace.
constexpr const char* kQuickDefaults =
    R"({"mode":"quick","include_allocated":false,"categories":[],"max_carve_size":8589934592,)"
    R"("assembly":{"raid":null,"members":[],"secrets":[],"remember_keys":false,"keys":[]},)"
    R"("extra_parts":[],"covered":[],"skip_primary":false,"references":[]})";

// The record in memory defaults to Deep, yet JSON must still name a mode: FromText expects {} and
// [] to fail. The values filled in by decoding cover the other members.
TEST(ScanOptions, DefaultRecord) {
  const ScanOptions d = default_scan_options();
  EXPECT_EQ(d.mode, ScanMode::Deep);
  EXPECT_FALSE(d.include_allocated);
  EXPECT_TRUE(d.categories.empty());
  EXPECT_EQ(d.max_carve_size, 8589934592u);
  EXPECT_EQ(d.assembly, Assembly{});
  EXPECT_FALSE(d.assembly.raid.has_value());
  EXPECT_TRUE(d.extra_parts.empty());
  EXPECT_TRUE(d.covered.empty());
  EXPECT_FALSE(d.skip_primary);
  EXPECT_TRUE(d.references.empty());
  // An array holding only the mode deep is the default record, from text and from a value.
  EXPECT_EQ(decode_text<ScanOptions>(R"(["deep"])"), d);
  EXPECT_EQ(decode_value<ScanOptions>(Json::parse(R"(["deep"])")), d);
}

TEST(ScanOptions, OnlyModeGivenTakesEveryDefaultAndWritesAllNine) {
  const ScanOptions o = decode_text<ScanOptions>(R"({"mode":"quick"})");
  // Starts from the defaults the struct itself carries, so the comparison ties them to the values
  // the decoder fills in. If the two drift apart, this fails.
  ScanOptions want;
  want.mode = ScanMode::Quick;
  EXPECT_EQ(o, want);
  EXPECT_EQ(decode_value<ScanOptions>(Json::parse(R"({"mode":"quick"})")), want);
  EXPECT_EQ(test::compact(o), kQuickDefaults);
  // An extra key is read past and gone when written again.
  EXPECT_EQ(test::compact(decode_text<ScanOptions>(R"({"x":{"y":[1,2]},"mode":"quick"})")), kQuickDefaults);
}

TEST(ScanOptions, EveryMemberRoundTrips) {
  ScanOptions o;
  o.mode = ScanMode::Deep;
  o.include_allocated = true;
  // The repeated Image must survive: the list keeps order and duplicates and is not reduced to a
  // set.
  o.categories = {Category::Image, Category::Other, Category::Image};
  // The largest 64-bit value fits neither a signed integer nor, exactly, a double, so a detour
  // through either would change the digits.
  o.max_carve_size = UINT64_MAX;
  o.assembly.members = {"/dev/sdb"};
  // Positional, in the order index, start, len, fs, label, lost, encrypted, table_type. 1 << 20 is
  // 1048576, and the two nullopt members are written as null, not left out.
  o.extra_parts = {{4, 1 << 20, 4096, FsKind::Lvm, "vg0/root", false, std::nullopt, std::nullopt}};
  o.covered = {512, 1048576};
  o.skip_primary = true;
  // A filled list adds a tenth key after references: 2 << 20 gives start 2097152 and 1 << 20 gives
  // len 1048576.
  o.discovered = {{2 << 20, 1 << 20}};
  o.references = {"/videos/ref \"A\".mp4"};
  const std::string text = test::compact(o);
  EXPECT_EQ(text,
            R"({"mode":"deep","include_allocated":true,"categories":["image","other","image"],)"
            R"("max_carve_size":18446744073709551615,)"
            R"("assembly":{"raid":null,"members":["/dev/sdb"],"secrets":[],"remember_keys":false,"keys":[]},)"
            R"("extra_parts":[{"index":4,"start":1048576,"len":4096,"fs":"lvm","label":"vg0/root","lost":false,)"
            R"("encrypted":null,"table_type":null}],"covered":[512,1048576],"skip_primary":true,)"
            R"("references":["/videos/ref \"A\".mp4"],"discovered":[{"start":2097152,"len":1048576}]})");
  EXPECT_EQ(decode_text<ScanOptions>(text), o);
  EXPECT_EQ(decode_value<ScanOptions>(Json::parse(text)), o);
}

// A mode may come as a string or as a map with one key whose value is null, so {"deep":null} means
// the same as "deep". An explicit null is not the same as an absent key: the members tried with
// null here have defaults but still refuse it.
TEST(ScanOptions, FromText) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
  // Columns count from 1. In {"mode":"fast"} the value spans columns 9 to 14, so the unknown
  // variant is reported at 14. A missing field is noticed at the closing brace, hence column 2 for
  // {}. A repeated key is refused once its name is read: the second mode ends at column 21, before
  // its value.
  const Case cases[] = {
      {"empty object", "{}", "missing field `mode` at line 1 column 2"},
      {"empty array", "[]", "invalid length 0, expected struct ScanOptions with 9 elements at line 1 column 2"},
      {"a string", R"("deep")", "invalid type: string \"deep\", expected struct ScanOptions at line 1 column 6"},
      {"null", "null", "invalid type: null, expected struct ScanOptions at line 1 column 4"},
      {"include_allocated null", R"({"mode":"deep","include_allocated":null})",
       "invalid type: null, expected a boolean at line 1 column 39"},
      {"mode fast", R"({"mode":"fast"})", "unknown variant `fast`, expected `quick` or `deep` at line 1 column 14"},
      {"mode Deep", R"({"mode":"Deep"})", "unknown variant `Deep`, expected `quick` or `deep` at line 1 column 14"},
      {"mode as unit map", R"({"mode":{"deep":null}})", "decoded"},
      {"mode unit map with 1", R"({"mode":{"deep":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {"mode null", R"({"mode":null})", "expected value at line 1 column 9"},
      {"mode unit map, second key", R"({"mode":{"deep":null,"x":null}})", "expected value at line 1 column 20"},
      {"mode unit map unclosed", R"({"mode":{"deep":null)", "EOF while parsing an object at line 1 column 20"},
      {"mode twice", R"({"mode":"deep","mode":"quick"})", "duplicate field `mode` at line 1 column 21"},
      {"ten values", R"(["deep",false,[],1,{},[],[],false,[],1])", "trailing characters at line 1 column 38"},
      {"nine values", R"(["deep",false,[],1,{},[],[],false,[]])", "decoded"},
      {"max_carve_size -1", R"({"mode":"deep","max_carve_size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {"max_carve_size 1.0", R"({"mode":"deep","max_carve_size":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 35"},
      {"max_carve_size null", R"({"mode":"deep","max_carve_size":null})",
       "invalid type: null, expected u64 at line 1 column 36"},
      {"assembly null", R"({"mode":"deep","assembly":null})",
       "invalid type: null, expected struct Assembly at line 1 column 30"},
      {"categories null", R"({"mode":"deep","categories":null})",
       "invalid type: null, expected a sequence at line 1 column 32"},
      {"category capital", R"({"mode":"deep","categories":["Image"]})",
       "unknown variant `Image`, expected one of `image`, `document`, `video`, `audio`, `archive`, `database`, "
       "`other` at line 1 column 36"},
      {"covered element a string", R"({"mode":"deep","covered":["a"]})",
       "invalid type: string \"a\", expected u64 at line 1 column 29"},
      {"covered negative", R"({"mode":"deep","covered":[-5]})",
       "invalid value: integer `-5`, expected u64 at line 1 column 28"},
      {"reference a number", R"({"mode":"deep","references":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      {"skip_primary 0", R"({"mode":"deep","skip_primary":0})",
       "invalid type: integer `0`, expected a boolean at line 1 column 31"},
      {"extra part lacks lost", R"({"mode":"deep","extra_parts":[{"index":1,"start":0,"len":0,"fs":"ntfs"}]})",
       "missing field `lost` at line 1 column 71"},
      {"assembly secret bad", R"({"mode":"deep","assembly":{"secrets":[{"kind":"pin"}]}})",
       "unknown variant `pin`, expected one of `password`, `recovery`, `keyfile`, `key` at line 1 column 51"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<ScanOptions>(c.text), c.want);
  }
  // The table shows that the map form is accepted but not what it yields, so the value is checked
  // here.
  EXPECT_EQ(decode_text<ScanOptions>(R"({"mode":{"deep":null}})").mode, ScanMode::Deep);
}

TEST(ScanOptions, FromValue) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  // Without text there are no positions, and some inputs fail in another way. An array of ten is
  // measured whole and reported as length 10, where the text reader stops at the tenth value with
  // trailing characters. A null mode names the types allowed, where the text reader says expected
  // value.
  const Case cases[] = {
      {"empty object", "{}", "missing field `mode`"},
      {"null", "null", "invalid type: null, expected struct ScanOptions"},
      {"empty array", "[]", "invalid length 0, expected struct ScanOptions with 9 elements"},
      {"ten values", R"(["deep",false,[],1,{},[],[],false,[],1])", "invalid length 10, expected fewer elements in array"},
      {"include_allocated null", R"({"mode":"deep","include_allocated":null})", "invalid type: null, expected a boolean"},
      {"mode null", R"({"mode":null})", "invalid type: null, expected string or map"},
      {"mode fast", R"({"mode":"fast"})", "unknown variant `fast`, expected `quick` or `deep`"},
      {"mode unit map", R"({"mode":{"deep":null}})", "decoded"},
      {"mode unit map with 1", R"({"mode":{"deep":1}})", "invalid type: integer `1`, expected unit"},
      {"mode empty map", R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {"max_carve_size -1", R"({"mode":"deep","max_carve_size":-1})", "invalid value: integer `-1`, expected u64"},
      {"assembly null", R"({"mode":"deep","assembly":null})", "invalid type: null, expected struct Assembly"},
      {"covered not a list", R"({"mode":"deep","covered":5})", "invalid type: integer `5`, expected a sequence"},
      {"extra part a number", R"({"mode":"deep","extra_parts":[5]})",
       "invalid type: integer `5`, expected struct PartInfo"},
      {"references null", R"({"mode":"deep","references":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Json::parse runs first, so every row must be well-formed JSON; cut-off text and repeated
    // keys can be tested in FromText alone.
    EXPECT_EQ(test::value_error<ScanOptions>(Json::parse(c.json)), c.want);
  }
  // The list of unsigned integers the options share with other requests.
  EXPECT_EQ(u64_list_from_value(Json::parse("[0,18446744073709551615]")), (std::vector<uint64_t>{0, UINT64_MAX}));
}

}  // namespace
}  // namespace zelto
