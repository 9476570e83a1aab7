/*
 * Turns a Selection into found files. Folder entries are trimmed once, then the longest entry
 * holding a file decides. SelectionTest keeps sorted id lists and per-folder verdicts, so a walk
 * over the index decides each distinct dir at most once. The position walk feeds the pointer
 * lists, while the totals go through a SelectionRequest answered at once.
 */
#include "explorer/selection.hpp"

#include <algorithm>

#include "explorer/folders.hpp"
#include "explorer/requests.hpp"

namespace zelto {

using Json = nlohmann::json;

SelectionFolders::SelectionFolders(const Selection& s) {
  for (const std::string& f : s.folders) entries.push_back({std::string(trim_slashes(f)), true});
  for (const std::string& f : s.exclude_folders) entries.push_back({std::string(trim_slashes(f)), false});
}

namespace {

// Whether the folder entries select a file that is carved (`carved`) or has
// the trimmed dir `dir`.
bool decide(const SelectionFolders& folders, bool carved, std::string_view dir) {
  const SelectionFolders::Entry* best = nullptr;
  for (const auto& e : folders.entries) {
    bool holds = false;
    // An entry that trims to nothing holds every file, carved ones too, but at length 0 it loses
    // to any longer entry that holds the file.
    if (e.folder.empty()) holds = true;
    else if (carved) holds = e.folder == kCarvedFolder;
    else holds = trimmed_in_folder(e.folder, dir);
    if (!holds) continue;
    // With "a" chosen and "a/b" taken out, a file in "a/b/c" is out, since length 3 beats 1.
    if (!best || e.folder.size() > best->folder.size() ||
        (e.folder.size() == best->folder.size() && best->include && !e.include))
      best = &e;
  }
  // No holding entry means not selected, so taken-out folders alone select nothing.
  return best && best->include;
}

std::vector<uint64_t> sorted_ids(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

bool in_selected_folders(const SelectionFolders& folders, const Found& f) {
  return decide(folders, f.origin == Origin::Carved, trim_slashes(f.dir ? std::string_view(*f.dir) : std::string_view()));
}

// Keeps a pointer to the view, which must therefore outlive the test and its copies.
SelectionTest::SelectionTest(const Selection& selection, const IndexView& view)
    : view_(&view),
      folders_(selection),
      ids_(sorted_ids(selection.ids)),
      exclude_(sorted_ids(selection.exclude)),
      carved_in_(decide(folders_, true, {})),
      undir_in_(decide(folders_, false, {})),
      by_folder_(view.folder_count(), -1) {}

bool SelectionTest::holds(const std::vector<uint64_t>& sorted, uint64_t id) {
  // The empty check must come first, as front() and back() need an element.
  if (sorted.empty() || id < sorted.front() || id > sorted.back()) return false;
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

bool SelectionTest::selects(const FileKeys& k) const {
  if (holds(exclude_, k.id)) return false;
  if (holds(ids_, k.id)) return true;
  if (folders_.entries.empty()) return false;
  if (k.origin == Origin::Carved) return carved_in_;
  if (k.folder == kNoEntry) return undir_in_;
  int8_t& d = by_folder_[k.folder];
  // Decided on the first file of this folder and reused for the rest.
  if (d < 0) d = decide(folders_, false, view_->folder(k.folder).trimmed) ? 1 : 0;
  return d == 1;
}

Positions selected_positions(FoundView view, const Selection& selection) {
  const IndexView v = view.index.view();
  const SelectionTest test(selection, v);
  Positions out;
  for (size_t pos = 0; pos < v.size(); ++pos)
    if (test.selects(v.keys(pos))) out.push_back(static_cast<uint32_t>(pos));
  return out;
}

std::vector<const Found*> count_selection(FoundView view, const Selection& selection) {
  std::vector<const Found*> out;
  for (uint32_t pos : selected_positions(view, selection)) out.push_back(&view.files[pos]);
  return out;
}

std::vector<const Found*> count_selection(std::span<const Found> files, const Selection& selection) {
  // This index may die on return, because the answer points into `files`, which the caller must
  // keep unchanged.
  const FoundIndex index(files);
  return count_selection(FoundView{files, index}, selection);
}

Json selection_totals(FoundView view, const Selection& selection) {
  return answer_unlocked(SelectionRequest(selection), view, nullptr);
}

}  // namespace zelto
