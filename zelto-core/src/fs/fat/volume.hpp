#pragma once
// The geometry and the allocation table of one FAT12/16/32 volume: where its
// clusters lie, what the table says about each, the cluster chains of live
// files and directories, and which clusters the table marks free.
//
// Everything here is read from a source that may be damaged or hostile: every
// chain is bounded by the volume's cluster count and stops before a cluster it
// has already taken, and nothing is sized from a disk field without a cap.

#include <cstdint>
#include <optional>
#include <vector>

#include "source/byte_source.hpp"
#include "types/data_loc.hpp"

namespace zelto::fat {

// The boot-sector fields the reader uses. Nothing else of the sector is
// trusted or checked (no signature, no power-of-two test).
struct Boot {
  uint16_t bytes_per_sector = 0;
  uint8_t sectors_per_cluster = 0;
  uint16_t reserved_sectors = 0;
  uint8_t fat_count = 0;
  uint16_t root_entries = 0;
  uint32_t total_sectors = 0;    // the 16-bit field, or the 32-bit one when it is 0
  uint32_t sectors_per_fat = 0;  // likewise
  uint32_t root_cluster = 0;     // FAT32 only
};

// The fields of a 512-byte boot sector (the sector must be whole), or no
// value when a size the geometry divides by is 0.
std::optional<Boot> parse_boot(ByteSpan sector);

// The width of the allocation table's entries. The caller says which; it is
// never guessed from the cluster count.
enum class Width : uint8_t { Fat12 = 1, Fat16 = 2, Fat32 = 3 };

// Consecutive clusters [first, first + count) in a chain or a guessed list.
struct ClusterRun {
  uint32_t first = 0;
  uint32_t count = 0;
  bool operator==(const ClusterRun&) const = default;
};
using ClusterRuns = std::vector<ClusterRun>;

// The bytes of `runs` in list order, cluster c (c >= 2) at data_start +
// (c - 2) * cluster_size of `source`, read a run at a time; a cluster whose
// read fails is left out, one cut short by the end of the source gives what
// it holds. Stops once `limit` bytes are gathered (the cluster that passes
// the mark is kept whole). The FAT and exFAT readers share it.
Bytes read_cluster_runs(const ByteSource& source, uint64_t data_start, uint64_t cluster_size, const ClusterRuns& runs,
                        uint64_t limit);

// Appends cluster c to the runs, extending the last run when c follows it.
void append_cluster(ClusterRuns& runs, uint32_t c);
uint64_t cluster_total(const ClusterRuns& runs);

// One bit per cluster below a fixed limit; clusters at or past it are never
// set and test false.
class ClusterSet {
 public:
  explicit ClusterSet(uint64_t limit) : limit_(limit), words_((limit + 63) / 64, 0) {}
  bool test(uint64_t c) const { return c < limit_ && (words_[c / 64] >> (c % 64) & 1) != 0; }
  void set(uint64_t c) {
    if (c < limit_) words_[c / 64] |= uint64_t{1} << (c % 64);
  }

 private:
  uint64_t limit_;
  std::vector<uint64_t> words_;
};

// The clusters whose table entry reads as 0 (free), built from one pass over
// the table. A cluster whose entry cannot be read counts as in use.
class FreeMap {
 public:
  FreeMap() = default;
  // `free_bits`: one bit per cluster below `limit`, set when free.
  FreeMap(std::vector<uint64_t> free_bits, uint64_t limit);
  bool is_free(uint64_t c) const { return c < limit_ && (bits_[c / 64] >> (c % 64) & 1) != 0; }
  // The first free cluster at or after c, or no value when none is left.
  std::optional<uint64_t> next_free(uint64_t c) const;
  // How many free clusters lie at or after c.
  uint64_t free_from(uint64_t c) const;
  // How many consecutive free clusters start at c, at most `max`.
  uint64_t free_run(uint64_t c, uint64_t max) const;

 private:
  uint64_t limit_ = 0;
  std::vector<uint64_t> bits_;
  // For each word, the first word at or after it holding a free cluster
  // (the word count when none does): one step over any stretch in use.
  std::vector<uint32_t> next_word_;
  // For each word, the free clusters in it and every later word.
  std::vector<uint32_t> suffix_free_;
};

class FatVolume {
 public:
  // The table window read at once; lookups inside it cost no read.
  static constexpr uint64_t kWindow = 256 * 1024;

  // `window`: the bytes of the table read at once (kWindow for the reader;
  // a caller that looks up only a few entries of each of thousands of
  // volumes reads a sector at a time). At least 4.
  FatVolume(const ByteSource& source, uint64_t part_start, const Boot& boot, Width width, uint64_t window = kWindow);

  Width width() const { return width_; }
  uint64_t bytes_per_sector() const { return bytes_per_sector_; }
  uint64_t cluster_size() const { return cluster_size_; }
  uint64_t fat_start() const { return fat_start_; }
  uint64_t root_start() const { return root_start_; }
  uint64_t root_len() const { return root_len_; }
  uint64_t data_start() const { return data_start_; }
  uint32_t root_cluster() const { return root_cluster_; }
  uint64_t cluster_count() const { return cluster_count_; }
  // Boot sector, reserved sectors, every table copy and, for FAT12/16, the
  // root directory: the bytes before the first cluster.
  uint64_t system_len() const { return system_len_; }
  // Where the volume ends by its boot sector (start + total sectors × sector
  // size; saturates instead of wrapping).
  uint64_t end() const { return end_; }
  // How many of the volume's bytes lie past the end of the source: 0 for a
  // whole volume, more when the image was cut short.
  uint64_t missing_len() const;
  // 2 ≤ c < cluster count + 2.
  bool valid(uint64_t c) const { return c >= 2 && c < cluster_count_ + 2; }
  // Absolute offset of cluster c (c ≥ 2); saturates instead of wrapping.
  uint64_t cluster_offset(uint64_t c) const;
  // Clusters below this bound may have a readable table entry and are the
  // only ones the cluster sets and the free map track; a chain can pass above
  // it only at its first cluster.
  uint64_t tracked_limit() const { return tracked_limit_; }

  // n (≤ 4) bytes of the table at `offset` within it, through the window
  // cache (the window holding the table's end stops there);
  // false when they cannot be read, which a failed window read means for
  // every entry in it.
  bool fat_read(uint64_t offset, uint64_t n, uint8_t* out);
  // The table's entry for cluster c, or no value when it cannot be read.
  std::optional<uint32_t> entry(uint32_t c);

  // The chain from `start`: each cluster is taken while it is valid; a value
  // of 0, an end or bad mark, or an unreadable entry ends it. It also ends
  // before any cluster already in `seen`, and every cluster it takes is added
  // to `seen` and to `also` (when given), so no chain repeats a cluster and a
  // later chain stops where an earlier one already went.
  ClusterRuns chain(uint32_t start, ClusterSet& seen, ClusterSet* also = nullptr);

  // One extent per cluster, normalised (sorted, touching runs merged).
  std::vector<Extent> extents(const ClusterRuns& runs) const;

  // The clusters' bytes in list order, read a run at a time; a cluster whose
  // read fails is left out, one cut short by the end of the source gives what
  // it holds. Stops once `limit` bytes are gathered (the last cluster may
  // pass it).
  Bytes read_clusters(const ClusterRuns& runs, uint64_t limit) const;

  // The free clusters, from one pass over the table on first use.
  const FreeMap& free_map();

 private:
  uint64_t entry_offset(uint32_t c) const;
  // Makes `window` the cached one; false (cache unchanged) when it cannot be read.
  bool load_window(uint64_t window);

  const ByteSource& source_;
  Width width_;
  uint64_t bytes_per_sector_;
  uint64_t cluster_size_;
  uint64_t fat_start_;
  uint64_t fat_len_;  // one copy of the table
  uint64_t root_start_;
  uint64_t root_len_;
  uint64_t data_start_;
  uint64_t system_len_;
  uint64_t end_;
  uint32_t root_cluster_;
  uint64_t cluster_count_;
  uint64_t tracked_limit_;

  uint64_t window_size_;
  std::optional<uint64_t> window_;  // the cached window's number
  Bytes window_bytes_;
  std::optional<FreeMap> free_map_;
};

// The highest entry value that still links to a next cluster: 0xFF7 (FAT12),
// 0xFFF7 (FAT16), 0x0FFFFFF7 (FAT32). Values above it end a chain.
uint32_t chain_limit(Width w);

}  // namespace zelto::fat
