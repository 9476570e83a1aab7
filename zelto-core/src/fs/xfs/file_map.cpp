#include "fs/xfs/file_map.hpp"

#include <algorithm>

#include "limits.hpp"
#include "types/found_files.hpp"

namespace zelto {

std::vector<XfsExtent> xfs_plausible_records(const XfsVolume& v, std::span<const XfsExtent> records,
                                             bool leading_hole) {
  const auto kept = records.first(xfs_plausible_count(v, records, leading_hole));
  return {kept.begin(), kept.end()};
}

size_t xfs_plausible_count(const XfsVolume& v, std::span<const XfsExtent> records, bool leading_hole) {
  size_t kept = 0;
  const uint64_t max_blocks = limits::kMaxXfsFileBytes / v.block_size;
  uint64_t next = 0;    // file block where the previous record ended
  uint64_t blocks = 0;  // blocks the records take on the disk
  for (const XfsExtent& e : records) {
    const uint64_t agno = v.fsb_agno(e.start);
    const uint64_t agbno = v.fsb_agbno(e.start);
    // Offsets below 2^54 and counts below 2^21: the sum cannot overflow.
    if (e.count == 0 || e.file_offset < next || (kept == 0 && !leading_hole && e.file_offset != 0) ||
        e.file_offset + e.count > max_blocks || agno >= v.ag_count || agbno >= v.ag_blocks ||
        agbno + e.count > v.ag_blocks || blocks + e.count > v.data_blocks)
      break;
    ++kept;
    next = e.file_offset + e.count;
    blocks += e.count;
  }
  return kept;
}

XfsFileMap xfs_file_map(const XfsVolume& v, std::span<const XfsExtent> records) {
  XfsFileMap m;
  m.runs.reserve(records.size());
  bool gap = false;
  bool side_by_side = true;  // the stored data so far lies in one stretch from the start
  uint64_t next_at = 0;      // where that stretch ends on the source
  const uint64_t max_blocks = limits::kMaxXfsFileBytes / v.block_size;
  for (const XfsExtent& e : records) {
    // xfs_plausible_records keeps only records that pass these.
    const auto at = v.fsblock_offset(e.start);
    if (!at || e.file_offset + e.count > max_blocks || e.file_offset * v.block_size < m.end) break;
    const uint64_t from = e.file_offset * v.block_size;
    const uint64_t len = e.count * v.block_size;
    if (from > m.end) {
      m.runs.push_back({0, from - m.end, true});
      if (!gap) m.before_hole = m.end;
      gap = true;
    }
    if (!e.unwritten && m.first_stored == SIZE_MAX) m.first_stored = m.runs.size();
    m.runs.push_back({*at, len, e.unwritten});
    if (!gap && !e.unwritten && side_by_side && (m.head_span == 0 ? from == 0 : *at == next_at)) {
      m.head_span += len;
      next_at = *at + len;
    } else {
      side_by_side = false;
    }
    m.end = from + len;
  }
  if (!gap) m.before_hole = m.end;
  return m;
}

std::vector<Extent> xfs_runs_for_size(const XfsFileMap& m, uint64_t size) {
  std::vector<Extent> out = clip_extents(m.runs, size);
  if (size > m.end) out.push_back({0, size - m.end, true});
  return out;
}

}  // namespace zelto
