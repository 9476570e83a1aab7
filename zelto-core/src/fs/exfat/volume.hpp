#pragma once
// The geometry, the allocation table and the allocation bitmap of one exFAT
// volume: where its clusters lie, the chains the table links, and which
// clusters the bitmap marks in use.
//
// Everything is read from a source that may be damaged or hostile: a chain is
// followed only as far as its caller needs (never past the cluster count), a
// cluster list is held as runs so that a contiguous guess over a huge length
// is one run, and nothing is sized from a disk field without a cap.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "fs/fat/volume.hpp"
#include "source/byte_source.hpp"
#include "types/data_loc.hpp"

namespace zelto::exfat {

using fat::ClusterRun;
using fat::ClusterRuns;

// The boot-sector fields the reader uses; nothing else of the sector is read.
struct Boot {
  uint32_t fat_offset = 0;     // sectors
  uint32_t heap_offset = 0;    // sectors
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint8_t sector_shift = 0;
  uint8_t cluster_shift = 0;   // sectors per cluster, as a power of two
};

// The fields of a 512-byte main boot sector (the sector must be whole), or no
// value when its shifts give a sector outside 512..4096 bytes or a cluster
// above limits::kMaxExfatClusterBytes: no volume is written so, and the
// reader could not hold such a cluster.
std::optional<Boot> parse_boot(ByteSpan sector);

class Volume {
 public:
  // The table window read at once; lookups inside it cost no read.
  static constexpr uint64_t kWindow = 256 * 1024;

  Volume(const ByteSource& source, uint64_t part_start, const Boot& boot);

  uint64_t part_start() const { return part_start_; }
  uint64_t heap_start() const { return heap_start_; }
  uint64_t cluster_size() const { return cluster_size_; }
  uint32_t cluster_count() const { return cluster_count_; }
  uint32_t root_cluster() const { return root_cluster_; }
  // 2 ≤ c < cluster count + 2.
  bool valid(uint64_t c) const { return c >= 2 && c < uint64_t{cluster_count_} + 2; }
  // Absolute offset of cluster c (c ≥ 2); saturates instead of wrapping.
  uint64_t cluster_offset(uint64_t c) const;

  // The chain the table links from `start`, at most `max` clusters (and never
  // more than the cluster count + 1): it ends at a value below 2 or past the
  // last cluster (end and bad marks included) and where an entry cannot be
  // read, keeping the clusters taken so far. It also ends before a cluster
  // it already holds (a loop in the table).
  ClusterRuns chain(uint32_t start, uint64_t max);
  // `count` clusters from `start` on as one run, cut at the last cluster.
  ClusterRuns contiguous(uint32_t start, uint64_t count) const;

  // The clusters' bytes in list order, read a run at a time; a cluster whose
  // read fails is left out, one cut short by the end of the source gives what
  // it holds. Stops once `limit` bytes are gathered (the cluster that passes
  // the mark is kept whole).
  Bytes read_clusters(const ClusterRuns& runs, uint64_t limit) const;

  // One extent per run, in list order (not normalised).
  std::vector<Extent> extents(const ClusterRuns& runs) const;

  // The allocation bitmap: bit k (least significant first) is cluster k + 2;
  // bits past the bytes held read as clear.
  void set_bitmap(Bytes bitmap);
  bool has_bitmap() const { return !bitmap_.empty(); }
  bool in_use(uint64_t c) const;
  // A valid cluster the bitmap does not mark in use (one past the bits held
  // counts as free, as for the reuse test). Without a bitmap every valid
  // cluster is free.
  bool is_free(uint64_t c) const { return valid(c) && !in_use(c); }
  // The first free cluster at or after c, or no value when none is left.
  std::optional<uint64_t> next_free(uint64_t c) const;
  // How many consecutive free clusters start at c, at most `max`.
  uint64_t free_run(uint64_t c, uint64_t max) const;
  // How many free clusters lie at or after c.
  uint64_t free_from(uint64_t c) const;
  // The clusters below this one have a bit among those read (so a free one
  // is known to be free, not merely past what was read).
  uint64_t mapped_end() const { return 2 + std::min<uint64_t>(cluster_count_, uint64_t{bitmap_.size()} * 8); }
  // Whether any cluster of the runs is marked in use.
  bool any_in_use(const ClusterRuns& runs) const;
  // The system area [partition start, heap start) and one area per maximal
  // run of clusters the bitmap marks in use, in ascending order.
  std::vector<Extent> used_areas() const;

 private:
  // The table's entry for cluster c, or no value when it cannot be read.
  std::optional<uint32_t> entry(uint32_t c);
  bool load_window(uint64_t window);

  const ByteSource& source_;
  uint64_t part_start_;
  uint64_t fat_start_;
  uint64_t heap_start_;
  uint64_t cluster_size_;
  uint32_t cluster_count_;
  uint32_t root_cluster_;
  // 64 clusters of the bitmap from cluster 2 + 64w, a set bit for each
  // free one (none past the last cluster).
  uint64_t free_word(uint64_t w) const;
  // Clusters from 2 + words_ * 64 on lie wholly past the bits read: free.
  uint64_t unmapped_from() const { return 2 + words_ * 64; }

  Bytes bitmap_;
  // The words holding any bit read, and per block of kBlockWords of them:
  // its free clusters, the free clusters of it and every later block, and
  // the first block at or after it that holds any; so a search passes a
  // stretch in use a block at a time. Sized by the bitmap read, not by the
  // cluster count a boot sector claims.
  static constexpr uint64_t kBlockWords = 64;
  uint64_t words_ = 0;
  std::vector<uint32_t> block_free_;
  std::vector<uint64_t> suffix_free_;
  std::vector<uint32_t> next_block_;
  std::optional<uint64_t> window_;  // the cached window's number
  Bytes window_bytes_;
};

}  // namespace zelto::exfat
