/*
 * Pins the JSON form of an optional RaidSpec in both directions, along with the exact error
 * wording when input is refused. Encoding goes through test::compact. Decoding is checked by two
 * routes, raw text through decode_text and an already parsed nlohmann value through decode_value,
 * because they word some errors differently and only text errors carry a line and column. The
 * table tests pass each row to test::text_error or test::value_error, which give the string
 * "decoded" when the input is accepted.
 */
#include "types/raid.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using OptRaid = std::optional<RaidSpec>;

// An absent spec and a spec with nothing set are different values: the first is a bare null, the
// second an object whose four keys are null.
TEST(RaidSpec, WritesEveryKeyAbsentPartsAsNull) {
  EXPECT_EQ(test::compact(OptRaid{}), "null");
  EXPECT_EQ(test::compact(OptRaid{RaidSpec{}}), R"({"level":null,"chunk_kb":null,"layout":null,"order":null})");
  // Fields are filled by position, so the last two {} leave missing and data_offset_kb absent and
  // neither key is written. For an optional vector {} means absent, while an explicit empty vector
  // is present and written as [].
  const RaidSpec full{RaidLevel::R5, 64, RaidLayout::LeftSymmetric, std::vector<uint64_t>{1, 0, 2}, {}, {}};
  const std::string text = test::compact(OptRaid{full});
  EXPECT_EQ(text, R"({"level":"r5","chunk_kb":64,"layout":"left-symmetric","order":[1,0,2]})");
  EXPECT_EQ(decode_text<OptRaid>(text), full);
  EXPECT_EQ(decode_value<OptRaid>(Json::parse(text)), full);
  // An order given empty is present, not absent.
  EXPECT_EQ(test::compact(OptRaid{RaidSpec{std::nullopt, std::nullopt, std::nullopt, std::vector<uint64_t>{}, {}, {}}}),
            R"({"level":null,"chunk_kb":null,"layout":null,"order":[]})");
  // Every name of both enumerations reads back.
  for (size_t i = 0; i < EnumNames<RaidLevel>::names.size(); ++i) {
    // The casts need both enumerations to be numbered from 0 without gaps. There are seven levels
    // but six layouts, so the remainder wraps: i = 5 takes the last layout and i = 6 pairs the
    // last level with layout 0 again.
    const RaidSpec r{static_cast<RaidLevel>(i), std::nullopt, static_cast<RaidLayout>(i % 6), std::nullopt, {}, {}};
    EXPECT_EQ(decode_text<OptRaid>(test::compact(OptRaid{r})), r);
  }
}

// A degraded array and a data offset travel in two keys written only when
// given: what earlier versions wrote still reads, and what they read (they
// skip keys they do not know) is unchanged for every geometry without them.
TEST(RaidSpec, MissingPositionsAndDataOffset) {
  const RaidSpec degraded{RaidLevel::R5, 64, RaidLayout::LeftSymmetric, std::vector<uint64_t>{1, 0},
                          std::vector<uint64_t>{2}, 1024};
  const std::string text = test::compact(OptRaid{degraded});
  // The two optional keys follow the four fixed ones, missing before data_offset_kb, so this
  // string fixes their place as well as their presence.
  EXPECT_EQ(text,
            R"({"level":"r5","chunk_kb":64,"layout":"left-symmetric","order":[1,0],"missing":[2],"data_offset_kb":1024})");
  EXPECT_EQ(decode_text<OptRaid>(text), degraded);
  EXPECT_EQ(decode_value<OptRaid>(Json::parse(text)), degraded);
  // An old session's text: both absent.
  const OptRaid old = decode_text<OptRaid>(R"({"level":"r5","chunk_kb":64,"layout":"left-symmetric","order":[1,0,2]})");
  // Stops the test here if the text decoded to an absent spec, since the next lines dereference
  // it.
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->missing);
  EXPECT_FALSE(old->data_offset_kb);
  // The array form keeps its four values; the new keys are the object's.
  EXPECT_EQ(test::text_error<OptRaid>(R"(["r5",64,"left-symmetric",[0],[1]])"),
            "trailing characters at line 1 column 31");
  // The two routes refuse the same array differently. The text reader takes four values and stops
  // where the fifth begins, at column 31, while the value route knows the full length and reports
  // 5.
  EXPECT_EQ(test::value_error<OptRaid>(Json::parse(R"(["r5",64,"left-symmetric",[0],[1]])")),
            "invalid length 5, expected fewer elements in array");
  // Column 14 is the last character of -1: a number is read whole before its range is judged. List
  // elements are named usize in errors, single numbers u64.
  EXPECT_EQ(test::text_error<OptRaid>(R"({"missing":[-1]})"),
            "invalid value: integer `-1`, expected usize at line 1 column 14");
  EXPECT_EQ(test::text_error<OptRaid>(R"({"data_offset_kb":"1M"})"),
            "invalid type: string \"1M\", expected u64 at line 1 column 22");
}

// Rows that decode are also compared with an expected value, so a key that is wrongly dropped or
// misread can't pass as merely accepted.
TEST(RaidSpec, FromText) {
  const RaidSpec none{};
  struct Case {
    const char* name;
    const char* text;
    std::string want;  // the error, or "decoded"
    // Stays nullopt in the error rows, where it isn't compared. A row that wants "decoded" must
    // set it unless absence is the expected result.
    OptRaid value = std::nullopt;
  };
  // Columns depend on how far the reader got. A bad string or number is reported at its last
  // character ("raid5" ends at 16), a repeated key at the end of its second name (21), and a
  // container of the wrong type at the character before its bracket, so {} for order gives 9, the
  // colon.
  const Case cases[] = {
      {"null is no RAID", "null", "decoded", std::nullopt},
      {"empty object: discover everything", "{}", "decoded", none},
      {"level null is absent", R"({"level":null})", "decoded", none},
      {"level as unit map", R"({"level":{"r6":null}})", "decoded", RaidSpec{RaidLevel::R6, {}, {}, {}, {}, {}}},
      {"unknown key chunk skipped", R"({"chunk":64})", "decoded", none},
      {"array of four with null order", R"(["r5",64,"left-symmetric",null])", "decoded",
       RaidSpec{RaidLevel::R5, 64, RaidLayout::LeftSymmetric, {}, {}, {}}},
      {"array of four nulls", "[null,null,null,null]", "decoded", none},
      {"raid5", R"({"level":"raid5"})",
       "unknown variant `raid5`, expected one of `linear`, `r0`, `r1`, `r4`, `r5`, `r6`, `r10` at line 1 column 16"},
      {"R5 upper case", R"({"level":"R5"})",
       "unknown variant `R5`, expected one of `linear`, `r0`, `r1`, `r4`, `r5`, `r6`, `r10` at line 1 column 13"},
      {"layout with underscore", R"({"layout":"left_symmetric"})",
       "unknown variant `left_symmetric`, expected one of `left-asymmetric`, `right-asymmetric`, `left-symmetric`, "
       "`right-symmetric`, `parity-first`, `parity-last` at line 1 column 26"},
      {"level unit map with 1", R"({"level":{"r6":1}})", "invalid type: integer `1`, expected unit at line 1 column 16"},
      {"level number", R"({"level":5})", "expected value at line 1 column 10"},
      {"level empty map", R"({"level":{}})", "expected value at line 1 column 11"},
      {"two values", R"(["r5",64])", "invalid length 2, expected struct RaidSpec with 4 elements at line 1 column 9"},
      {"empty array", "[]", "invalid length 0, expected struct RaidSpec with 4 elements at line 1 column 2"},
      {"five values", R"(["r5",64,"left-symmetric",null,1])", "trailing characters at line 1 column 32"},
      {"order -1", R"({"order":[-1]})", "invalid value: integer `-1`, expected usize at line 1 column 12"},
      {"order element a string", R"({"order":["a"]})", "invalid type: string \"a\", expected usize at line 1 column 13"},
      {"order an object", R"({"order":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {"chunk 64.5", R"({"chunk_kb":64.5})", "invalid type: floating point `64.5`, expected u64 at line 1 column 16"},
      {"chunk -1", R"({"chunk_kb":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {"level twice", R"({"level":"r5","level":"r6"})", "duplicate field `level` at line 1 column 21"},
      {"a number", "5", "invalid type: integer `5`, expected struct RaidSpec at line 1 column 1"},
      {"a string", R"("r5")", "invalid type: string \"r5\", expected struct RaidSpec at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<OptRaid>(c.text), c.want);
    // The guard looks at the wanted result, not the actual one, so error rows never reach
    // decode_text.
    if (c.want == "decoded") {
      EXPECT_EQ(decode_text<OptRaid>(c.text), c.value);
    }
  }
}

// The value route has no source positions, so these messages end without a line and column.
// Several rows repeat a text case to show where the wording differs.
TEST(RaidSpec, FromValue) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  // A level given as 5 or as {} is just "expected value" in text, but here it is described by type
  // or by the single-key rule. An object with two level names is refused too, as only one name
  // with a null value can stand for a variant.
  const Case cases[] = {
      {"null", "null", "decoded"},
      {"empty object", "{}", "decoded"},
      {"unit map", R"({"level":{"r6":null},"layout":{"parity-last":null}})", "decoded"},
      {"level number", R"({"level":5})", "invalid type: integer `5`, expected string or map"},
      {"level empty map", R"({"level":{}})", "invalid value: map, expected map with a single key"},
      {"level two keys", R"({"level":{"r5":null,"r6":null}})", "invalid value: map, expected map with a single key"},
      {"level unit map with 1", R"({"level":{"r6":1}})", "invalid type: integer `1`, expected unit"},
      {"level R5", R"({"level":"R5"})",
       "unknown variant `R5`, expected one of `linear`, `r0`, `r1`, `r4`, `r5`, `r6`, `r10`"},
      {"two values", R"(["r5",64])", "invalid length 2, expected struct RaidSpec with 4 elements"},
      {"five values", R"(["r5",64,"left-symmetric",null,1])", "invalid length 5, expected fewer elements in array"},
      {"order -1", R"({"order":[-1]})", "invalid value: integer `-1`, expected usize"},
      {"chunk 64.5", R"({"chunk_kb":64.5})", "invalid type: floating point `64.5`, expected u64"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct RaidSpec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<OptRaid>(Json::parse(c.json)), c.want);
  }
  // A null value gives an absent spec, not a RaidSpec with empty fields.
  EXPECT_EQ(decode_value<OptRaid>(Json(nullptr)), std::nullopt);
  // The parentheses around the expected RaidSpec keep the preprocessor from taking its commas as
  // macro argument separators.
  EXPECT_EQ(decode_value<OptRaid>(Json::parse(R"({"level":{"r6":null},"layout":{"parity-last":null}})")),
            (RaidSpec{RaidLevel::R6, {}, RaidLayout::ParityLast, {}, {}, {}}));
}

}  // namespace
}  // namespace zelto
