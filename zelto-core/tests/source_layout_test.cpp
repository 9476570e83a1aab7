// The core's modules include each other in one direction only: the graph of
// "a file of module A includes a header of module B" has no cycle. A cycle
// means two modules can no longer be understood, tested or changed apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {
namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::map<std::string, std::string>>;  // module -> module -> an including file

// The module of a path under src/: its first folder ("" for top-level files).
std::string module_of(const fs::path& rel) {
  auto it = rel.begin();
  return std::next(it) == rel.end() ? std::string() : it->string();
}

// The path of a line `#include "path"` (blanks allowed around the #), or "".
std::string quoted_include(std::string_view line) {
  const auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with('#')) return "";
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with("include")) return "";
  line.remove_prefix(7);
  skip_blanks();
  if (!line.starts_with('"')) return "";
  line.remove_prefix(1);
  const size_t end = line.find('"');
  return end == std::string_view::npos ? "" : std::string(line.substr(0, end));
}

Graph include_graph(const fs::path& src) {
  Graph g;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), src);
    const std::string from = module_of(rel);
    if (from.empty()) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      const std::string included = quoted_include(line);
      if (included.empty()) continue;
      const std::string to = module_of(fs::path(included));
      if (!to.empty() && to != from) g[from].emplace(to, rel.string());
    }
  }
  return g;
}

// One cycle as "a -> b -> a" with the files that make each arrow, or "".
std::string find_cycle(const Graph& g) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::string found;
  std::function<bool(const std::string&)> visit = [&](const std::string& m) {
    state[m] = 1;
    path.push_back(m);
    if (auto it = g.find(m); it != g.end()) {
      for (const auto& [to, file] : it->second) {
        if (state[to] == 1) {
          auto at = std::find(path.begin(), path.end(), to);
          for (auto p = at; p != path.end(); ++p) {
            const std::string& next = std::next(p) == path.end() ? to : *std::next(p);
            found += *p + " -> " + next + " (" + g.at(*p).at(next) + ")\n";
          }
          return true;
        }
        if (state[to] == 0 && visit(to)) return true;
      }
    }
    path.pop_back();
    state[m] = 2;
    return false;
  };
  for (const auto& [m, _] : g)
    if (state[m] == 0 && visit(m)) break;
  return found;
}

TEST(SourceLayout, ModulesIncludeEachOtherWithoutACycle) {
  const fs::path src = fs::path(ZELTO_SOURCE_DIR) / "zelto-core" / "src";
  const Graph g = include_graph(src);
  ASSERT_TRUE(g.contains("scan")) << "no includes found under " << src;
  EXPECT_EQ(find_cycle(g), "");
  // The carving folders in particular: the probe builds on the formats.
  EXPECT_TRUE(g.at("signatures").contains("formats"));
  EXPECT_FALSE(g.contains("formats") && g.at("formats").contains("signatures"));
}

// The check itself: include lines are recognised, and a planted cycle is
// reported with its files.
TEST(SourceLayout, ACycleIsFoundAndNamed) {
  EXPECT_EQ(quoted_include("#include \"scan/driver.hpp\""), "scan/driver.hpp");
  EXPECT_EQ(quoted_include("  #  include \"a/b.hpp\" // why"), "a/b.hpp");
  EXPECT_EQ(quoted_include("#include <vector>"), "");
  EXPECT_EQ(quoted_include("// #include \"a/b.hpp\""), "");
  EXPECT_EQ(quoted_include("#include \"unterminated"), "");

  Graph g;
  g["a"]["b"] = "a/x.cpp";
  g["b"]["c"] = "b/y.hpp";
  g["c"]["a"] = "c/z.cpp";
  g["c"]["d"] = "c/w.cpp";
  EXPECT_EQ(find_cycle(g), "a -> b (a/x.cpp)\nb -> c (b/y.hpp)\nc -> a (c/z.cpp)\n");
  g["c"].erase("a");
  EXPECT_EQ(find_cycle(g), "");
}

}  // namespace
}  // namespace zelto
