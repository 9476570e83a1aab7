/*
 * Works on folder texts only and reads no disk. The membership tests and the selection trim outer
 * slashes first, then compare up to a "/" boundary. For a recovery, selection_folder_names trims,
 * sorts and removes repeats before drop_nested_folders, whose binary search relies on that order,
 * and then gives each remaining folder a distinct name.
 */
#include "explorer/folders.hpp"

#include <algorithm>
#include <set>

#include "types/found_files.hpp"

namespace zelto {

std::string_view trim_slashes(std::string_view text) {
  const size_t first = text.find_first_not_of('/');
  // A text of slashes alone, such as "/", becomes the empty text, which is the root.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('/') - first + 1);
}

std::string_view last_part(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool in_folder(std::string_view folder, std::string_view dir) {
  if (dir.size() == folder.size()) return dir == folder;
  // The size test keeps dir[folder.size()] in range. The "/" test stops folder "a/b" from holding
  // "a/bc", which also begins with it.
  return dir.size() > folder.size() && dir.starts_with(folder) && dir[folder.size()] == '/';
}

bool trimmed_in_folder(std::string_view folder, std::string_view trimmed_dir) {
  return in_folder(folder, trimmed_dir);
}

std::string found_path(const Found& f) {
  if (!f.dir || f.dir->empty()) return f.name;
  // A dir of "/" loses its only character here, so file "x" in it gives "/x", while without a dir
  // it gives "x".
  std::string_view dir = *f.dir;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string path;
  path.reserve(dir.size() + 1 + f.name.size());
  path.append(dir).append("/").append(f.name);
  return path;
}

bool found_in_folder(const Found& f, std::string_view folder) {
  const std::string_view wanted = trim_slashes(folder);
  if (wanted.empty()) return true;
  // Origin decides before dir: a carved file that has a dir still belongs to no ordinary folder.
  if (f.origin == Origin::Carved) return wanted == kCarvedFolder;
  return trimmed_in_folder(wanted, trim_slashes(f.dir ? std::string_view(*f.dir) : std::string_view()));
}

std::vector<std::string> drop_nested_folders(const std::vector<std::string>& sorted) {
  const bool has_root = std::find(sorted.begin(), sorted.end(), std::string()) != sorted.end();
  std::vector<std::string> kept;
  for (const std::string& folder : sorted) {
    if (folder.empty() || folder == kCarvedFolder) {
      kept.push_back(folder);
      continue;
    }
    if (has_root) continue;
    // Contained when the text before one of its "/" is itself in the list.
    bool nested = false;
    // For "a/b/c" this looks up "a", then "a/b", and stops at the first hit.
    for (size_t slash = folder.find('/'); !nested && slash != std::string::npos; slash = folder.find('/', slash + 1))
      nested = std::binary_search(sorted.begin(), sorted.end(), std::string_view(folder).substr(0, slash));
    if (!nested) kept.push_back(folder);
  }
  return kept;
}

std::vector<std::pair<std::string, std::string>> selection_folder_names(const std::vector<std::string>& folders) {
  std::vector<std::string> trimmed;
  trimmed.reserve(folders.size());
  // Trimming comes before the sort so that "/a" and "a/" meet as one folder.
  for (const std::string& f : folders) trimmed.emplace_back(trim_slashes(f));
  std::sort(trimmed.begin(), trimmed.end());
  trimmed.erase(std::unique(trimmed.begin(), trimmed.end()), trimmed.end());

  std::vector<std::pair<std::string, std::string>> named;
  std::set<std::string> taken;
  for (std::string& folder : drop_nested_folders(trimmed)) {
    if (folder.empty()) {
      named.emplace_back(std::move(folder), std::string());
      continue;
    }
    const std::string base =
        folder == kCarvedFolder ? std::string(kCarvedFolderName) : sanitize_name(last_part(folder));
    std::string name = base;
    // Two folders with base "Fotos" become "Fotos" and "Fotos (2)". The loop tests each candidate,
    // since "Fotos (2)" may already be taken as another folder's own base.
    for (uint64_t n = 2; taken.count(name); ++n) name = base + " (" + std::to_string(n) + ")";
    taken.insert(name);
    named.emplace_back(std::move(folder), std::move(name));
  }
  return named;
}

}  // namespace zelto
