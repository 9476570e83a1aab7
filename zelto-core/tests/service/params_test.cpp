/*
 * Runs every parameter reader over parsed JSON and compares the value, or the error text, with one
 * table. Required texts and ids throw when absent or of the wrong type, while optional texts,
 * numbers and flags quietly fall back to a default. Each reader is wrapped to return a string so
 * that all fit the same table.
 */
#include "service/params.hpp"

#include <gtest/gtest.h>

#include "support/tools.hpp"

#include <functional>

#include "error/core_error.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

TEST(Params, OneRuleSetForEveryKind) {
  struct Case {
    const char* name;
    const char* params;
    std::function<std::string(const Json&)> read;
    std::string want;  // the value read, or the error text
  };
  auto text = [](const Json& p) { return required_text(p, "job"); };
  auto opt = [](const Json& p) { return optional_text(p, "path"); };
  // The fallback of 200 also replaces values that are not unsigned integers: 1e2 equals 100, but
  // the parser stores it as floating point.
  auto num = [](const Json& p) { return std::to_string(number_or(p, "limit", 200)); };
  auto id = [](const Json& p) { return std::to_string(required_id(p, "id")); };
  // A flag is on for the JSON value true alone, not for 1 or "true".
  auto fl = [](const Json& p) { return std::string(flag(p, "force") ? "true" : "false"); };
  Case cases[] = {
      {"text present", R"({"job":"j1"})", text, "j1"},
      {"text absent", R"({})", text, "parâmetro 'job' ausente"},
      {"text null", R"({"job":null})", text, "parâmetro 'job' ausente"},
      {"text number", R"({"job":1})", text, "parâmetro 'job' ausente"},
      {"params not an object", R"([1,2])", text, "parâmetro 'job' ausente"},
      {"optional text absent", R"({})", opt, ""},
      {"optional text number", R"({"path":3})", opt, ""},
      {"optional text", R"({"path":"/x"})", opt, "/x"},
      {"number", R"({"limit":5})", num, "5"},
      {"number absent", R"({})", num, "200"},
      {"number negative", R"({"limit":-1})", num, "200"},
      {"number fraction", R"({"limit":2.5})", num, "200"},
      {"number exponent", R"({"limit":1e2})", num, "200"},
      {"number as text", R"({"limit":"5"})", num, "200"},
      {"number u64 max", R"({"limit":18446744073709551615})", num, "18446744073709551615"},
      {"id", R"({"id":3})", id, "3"},
      {"id absent", R"({})", id, "id ausente"},
      {"id negative", R"({"id":-1})", id, "id ausente"},
      {"id as text", R"({"id":"3"})", id, "id ausente"},
      {"flag true", R"({"force":true})", fl, "true"},
      {"flag as text", R"({"force":"true"})", fl, "false"},
      {"flag 1", R"({"force":1})", fl, "false"},
      {"flag absent", R"({})", fl, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = Json::parse(c.params);
    std::string got;
    std::string err = test::error_of([&] { got = c.read(p); });
    // An empty error means nothing was thrown, and then the value counts. Where an empty text is
    // wanted, both must be empty.
    EXPECT_EQ(err.empty() ? got : err, c.want);
  }
}

}  // namespace
}  // namespace zelto
