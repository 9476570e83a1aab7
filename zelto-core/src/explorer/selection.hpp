#pragma once
// Which found files a Selection stands for: files chosen and taken out one by
// one (ids, exclude) and folders of the results tree chosen and taken out
// whole (folders, exclude_folders). A file taken out by id is out, else a file
// chosen by id is in, else the deepest folder entry that holds the file
// decides; between a chosen and a taken-out folder of equal depth the
// taken-out one wins.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "explorer/found_index.hpp"
#include "explorer/query_cache.hpp"
#include "types/found.hpp"
#include "types/query.hpp"

namespace zelto {

// The folder entries of a selection, trimmed, ready for in_selected_folders.
struct SelectionFolders {
  struct Entry {
    std::string folder;  // trimmed
    bool include;
  };
  std::vector<Entry> entries;  // chosen folders first, then the ones taken out
  explicit SelectionFolders(const Selection& s);
};

// Whether the folder entries select the file: the longest entry holding it
// decides (a taken-out one at equal length); none: not selected.
bool in_selected_folders(const SelectionFolders& folders, const Found& f);

// The test of one file of an index against a Selection, prepared once: the
// folder entries decide alike for every file with the same dir, so they are
// worked out once per distinct dir. Not for use from two threads at once
// (each thread takes a copy).
class SelectionTest {
 public:
  SelectionTest(const Selection& selection, const IndexView& view);
  bool selects(const FileKeys& k) const;

 private:
  static bool holds(const std::vector<uint64_t>& sorted_ids, uint64_t id);
  const IndexView* view_;
  SelectionFolders folders_;
  std::vector<uint64_t> ids_, exclude_;  // sorted
  bool carved_in_ = false, undir_in_ = false;
  mutable std::vector<int8_t> by_folder_;  // per folder entry: -1 not yet, 0 out, 1 in
};

// The selected files, in found order, each once.
Positions selected_positions(FoundView view, const Selection& selection);
std::vector<const Found*> count_selection(FoundView view, const Selection& selection);
std::vector<const Found*> count_selection(std::span<const Found> files, const Selection& selection);

// {"files": the number of selected files, "bytes": the sum of their sizes}.
nlohmann::json selection_totals(FoundView view, const Selection& selection);

}  // namespace zelto
