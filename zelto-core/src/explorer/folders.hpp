#pragma once
// Folder texts of the results tree. The empty text is the root and holds
// every found file; "@carved" holds the files found by signature (shown as
// "Por assinatura"); any other text is a "/"-separated folder path compared
// without its leading and trailing "/". The query's folder filter also knows
// "@raiz" (files without a folder, or whose folder is only "/") and compares
// its text trimmed too, so that a folder the facets name selects its files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/found.hpp"

namespace zelto {

inline constexpr std::string_view kCarvedFolder = "@carved";
inline constexpr std::string_view kCarvedFolderName = "Por assinatura";
inline constexpr std::string_view kRootFilter = "@raiz";

// The text without its leading and trailing "/" characters.
std::string_view trim_slashes(std::string_view text);

// The part after the last "/" (all of it without one).
std::string_view last_part(std::string_view path);

// The untrimmed test of the query's folder filter: `dir` equals `folder` or
// begins with `folder` followed by "/".
bool in_folder(std::string_view folder, std::string_view dir);

// Whether `trimmed_dir` (already trimmed) lies in the trimmed folder path
// `folder`, which is neither the root nor "@carved": equal, or below it.
bool trimmed_in_folder(std::string_view folder, std::string_view trimmed_dir);

// The path the text search looks at: the dir without its trailing "/" joined
// to the name with "/" when the file has a non-empty dir, else the name.
std::string found_path(const Found& f);

// Whether the results-tree folder holds the file: the root holds every file,
// "@carved" exactly the carved ones, another folder the files that are not
// carved and whose trimmed dir is that folder or lies below it.
bool found_in_folder(const Found& f, std::string_view folder);

// From a sorted list without repeats: the folders that no other folder of the
// list contains. The root contains every folder except "@carved"; the root and
// "@carved" themselves are always kept.
std::vector<std::string> drop_nested_folders(const std::vector<std::string>& sorted);

// The chosen folders of a selection with the names of the folders a recovery
// creates for them, in byte order of the trimmed folder texts, nested folders
// left out: "@carved" is named "Por assinatura", the root gets the empty name
// (no folder of its own), any other folder the safe form of its last part.
// A name already given gets " (2)", " (3)", … appended.
std::vector<std::pair<std::string, std::string>> selection_folder_names(const std::vector<std::string>& folders);

}  // namespace zelto
