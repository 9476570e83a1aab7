/*
 * Pins the JSON of RecoveredFile and RecoverReport: compact text in a fixed key order, a parsed
 * value whose keys come out sorted, and the errors for malformed text. The two record types nest,
 * since a report holds a list of recovered files and a list of failures written as two-element
 * arrays. Fields that may be left out on input (md5, sha1 and skipped) are filled with defaults
 * and always written back, so a decoded record can encode to more keys than it was read from.
 */
#include "types/recovery.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// Each hash has its own length and letter, so swapping two of them in the encoder or decoder
// changes the expected text. The id is the largest uint64_t, which a signed or floating-point
// detour would alter.
RecoveredFile photo() {
  return {UINT64_MAX, "fotos/IMG_0001.jpg", 2048, std::string(64, 'a'), std::string(32, 'b'), std::string(40, 'c'),
          Confidence::High, Origin::Carved, false};
}

// Every encoding here is compared as a whole string, which fixes key order and spacing. Reading it
// back then shows that nothing was lost.
TEST(Recovery, CompactForms) {
  const std::string file = test::compact(photo());
  EXPECT_EQ(file, R"({"id":18446744073709551615,"path":"fotos/IMG_0001.jpg","size":2048,"sha256":")" +
                      std::string(64, 'a') + R"(","md5":")" + std::string(32, 'b') + R"(","sha1":")" +
                      std::string(40, 'c') + R"(","confidence":"high","origin":"carved","partial":false})");
  EXPECT_EQ(decode_text<RecoveredFile>(file), photo());

  // Empty lists are written as [] and a zero skipped count is still written; no key disappears
  // because its value is empty.
  const RecoverReport empty{"/mnt/destino", {}, {}, 0, false, 0};
  EXPECT_EQ(test::compact(empty),
            R"({"destination":"/mnt/destino","recovered":[],"failed":[],"total_bytes":0,"cancelled":false,"skipped":0})");

  // The expected report reuses the file text from above, so a file must encode the same inside a
  // report as on its own. The failure becomes the array [7,"fim da origem"], not an object.
  const RecoverReport report{"/d", {photo()}, {{7, "fim da origem"}}, 2048, true, 1};
  const std::string text = test::compact(report);
  EXPECT_EQ(text, R"({"destination":"/d","recovered":[)" + file +
                      R"(],"failed":[[7,"fim da origem"]],"total_bytes":2048,"cancelled":true,"skipped":1})");
  EXPECT_EQ(decode_text<RecoverReport>(text), report);
}

TEST(Recovery, ValueFormListsKeysInByteOrder) {
  const RecoverReport report{"/d", {{3, "a/b.txt", 5, "s256", "m5", "s1", Confidence::Low, Origin::Ext, true}},
                             {{9, "erro"}}, 5, false, 0};
  // The nlohmann object sorts its keys by byte, unlike the compact text: sha1 comes before sha256
  // because '1' is less than '2', and cancelled moves to the front.
  EXPECT_EQ(encode_value(report).dump(),
            R"({"cancelled":false,"destination":"/d","failed":[[9,"erro"]],"recovered":[{"confidence":"low","id":3,)"
            R"("md5":"m5","origin":"ext","partial":true,"path":"a/b.txt","sha1":"s1","sha256":"s256","size":5}],)"
            R"("skipped":0,"total_bytes":5})");
  const RecoverReport big{"/d", {photo()}, {{UINT64_MAX, "x"}}, UINT64_MAX, false, 0};
  // Ids are read back as uint64_t because a double has only 53 bits of precision and would round
  // 18446744073709551615.
  const Json v = encode_value(big);
  EXPECT_EQ(v["recovered"][0]["id"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(v["failed"][0][0].get<uint64_t>(), UINT64_MAX);
}

// Each row wants either "decoded" or the full error with its column. Unknown members are skipped,
// but required ones must be present.
TEST(Recovery, RecoveredFileFromText) {
  const std::string h = std::string(64, '0');
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In array form the error gives the position where a required value was lacking, not the count
  // supplied. With four values, md5 and sha1 at positions 4 and 5 take their defaults and
  // confidence at position 6 is the first that can't, hence "invalid length 6" for both four and
  // six values. Leaving md5 out is accepted, but an explicit null is not.
  const Case cases[] = {
      {"no md5 nor sha1",
       R"({"id":1,"path":"p","size":2,"sha256":"h","confidence":"low","origin":"fat","partial":true})", "decoded"},
      {"md5 null", R"({"id":1,"md5":null})", "invalid type: null, expected a string at line 1 column 18"},
      {"extra member", R"({"id":1,"x":[1],"path":"p","size":2,"sha256":"h","confidence":"low","origin":"fat","partial":true})",
       "decoded"},
      {"id twice", R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {"no path nor partial", R"({"id":1,"size":2,"sha256":"h","confidence":"low","origin":"fat"})",
       "missing field `path` at line 1 column 64"},
      {"four values", R"([1,"p",2,"h"])", "invalid length 6, expected struct RecoveredFile with 9 elements at line 1 column 13"},
      {"six values", R"([1,"p",2,"h","",""])",
       "invalid length 6, expected struct RecoveredFile with 9 elements at line 1 column 19"},
      {"seven values", R"([1,"p",2,"h","","","low"])",
       "invalid length 7, expected struct RecoveredFile with 9 elements at line 1 column 25"},
      {"eight values", R"([1,"p",2,"h","","","low","fat"])",
       "invalid length 8, expected struct RecoveredFile with 9 elements at line 1 column 31"},
      {"nine values", R"([1,"p",2,"h","","","low","fat",false])", "decoded"},
      {"ten values", R"([1,"p",2,"h","","","low","fat",false,1])", "trailing characters at line 1 column 38"},
      {"negative id", R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"confidence High", R"({"confidence":"High"})",
       "unknown variant `High`, expected one of `low`, `medium`, `high` at line 1 column 20"},
      {"origin as unit map", R"([1,"p",2,"h","","","low",{"refs":null},false])", "decoded"},
      {"partial null", R"({"partial":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {"a number", "5", "invalid type: integer `5`, expected struct RecoveredFile at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<RecoveredFile>(c.text), c.want);
  }
  // Rows are picked by index here and below, so cases[0] must stay the one without hashes and
  // cases[2] the one with an extra member.
  const RecoveredFile bare = decode_text<RecoveredFile>(cases[0].text);
  EXPECT_EQ(bare.md5, "");
  EXPECT_EQ(bare.sha1, "");
  // The hashes that were absent on input are written as empty strings, so reading and writing
  // again isn't byte for byte the same.
  EXPECT_EQ(test::compact(bare),
            R"({"id":1,"path":"p","size":2,"sha256":"h","md5":"","sha1":"","confidence":"low","origin":"fat","partial":true})");
  EXPECT_EQ(decode_text<RecoveredFile>(R"([1,"p",2,"h","","","low",{"refs":null},false])").origin, Origin::Refs);
  // The skipped member x leaves no trace: both records encode to the same text.
  EXPECT_EQ(test::compact(decode_text<RecoveredFile>(cases[2].text)), test::compact(bare));
}

TEST(Recovery, RecoverReportFromText) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
  // Only skipped may be left out, and in array form it is last, so five values decode while four
  // stop at the missing cancelled flag with length 4. A failure must have exactly two elements:
  // one is an invalid length, and a third is reported as trailing characters where it starts.
  const Case cases[] = {
      {"no skipped", R"({"destination":"/d","recovered":[],"failed":[],"total_bytes":0,"cancelled":false})", "decoded"},
      {"five values", R"(["/d",[],[[1,"e"]],0,true])", "decoded"},
      {"four values", R"(["/d",[],[],0])", "invalid length 4, expected struct RecoverReport with 6 elements at line 1 column 14"},
      {"seven values", R"(["/d",[],[],0,true,0,1])", "trailing characters at line 1 column 22"},
      {"skipped null", R"({"skipped":null})", "invalid type: null, expected u64 at line 1 column 15"},
      {"failed element a number", R"({"failed":[5]})", "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 12"},
      {"failure of one", R"({"failed":[[1]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 14"},
      {"failure of three", R"({"failed":[[1,"a",2]]})", "trailing characters at line 1 column 19"},
      {"failure text a number", R"({"failed":[[1,2]]})", "invalid type: integer `2`, expected a string at line 1 column 15"},
      {"recovered an object", R"({"recovered":{}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {"recovered element bad", R"({"recovered":[{"id":"1"}]})", "invalid type: string \"1\", expected u64 at line 1 column 23"},
      {"no destination", R"({"recovered":[],"failed":[],"total_bytes":0,"cancelled":false})",
       "missing field `destination` at line 1 column 62"},
      {"cancelled twice", R"({"cancelled":true,"cancelled":true})", "duplicate field `cancelled` at line 1 column 29"},
      {"a string", R"("r")", "invalid type: string \"r\", expected struct RecoverReport at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<RecoverReport>(c.text), c.want);
  }
  // Depends on the first row being the one without skipped. The default is 0, and the key then
  // appears in the output.
  const RecoverReport no_skip = decode_text<RecoverReport>(cases[0].text);
  EXPECT_EQ(no_skip.skipped, 0u);
  EXPECT_EQ(test::compact(no_skip),
            R"({"destination":"/d","recovered":[],"failed":[],"total_bytes":0,"cancelled":false,"skipped":0})");
  const RecoverReport five = decode_text<RecoverReport>(cases[1].text);
  // Row 1 is the five-value array; its nested [1,"e"] must become one failure with id 1, and
  // skipped takes its default.
  EXPECT_EQ(five.failed, (std::vector<RecoverFailure>{{1, "e"}}));
  EXPECT_TRUE(five.cancelled);
  EXPECT_EQ(five.skipped, 0u);
}

}  // namespace
}  // namespace zelto
