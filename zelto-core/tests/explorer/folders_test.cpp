/*
 * Checks the path rules that the explorer's folders rest on: trimming and splitting, joining a
 * file's path, testing whether a folder holds a file, and naming the folders of a selection. There
 * are two holding tests with different rules: in_folder compares its texts as they are, while
 * found_in_folder trims both sides and treats carved files apart.
 */
#include "explorer/folders.hpp"

#include <gtest/gtest.h>

#include "support/found_maker.hpp"

namespace zelto {
namespace {

using test::file;

// Only outer slashes go; a doubled one inside stays. last_part does not trim, so a path ending in
// a slash has an empty last part.
TEST(Folders, TrimAndLastPart) {
  EXPECT_EQ(trim_slashes("/a/b/"), "a/b");
  EXPECT_EQ(trim_slashes("///"), "");
  EXPECT_EQ(trim_slashes(""), "");
  EXPECT_EQ(trim_slashes("a//b"), "a//b");
  EXPECT_EQ(last_part("a/b/fotos"), "fotos");
  EXPECT_EQ(last_part("fotos"), "fotos");
  EXPECT_EQ(last_part("a/"), "");
}

// A dir made only of slashes shrinks to nothing but still gets the joining slash, giving /x.jpg,
// whereas an empty dir adds none.
TEST(Folders, FoundPathJoinsTheDirWithoutTrailingSlashes) {
  struct Case {
    const char* name;
    Found f;
    std::string want;
  };
  const Case cases[] = {
      {"no dir", file(1).named("x.jpg"), "x.jpg"},
      {"empty dir", file(1).named("x.jpg").in(""), "x.jpg"},
      {"dir", file(1).named("x.jpg").in("a/b"), "a/b/x.jpg"},
      {"trailing slashes removed", file(1).named("x.jpg").in("a/b//"), "a/b/x.jpg"},
      {"leading slash kept", file(1).named("x.jpg").in("/a"), "/a/x.jpg"},
      {"only slashes", file(1).named("x.jpg").in("///"), "/x.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found_path(c.f), c.want);
  }
}

// The dir must equal the folder or start with the folder plus a slash. So a/ asks for a dir
// starting with a//, and the empty folder matches /x but not x. Callers wanting the looser match
// trim both texts first.
TEST(Folders, QueryFolderTestIsUntrimmed) {
  struct Case {
    const char* folder;
    const char* dir;
    bool want;
  };
  const Case cases[] = {
      {"a", "a", true},    {"a", "a/b", true},  {"a", "ab", false}, {"a/", "a", false},
      {"a/", "a/b", false}, {"a/", "a//b", true}, {"/a", "a", false}, {"", "", true},
      {"", "/x", true},    {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " | " + c.dir);
    EXPECT_EQ(in_folder(c.folder, c.dir), c.want);
  }
}

// A carved file belongs to the root and @carved only, even when it has a dir.
TEST(Folders, ResultsTreeFolderHoldsFiles) {
  struct Case {
    const char* name;
    Found f;
    const char* folder;
    bool want;
  };
  const Case cases[] = {
      {"root holds a carved file", file(1).carved().in("x"), "", true},
      {"only slashes is the root", file(1).in("q"), "///", true},
      {"carved file only in @carved", file(1).carved().in("a"), "a", false},
      {"@carved holds carved", file(1).carved(), "@carved", true},
      {"@carved trimmed", file(1).carved(), "/@carved/", true},
      {"@carved does not hold a file system's file", file(1).in("x"), "@carved", false},
      {"a folder named @carved on disk", file(1).in("@carved"), "@carved", true},
      {"dir trimmed too", file(1).in("/a/b/"), "a", true},
      {"sub-folder", file(1).in("a/b"), "/a/", true},
      {"not a sibling with the same start", file(1).in("ab"), "a", false},
      {"no dir is not in a folder", file(1), "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found_in_folder(c.f, c.folder), c.want);
  }
}

// Pairs each kept folder with the name it gets, in byte order of the paths. Entries are trimmed
// and merged, nested ones dropped, then the last part is cleaned and numbered if taken. Numbering
// skips names in use: c/x finds both x and x (2) taken and becomes x (3).
TEST(Folders, SelectionFolderNames) {
  using Names = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    Names want;
  };
  // In byte order a space comes before a slash, so "a b" stands between a and a/c. Comparing a/c
  // only with the entry kept just before it would miss that a holds it.
  const Case cases[] = {
      {"nested dropped", {"x/fotos", "y/fotos", "x"}, {{"x", "x"}, {"y/fotos", "fotos"}}},
      {"same last part numbered in byte order",
       {"b/fotos", "a/fotos", "b2/fotos"},
       {{"a/fotos", "fotos"}, {"b/fotos", "fotos (2)"}, {"b2/fotos", "fotos (3)"}}},
      {"root drops all but @carved",
       {"a", "", "@carved", "b/c"},
       {{"", ""}, {"@carved", "Por assinatura"}}},
      {"trimmed and repeated texts merged", {"/a/", "a", "a//"}, {{"a", "a"}}},
      {"prefix without slash is not nesting", {"a", "a b", "a/c", "ab"}, {{"a", "a"}, {"a b", "a b"}, {"ab", "ab"}}},
      {"unsafe characters replaced", {"x/a:b?"}, {{"x/a:b?", "a_b_"}}},
      {"empty last part", {"dots/..."}, {{"dots/...", "arquivo"}}},
      {"taken by a folder before @carved",
       {"1/Por assinatura", "@carved"},
       {{"1/Por assinatura", "Por assinatura"}, {"@carved", "Por assinatura (2)"}}},
      {"a numbered name already taken", {"a/x", "b/x (2)", "c/x"}, {{"a/x", "x"}, {"b/x (2)", "x (2)"}, {"c/x", "x (3)"}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selection_folder_names(c.folders), c.want);
  }
}

// The root swallows every other entry except @carved, which stays an entry of its own, and @carved
// in turn swallows what lies below it.
TEST(Folders, DropNestedFolders) {
  using V = std::vector<std::string>;
  EXPECT_EQ(drop_nested_folders(V{"a", "a/b", "a/b/c", "b"}), (V{"a", "b"}));
  EXPECT_EQ(drop_nested_folders(V{"", "@carved", "@carved/x", "z"}), (V{"", "@carved"}));
  EXPECT_EQ(drop_nested_folders(V{"@carved", "@carved/x"}), (V{"@carved"}));
  EXPECT_EQ(drop_nested_folders(V{"a/b", "a/c"}), (V{"a/b", "a/c"}));
}

}  // namespace
}  // namespace zelto
