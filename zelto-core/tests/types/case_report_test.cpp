#include "types/case_report.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

TEST(CaseInfo, DecodingFromAValue) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
    CaseInfo record;  // when decoded
  };
  const Case cases[] = {
      {"empty object", "{}", "decoded", {}},
      {"every key", R"({"notes":"n","organization":"PF","examiner":"Ana","case_id":"123/2024","x":{}})", "decoded",
       {"123/2024", "Ana", "PF", "n"}},
      {"array of two", R"(["c","e"])", "decoded", {"c", "e", "", ""}},
      {"array of four", R"(["c","e","o","n"])", "decoded", {"c", "e", "o", "n"}},
      {"array of five", R"(["c","e","o","n","x"])", "invalid length 5, expected fewer elements in array", {}},
      {"examiner null", R"({"examiner":null})", "invalid type: null, expected a string", {}},
      {"notes a number", R"({"notes":1})", "invalid type: integer `1`, expected a string", {}},
      {"array element null", R"(["c",null])", "invalid type: null, expected a string", {}},
      {"null", "null", "invalid type: null, expected struct CaseInfo", {}},
      {"string", R"("c")", "invalid type: string \"c\", expected struct CaseInfo", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json v = Json::parse(c.json);
    EXPECT_EQ(test::value_error<CaseInfo>(v), c.want);
    if (c.want == "decoded") {
      EXPECT_EQ(case_info_from_value(v), c.record);
    }
  }
}

TEST(Hashes, DecodingFromAValue) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {"all three", R"({"sha256":"c","md5":"a","sha1":"b","crc":"d"})", "decoded"},
      {"array of three", R"(["a","b","c"])", "decoded"},
      {"without md5", R"({"sha1":"b","sha256":"c"})", "missing field `md5`"},
      {"only md5", R"({"md5":"a"})", "missing field `sha1`"},
      {"without sha256", R"({"md5":"a","sha1":"b"})", "missing field `sha256`"},
      {"capitalised keys", R"({"MD5":"a","SHA1":"b","SHA256":"c"})", "missing field `md5`"},
      {"md5 null", R"({"md5":null,"sha1":"b","sha256":"c"})", "invalid type: null, expected a string"},
      {"sha1 a number", R"({"md5":"a","sha1":1,"sha256":"c"})", "invalid type: integer `1`, expected a string"},
      {"array of two", R"(["a","b"])", "invalid length 2, expected struct Hashes with 3 elements"},
      {"empty array", "[]", "invalid length 0, expected struct Hashes with 3 elements"},
      {"array of four", R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {"number", "7", "invalid type: integer `7`, expected struct Hashes"},
      {"boolean", "false", "invalid type: boolean `false`, expected struct Hashes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<Hashes>(Json::parse(c.json)), c.want);
  }
  EXPECT_EQ(hashes_from_value(Json::parse(R"({"sha256":"c","md5":"a","sha1":"b"})")), (Hashes{"a", "b", "c"}));
  EXPECT_EQ(hashes_from_value(Json::parse(R"(["", "X", "not hex"])")), (Hashes{"", "X", "not hex"}));
}

}  // namespace
}  // namespace zelto
