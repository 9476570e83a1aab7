#include "types/audit_entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using nlohmann::json;

constexpr const char* kLine =
    R"({"seq":1,"time":"2024-05-01T12:00:00Z","user":"ana","host":"estacao","version":"1.4.0",)"
    R"("action":"scan.start","detail":{"job":"j1"},"prev":"0","hash":"ab"})";

TEST(AuditEntry, ReadsOneObjectWithTheSharedErrorTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "decoded" or the decoding message
  };
  const std::string body = R"("time":"t","user":"u","host":"h","version":"v","action":"a","detail":{},"prev":"p")";
  const std::vector<Case> cases = {
      {"a stored line", kLine, "decoded"},
      {"white space around", std::string(" \r\n\t") + kLine + "\n ", "decoded"},
      {"any order, unknown members ignored", R"({"hash":"h","zz":[1,{"a":null}],"seq":2,)" + body + "}", "decoded"},
      {"examiner null", R"({"seq":1,"examiner":null,)" + body + R"(,"hash":"h"})", "decoded"},
      {"detail of any type", R"({"seq":1,"time":"t","user":"u","host":"h","version":"v","action":"a",)"
                             R"("detail":[-1,1.5,"x",true,null],"prev":"p","hash":"h"})",
       "decoded"},
      {"seq given twice", R"({"seq":1,"seq":2,)" + body + R"(,"hash":"h"})",
       "duplicate field `seq` at line 1 column 14"},
      {"examiner given twice", R"({"examiner":"a","examiner":"b","seq":1,)" + body + R"(,"hash":"h"})",
       "duplicate field `examiner` at line 1 column 26"},
      {"no hash", R"({"seq":1,)" + body + "}", "missing field `hash` at line 1 column 92"},
      {"no detail", R"({"seq":1,"time":"t","user":"u","host":"h","version":"v","action":"a","prev":"p","hash":"h"})",
       "missing field `detail` at line 1 column 91"},
      {"no seq", "{" + body + R"(,"hash":"h"})", "missing field `seq` at line 1 column 95"},
      {"negative seq", R"({"seq":-1,)" + body + R"(,"hash":"h"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"fractional seq", R"({"seq":1.5,)" + body + R"(,"hash":"h"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {"seq past 64 bits", R"({"seq":18446744073709551616,)" + body + R"(,"hash":"h"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {"time not a string", R"({"seq":1,"time":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"text after the object", std::string(kLine) + " x", "trailing characters at line 1 column 156"},
      {"two objects", std::string(kLine) + kLine, "trailing characters at line 1 column 155"},
      {"not an object", "5", "invalid type: integer `5`, expected struct Entry at line 1 column 1"},
      {"short array form", R"([1,"t","u"])",
       "invalid length 3, expected struct Entry with 10 elements at line 1 column 11"},
      {"torn line", R"({"seq":1,"time":"2024-05)", "EOF while parsing a string at line 1 column 24"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"detail nested too deep",
       R"({"seq":1,"detail":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 145"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<Entry>(c.text), c.want);
  }
}

TEST(AuditEntry, KeepsEveryMemberAndTheArrayForm) {
  Entry e = decode_text<Entry>(R"({"seq":7,"time":"t","user":"u","host":"h","examiner":"Ana","version":"v","action":"a",)"
                       R"("detail":{"b":[1,-2],"a":"x"},"prev":"p","hash":"h"})");
  EXPECT_EQ(e.seq, 7u);
  EXPECT_EQ(e.examiner, "Ana");
  EXPECT_EQ(e.detail, json::parse(R"({"a":"x","b":[1,-2]})"));
  EXPECT_EQ(e.prev, "p");
  EXPECT_EQ(e.hash, "h");

  Entry a = decode_text<Entry>(R"([7,"t","u","h","Ana","v","a",{"a":"x","b":[1,-2]},"p","h"])");
  EXPECT_EQ(a, e);
  Entry n = decode_text<Entry>(R"([7,"t","u","h",null,"v","a",null,"p","h"])");
  EXPECT_EQ(n.examiner, std::nullopt);
  EXPECT_TRUE(n.detail.is_null());
}

}  // namespace
}  // namespace zelto
