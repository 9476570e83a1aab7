#pragma once
// FoundIndex: what the results explorer needs of every found file, worked out
// once when the file reaches the job's list instead of on every query: the
// lowered name (for the text test and the name order), the folder and camera
// as entries of small tables of distinct texts, the duplicate group of its
// (sig, size) pair and its date; and the counters the facets and the status
// answer, kept up to date as files come and change, so that neither walks
// millions of files.
//
// The owner of the list tells the index about every change (added, replaced,
// raised); ListStamp says which kinds of change happened since a cached answer
// was made.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/found.hpp"

namespace zelto {

inline constexpr uint32_t kNoEntry = UINT32_MAX;

// Smaller than this is a small file in the facets.
inline constexpr uint64_t kSmallFileBytes = 30720;

struct FileKeys {
  uint64_t name_prefix = 0;  // first 8 bytes of the lowered name, big-endian, zero-padded
  int64_t date = 0;          // the file's date, when `dated`
  uint64_t name_at = 0;      // where the lowered name lies in the index's name store
  uint32_t name_len = 0;
  uint32_t folder = kNoEntry;  // folder entry of its dir; none without dir
  uint32_t camera = kNoEntry;  // camera entry; none without camera
  uint32_t group = kNoEntry;   // duplicate group of its (sig, size); none without sig
  bool dated = false;
};

// One distinct dir text.
struct FolderEntry {
  std::string text;     // as the files carry it
  std::string trimmed;  // leading and trailing "/" removed: its place in the results tree
  std::string lowered;  // trailing "/" removed, lowered: how the search text begins
  uint64_t files = 0;   // files not carved with this dir (when not empty): the facets' folder counts
};

// One distinct camera text.
struct CameraEntry {
  std::string text;
  std::string lowered;
  uint64_t files = 0;
};

// The counters of the facets and the status.
struct FoundCounts {
  std::array<uint64_t, 7> categories{};
  std::array<uint64_t, 3> confidences{};
  std::map<int64_t, std::array<uint64_t, 12>> months;  // dated files by year and month; zero rows may stay
  uint64_t undated = 0;
  uint64_t gps = 0;
  uint64_t small = 0;       // below kSmallFileBytes
  uint64_t mp1 = 0;         // at least 1,000,000 pixels
  uint64_t carved = 0;
  uint64_t root = 0;        // not carved, dir absent or empty
  uint64_t duplicates = 0;  // files after the first of their (sig, size) group
};

// Which changes a list has seen. Appending keeps every earlier answer's
// order valid; a replaced file can change anything; a raised confidence only
// matters to answers that look at confidences; the order by name changes
// only when a replaced file's name changed (renames).
struct ListStamp {
  uint64_t size = 0;
  uint64_t rewrites = 0;
  uint64_t raises = 0;
  uint64_t renames = 0;
  bool operator==(const ListStamp&) const = default;
};

class FoundIndex {
 public:
  FoundIndex() = default;
  // The index of a whole list, as if its files were added in order.
  explicit FoundIndex(std::span<const Found> files);

  // `f` was appended to the list.
  void added(const Found& f);
  // The file at `pos` was `old` and is now `now`.
  void replaced(size_t pos, const Found& old, const Found& now);
  // The same for a file changed in place, in two steps around the change,
  // which keeps its name: the file at `pos` as it was leaves the counts, then
  // joins them as it is now.
  void leaving(size_t pos, const Found& old);
  void changed(size_t pos, const Found& now);
  // A file's confidence went from `old` to `now`.
  void raised(Confidence old, Confidence now);

  size_t size() const { return keys_.size(); }
  ListStamp stamp() const { return {keys_.size(), rewrites_, raises_, renames_}; }
  const FileKeys& keys(size_t pos) const { return keys_[pos]; }
  std::string_view lowered_name(const FileKeys& k) const {
    return std::string_view(names_).substr(k.name_at, k.name_len);
  }
  std::string_view lowered_name(size_t pos) const { return lowered_name(keys_[pos]); }

  size_t folder_count() const { return folders_.size(); }
  const FolderEntry& folder(uint32_t id) const { return folders_[id]; }
  size_t camera_count() const { return cameras_.size(); }
  const CameraEntry& camera(uint32_t id) const { return cameras_[id]; }
  std::optional<uint32_t> find_camera(std::string_view text) const;
  // Group ids are below this (a group emptied by changes keeps its id).
  size_t group_count() const { return group_files_.size(); }

  const FoundCounts& counts() const { return counts_; }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextIds = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

  FileKeys make_keys(const Found& f, const FileKeys* reuse_name_of);
  void count(const Found& f, const FileKeys& k, int delta);
  uint32_t folder_id(const std::string& dir);
  uint32_t camera_id(const std::string& camera);
  uint32_t group_id(uint64_t sig, uint64_t size);

  std::vector<FileKeys> keys_;
  std::string names_;  // lowered names, one after the other
  std::deque<FolderEntry> folders_;
  TextIds folder_ids_;
  std::deque<CameraEntry> cameras_;
  TextIds camera_ids_;
  // (sig, size) -> group: open addressing over group ids, keys in group_keys_.
  std::vector<uint32_t> group_slots_;
  std::vector<std::pair<uint64_t, uint64_t>> group_keys_;
  std::vector<uint32_t> group_files_;
  FoundCounts counts_;
  uint64_t rewrites_ = 0;
  uint64_t renames_ = 0;
  uint64_t raises_ = 0;
};

// A found list with its index, as the explorer operations take it. Both
// belong to the caller, who keeps them unchanged for the call (in a job: holds
// its mutex).
struct FoundView {
  std::span<const Found> files;
  const FoundIndex& index;
};

}  // namespace zelto
