/*
 * Checks which recovered files a selection of folders and ids picks out, and what they add up to.
 * One fixed list of files feeds a table of selections, each with the ids it should yield. Every
 * case goes through the listing and the totals, and cases without id rules also go through the
 * per-file folder test, so the three must agree.
 */
#include "explorer/selection.hpp"

#include <gtest/gtest.h>

#include "support/found_maker.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using test::file;

// Sizes are distinct powers of two, so every subset has its own byte sum: files 1 and 4 give 1 + 8
// = 9, which no other subset does.
const std::vector<Found>& files() {
  static const std::vector<Found> list = {
      file(1).in("a").sized(1),
      file(2).in("a/b").sized(2),
      file(3).in("a/b/c").sized(4),
      file(4).in("a/d").sized(8),
      file(5).in("ab").sized(16),
      file(6).carved().in("a").sized(32),
      file(7).no_dir().sized(64),
      file(8).in("/a/b/c/e/").sized(128),
  };
  return list;
}

// Ids to take out come before folders to take out, so a case that excludes only folders passes two
// empty lists first.
Selection sel(std::vector<std::string> folders, std::vector<uint64_t> ids = {}, std::vector<uint64_t> exclude = {},
              std::vector<std::string> exclude_folders = {}) {
  Selection s;
  s.folders = std::move(folders);
  s.ids = std::move(ids);
  s.exclude = std::move(exclude);
  s.exclude_folders = std::move(exclude_folders);
  return s;
}

TEST(SelectionWalk, FoldersIdsAndExclusions) {
  struct Case {
    const char* name;
    Selection s;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"empty selects nothing", Selection{}, {}},
      {"root selects every file, carved included", sel({""}), {1, 2, 3, 4, 5, 6, 7, 8}},
      {"@carved selects only carved files", sel({"@carved"}), {6}},
      {"a and below, not ab, not the carved file in a", sel({"a"}), {1, 2, 3, 4, 8}},
      {"a minus a/b", sel({"a"}, {}, {}, {"a/b"}), {1, 4}},
      {"a/b/c chosen again inside a/b taken out", sel({"a", "a/b/c"}, {}, {}, {"a/b"}), {1, 3, 4, 8}},
      {"equal after trimming: taking out wins", sel({"a"}, {}, {}, {"/a/"}), {}},
      {"taken out first, chosen second: still out", sel({"/a/"}, {}, {}, {"a"}), {}},
      {"an id taken out and chosen is out", sel({}, {2}, {2}), {}},
      {"an id chosen inside a folder taken out is in", sel({""}, {2}, {}, {"a"}), {2, 5, 6, 7}},
      {"an id taken out inside a chosen folder is out", sel({"a"}, {}, {1}), {2, 3, 4, 8}},
      {"nested chosen folders count once", sel({"a", "a/b"}), {1, 2, 3, 4, 8}},
      {"ids alone, in found order", sel({}, {7, 3, 3, 99}), {3, 7}},
      {"root minus @carved", sel({""}, {}, {}, {"@carved"}), {1, 2, 3, 4, 5, 7, 8}},
      {"a folder taken out deep inside", sel({"a"}, {}, {}, {"a/b/c/e"}), {1, 2, 3, 4}},
  };
  const FoundIndex index(files());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> got;
    for (const Found* f : count_selection(FoundView{files(), index}, c.s)) got.push_back(f->id);
    // Order counts here: `want` must follow the list, so ids 7, 3, 3, 99 give 3, 7, with the
    // repeat and the unknown id dropped.
    EXPECT_EQ(got, c.want);
    uint64_t bytes = 0;
    // Summed from `want` rather than `got`, so a wrong listing cannot also shift the expected
    // totals.
    for (const Found& f : files())
      if (std::find(c.want.begin(), c.want.end(), f.id) != c.want.end()) bytes += f.size;
    EXPECT_EQ(selection_totals(FoundView{files(), index}, c.s), (Json{{"files", c.want.size()}, {"bytes", bytes}}));
    // The per-file test agrees for files not decided by id.
    const SelectionFolders folders(c.s);
    // The folder test sees no ids: with file 2 chosen by id inside excluded `a`, it would rightly
    // differ from `want`.
    if (c.s.ids.empty() && c.s.exclude.empty()) {
      for (const Found& f : files()) {
        EXPECT_EQ(in_selected_folders(folders, f), std::find(c.want.begin(), c.want.end(), f.id) != c.want.end())
            << f.id;
      }
    }
  }
}

}  // namespace
}  // namespace zelto
