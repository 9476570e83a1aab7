#include "explorer/selection.hpp"

#include <unordered_set>

#include "explorer/folders.hpp"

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
    if (e.folder.empty()) holds = true;
    else if (carved) holds = e.folder == kCarvedFolder;
    else holds = trimmed_in_folder(e.folder, dir);
    if (!holds) continue;
    if (!best || e.folder.size() > best->folder.size() ||
        (e.folder.size() == best->folder.size() && best->include && !e.include))
      best = &e;
  }
  return best && best->include;
}

}  // namespace

bool in_selected_folders(const SelectionFolders& folders, const Found& f) {
  return decide(folders, f.origin == Origin::Carved, trim_slashes(f.dir ? std::string_view(*f.dir) : std::string_view()));
}

Positions selected_positions(FoundView view, const Selection& selection) {
  const std::unordered_set<uint64_t> ids(selection.ids.begin(), selection.ids.end());
  const std::unordered_set<uint64_t> excluded(selection.exclude.begin(), selection.exclude.end());
  const SelectionFolders folders(selection);
  // The folder entries decide alike for every file with the same dir: worked
  // out once per distinct dir (-1 not yet), once for carved files, once for
  // files without dir.
  std::vector<int8_t> by_folder(view.index.folder_count(), -1);
  const bool carved_in = decide(folders, true, {});
  const bool undir_in = decide(folders, false, {});
  Positions out;
  for (size_t pos = 0; pos < view.files.size(); ++pos) {
    const Found& f = view.files[pos];
    bool in = false;
    if (!excluded.empty() && excluded.count(f.id)) {
      in = false;
    } else if (!ids.empty() && ids.count(f.id)) {
      in = true;
    } else if (folders.entries.empty()) {
      in = false;
    } else if (f.origin == Origin::Carved) {
      in = carved_in;
    } else {
      const uint32_t folder = view.index.keys(pos).folder;
      if (folder == kNoEntry) {
        in = undir_in;
      } else {
        int8_t& d = by_folder[folder];
        if (d < 0) d = decide(folders, false, view.index.folder(folder).trimmed) ? 1 : 0;
        in = d == 1;
      }
    }
    if (in) out.push_back(static_cast<uint32_t>(pos));
  }
  return out;
}

std::vector<const Found*> count_selection(FoundView view, const Selection& selection) {
  std::vector<const Found*> out;
  for (uint32_t pos : selected_positions(view, selection)) out.push_back(&view.files[pos]);
  return out;
}

std::vector<const Found*> count_selection(std::span<const Found> files, const Selection& selection) {
  const FoundIndex index(files);
  return count_selection(FoundView{files, index}, selection);
}

Json selection_totals(FoundView view, const Selection& selection) {
  uint64_t bytes = 0;
  const Positions chosen = selected_positions(view, selection);
  for (uint32_t pos : chosen) bytes += view.files[pos].size;
  return Json{{"files", chosen.size()}, {"bytes", bytes}};
}

}  // namespace zelto
