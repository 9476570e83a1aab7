#pragma once
// FoundIndex: what the results explorer needs of every found file, worked out
// once when the file reaches the job's list instead of on every query: every
// field the filters and orders look at (FileKeys), the lowered name (for the
// text test and the name order), the folder and camera as entries of small
// tables of distinct texts, the duplicate group of its (sig, size) pair; and
// the counters the facets and the status answer, kept up to date as files
// come and change, so that neither walks millions of files.
//
// The owner of the list tells the index about every change (added, replaced,
// changed, raised); ListStamp says which kinds of change happened since a
// cached answer was made.
//
// Snapshots. An order of millions of files takes longer to build than the
// list's owner may keep its lock (a scan waits meanwhile), so builds read an
// IndexSnapshot instead, taken under the lock in microseconds: the list only
// grows, so a snapshot is a length plus shared references to the storage. The
// keys, the lowered names and the folder and camera texts live in chunks that
// never move. A file added later is written past the end of every snapshot;
// names and texts are never written over (a renamed file gets a new name);
// and a change to a file's keys writes into a chunk that no snapshot holds,
// copying the chunk first when one may (copy on write). So a snapshot reads
// only memory that nobody writes while it lives, without the lock. The
// counters and the maps from texts to entries are read under the lock only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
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

// Everything the explorer's filters and orders read of one file.
struct FileKeys {
  uint64_t name = 0;  // where its lowered name lies in the index's name store (packed, see found_index.cpp)
  int64_t date = 0;   // the file's date, when dated
  uint64_t size = 0;
  uint64_t id = 0;
  uint32_t px_w = 0, px_h = 0;  // its pixel size, when has_px
  uint32_t folder = kNoEntry;   // folder entry of its dir; none without dir
  uint32_t camera = kNoEntry;   // camera entry; none without camera
  uint32_t group = kNoEntry;    // duplicate group of its (sig, size); none without sig
  Category category = Category::Image;
  Confidence confidence = Confidence::Low;
  Origin origin = Origin::Ntfs;
  uint8_t flags = 0;  // kDated, kGps, kHasPx

  static constexpr uint8_t kDated = 1, kGps = 2, kHasPx = 4;
  bool dated() const { return flags & kDated; }
  bool gps() const { return flags & kGps; }
  bool has_px() const { return flags & kHasPx; }
};

// One distinct dir text.
struct FolderText {
  std::string text;     // as the files carry it
  std::string trimmed;  // leading and trailing "/" removed: its place in the results tree
  std::string lowered;  // trailing "/" removed, lowered: how the search text begins
};

// One distinct camera text.
struct CameraText {
  std::string text;
  std::string lowered;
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
// order valid; a replaced file can change anything; a file changed in place
// by the enrichment pass (fingerprint, date, camera, pixels, GPS: a retag)
// only matters to answers that look at those; a raised confidence only to
// answers that look at confidences; the order by name changes only when a
// replaced file's name changed (renames). `list` tells lists apart: a list
// taken over whole starts again with a new one.
struct ListStamp {
  uint64_t list = 0;
  uint64_t size = 0;
  uint64_t rewrites = 0;
  uint64_t retags = 0;
  uint64_t raises = 0;
  uint64_t renames = 0;
  bool operator==(const ListStamp&) const = default;
};

namespace index_storage {
inline constexpr unsigned kKeyShift = 12;  // 4096 files a chunk
inline constexpr size_t kKeysPerChunk = size_t{1} << kKeyShift;
inline constexpr unsigned kTextShift = 10;  // 1024 texts a chunk
inline constexpr size_t kTextsPerChunk = size_t{1} << kTextShift;
inline constexpr size_t kNameBlockBytes = size_t{1} << 20;

// FileKeys::name: where the lowered name lies, packed in 64 bits: the block
// (24 bits), the offset in it (20 bits) and the length (20 bits); the length
// field kWholeBlock for a name that fills a block of its own.
inline constexpr uint64_t kWholeBlock = (uint64_t{1} << 20) - 1;

struct KeyChunk {
  uint64_t epoch = 0;  // the index's epoch when this copy was made; see FoundIndex::writable_keys
  std::array<FileKeys, kKeysPerChunk> keys;
};
struct NameBlock {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
};
template <class T>
struct TextChunk {
  std::array<T, kTextsPerChunk> entries;
};
}  // namespace index_storage

// Read access to the first size() files of an index: the live index (valid
// while its owner keeps it unchanged) or a snapshot (valid while the snapshot
// lives, from any thread, with no lock).
class IndexView {
 public:
  size_t size() const { return size_; }
  const ListStamp& stamp() const { return stamp_; }
  const FileKeys& keys(size_t pos) const {
    return key_chunks_[pos >> index_storage::kKeyShift]->keys[pos & (index_storage::kKeysPerChunk - 1)];
  }
  // Inline: the sorts by name read millions of names.
  std::string_view lowered_name(const FileKeys& k) const {
    const uint64_t len = k.name & index_storage::kWholeBlock;
    if (len == 0) return {};
    const std::string_view block = name_blocks_[k.name >> 40];
    if (len == index_storage::kWholeBlock) return block;
    return std::string_view(block.data() + ((k.name >> 20) & index_storage::kWholeBlock), len);
  }
  std::string_view lowered_name(size_t pos) const { return lowered_name(keys(pos)); }

  size_t folder_count() const { return folder_count_; }
  const FolderText& folder(uint32_t id) const {
    return folder_chunks_[id >> index_storage::kTextShift]->entries[id & (index_storage::kTextsPerChunk - 1)];
  }
  size_t camera_count() const { return camera_count_; }
  const CameraText& camera(uint32_t id) const {
    return camera_chunks_[id >> index_storage::kTextShift]->entries[id & (index_storage::kTextsPerChunk - 1)];
  }
  // Group ids are below this.
  size_t group_count() const { return group_count_; }

 private:
  friend class FoundIndex;
  size_t size_ = 0;
  ListStamp stamp_;
  std::vector<const index_storage::KeyChunk*> key_chunks_;
  std::vector<std::string_view> name_blocks_;  // each block's bytes
  std::vector<const index_storage::TextChunk<FolderText>*> folder_chunks_;
  size_t folder_count_ = 0;
  std::vector<const index_storage::TextChunk<CameraText>*> camera_chunks_;
  size_t camera_count_ = 0;
  size_t group_count_ = 0;
};

// A view that keeps what it reads alive: usable without the lock, from any
// number of threads at once, after the index changed or was even destroyed.
class IndexSnapshot {
 public:
  const IndexView& view() const { return view_; }

 private:
  friend class FoundIndex;
  IndexView view_;
  std::vector<std::shared_ptr<const index_storage::KeyChunk>> key_chunks_;
  std::vector<std::shared_ptr<const index_storage::NameBlock>> name_blocks_;
  std::vector<std::shared_ptr<const index_storage::TextChunk<FolderText>>> folder_chunks_;
  std::vector<std::shared_ptr<const index_storage::TextChunk<CameraText>>> camera_chunks_;
};

// The facets' counters at one moment, with the texts they are counted by.
struct FacetCounts {
  FoundCounts counts;
  uint64_t total = 0;
  std::vector<uint64_t> folder_files;  // per folder entry: files not carved with that dir (when not empty)
  std::vector<uint64_t> camera_files;  // per camera entry
  IndexSnapshot texts;                 // the folder and camera texts (its view has no files)
};

class FoundIndex {
 public:
  FoundIndex();
  // The index of a whole list, as if its files were added in order.
  explicit FoundIndex(std::span<const Found> files);
  // A copy owns storage of its own and counts as another list.
  FoundIndex(const FoundIndex& other);
  FoundIndex& operator=(const FoundIndex& other);
  FoundIndex(FoundIndex&&) noexcept = default;
  FoundIndex& operator=(FoundIndex&&) noexcept = default;

  // `f` was appended to the list.
  void added(const Found& f);
  // The file at `pos` was `old` and is now `now`.
  void replaced(size_t pos, const Found& old, const Found& now);
  // The same for a file changed in place, in two steps around the change,
  // which keeps its id and name: the file at `pos` as it was leaves the
  // counts, then joins them as it is now.
  void leaving(size_t pos, const Found& old);
  void changed(size_t pos, const Found& now);
  // The file at `pos` had its confidence raised from `old` to `now`.
  void raised(size_t pos, Confidence old, Confidence now);

  size_t size() const { return size_; }
  ListStamp stamp() const { return stamp_; }
  const FileKeys& keys(size_t pos) const;
  std::string_view lowered_name(size_t pos) const;

  size_t folder_count() const { return folder_files_.size(); }
  const FolderText& folder(uint32_t id) const;
  uint64_t folder_files(uint32_t id) const { return folder_files_[id]; }
  size_t camera_count() const { return camera_files_.size(); }
  const CameraText& camera(uint32_t id) const;
  uint64_t camera_files(uint32_t id) const { return camera_files_[id]; }
  std::optional<uint32_t> find_camera(std::string_view text) const;
  // Group ids are below this (a group emptied by changes keeps its id).
  size_t group_count() const { return group_files_.size(); }

  const FoundCounts& counts() const { return counts_; }

  // The whole list as it is, for reading while it stays unchanged.
  IndexView view() const;
  // The whole list as it is, for reading without the lock while the list
  // goes on changing (see the header's comment).
  // Const: taking one changes nothing of the list (only which chunks a
  // later change copies first).
  IndexSnapshot snapshot() const;
  // The facets' counters now, with a snapshot of the texts only.
  FacetCounts facet_counts() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextIds = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

  FileKeys make_keys(const Found& f, const FileKeys* reuse_name_of);
  uint64_t store_name(const std::string& name);
  FileKeys& writable_keys(size_t pos);
  void count(const FileKeys& k, int delta);
  uint32_t folder_id(const std::string& dir);
  uint32_t camera_id(const std::string& camera);
  uint32_t group_id(uint64_t sig, uint64_t size);
  void copy_from(const FoundIndex& other);

  size_t size_ = 0;
  ListStamp stamp_;
  // Raised by every snapshot: a key chunk made in an earlier epoch may be
  // held by a snapshot and is copied before a change (appends excepted).
  mutable uint64_t epoch_ = 1;
  std::vector<std::shared_ptr<index_storage::KeyChunk>> key_chunks_;
  std::vector<std::shared_ptr<index_storage::NameBlock>> name_blocks_;
  size_t name_block_ = SIZE_MAX;  // the block names are appended to now
  size_t name_used_ = 0;          // bytes of it used
  std::string scratch_;   // a name being lowered
  std::vector<std::shared_ptr<index_storage::TextChunk<FolderText>>> folder_chunks_;
  std::vector<uint64_t> folder_files_;
  TextIds folder_ids_;
  std::vector<std::shared_ptr<index_storage::TextChunk<CameraText>>> camera_chunks_;
  std::vector<uint64_t> camera_files_;
  TextIds camera_ids_;
  // (sig, size) -> group: open addressing over group ids, keys in group_keys_.
  std::vector<uint32_t> group_slots_;
  std::vector<std::pair<uint64_t, uint64_t>> group_keys_;
  std::vector<uint32_t> group_files_;
  FoundCounts counts_;
};

// A found list with its index, as the explorer operations take it. Both
// belong to the caller, who keeps them unchanged for the call (in a job: holds
// its mutex).
struct FoundView {
  std::span<const Found> files;
  const FoundIndex& index;
};

}  // namespace zelto
