/*
 * Checks the context the window is built from, and the parser for version numbers. The first test
 * compares the context's version with what the core's dispatch answers for "version", so the two
 * cannot drift apart, and looks for a marker text in each page script. The second runs a table of
 * texts through parse_semver.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include "service/dispatch.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

TEST(AppContext, VersionIsTheOneTheCoreAnswers) {
  AppContext c = build_app_context(interface_files());
  Service service;
  auto v = dispatch(service, "version", nlohmann::json::object());
  const SemVer& s = c.package.version;
  EXPECT_EQ(std::to_string(s.major) + "." + std::to_string(s.minor) + "." + std::to_string(s.patch), v["version"]);
  // The bridge and its file-dialog part, in that order, from the table.
  ASSERT_EQ(c.page_scripts.size(), 2u);
  EXPECT_NE(c.page_scripts[0].find("__ZELTO__"), std::string_view::npos);
  EXPECT_NE(c.page_scripts[1].find("dialog_open"), std::string_view::npos);
}

TEST(AppContext, SemanticVersionText) {
  struct Case {
    std::string text;
    std::optional<SemVer> v;
  };
  // Each part must fit 32 unsigned bits: 4294967295 is accepted, 4294967296 is one too many.
  const Case cases[] = {
      {"1.4.0", SemVer{1, 4, 0}},   {"0.0.0", SemVer{0, 0, 0}}, {"10.20.30", SemVer{10, 20, 30}},
      {"4294967295.0.1", SemVer{4294967295u, 0, 1}},
      {"1.4", {}},  {"1.4.0.1", {}}, {"1..0", {}},  {"v1.4.0", {}}, {"1.4.0-rc1", {}}, {"", {}},
      {"4294967296.0.0", {}}, {"1.4.x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.v) {
      EXPECT_EQ(parse_semver(c.text), *c.v);
    } else {
      EXPECT_EQ(test::error_of([&] { parse_semver(c.text); }), "versão inválida: " + c.text);
    }
  }
}

}  // namespace
}  // namespace zelto
