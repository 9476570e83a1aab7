/*
 * Turns the volumes' used and free areas into the ranges a deep scan carves, then helps the
 * carving run step over holes in the source. The areas are normalised first, each partition adds
 * its pieces to one plan, and the plan is normalised again before short ranges are dropped. Later,
 * carving_resumes_at picks the next window, and SkippedSpace sums up passed holes for the warning
 * text.
 */
#include "scan/plan.hpp"

#include <algorithm>

#include "partition/lost.hpp"
#include "scan/carve.hpp"
#include "scan/known_files.hpp"
#include "text/human_size.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

// The holes of `used` (sorted, merged) inside [lo, hi).
void add_holes(const std::vector<Extent>& used, uint64_t lo, uint64_t hi, std::vector<Extent>& plan) {
  // The first run ending beyond `lo`; merged runs have ascending ends, so a binary search works.
  // With used [0,100) and [150,200), lo 120 and hi 300, the holes are [120,150) and [200,300).
  auto it = std::upper_bound(used.begin(), used.end(), lo,
                             [](uint64_t off, const Extent& e) { return off < run_end(e); });
  uint64_t cursor = lo;
  for (; it != used.end() && it->offset < hi; ++it) {
    if (it->offset > cursor) plan.push_back(Extent{cursor, it->offset - cursor, false});
    cursor = std::max(cursor, run_end(*it));
  }
  if (cursor < hi) plan.push_back(Extent{cursor, hi - cursor, false});
}

// The runs of `free` (sorted, merged) that overlap [lo, hi), cut to it.
void add_free(const std::vector<Extent>& free, uint64_t lo, uint64_t hi, std::vector<Extent>& plan) {
  auto it = std::upper_bound(free.begin(), free.end(), lo,
                             [](uint64_t off, const Extent& e) { return off < run_end(e); });
  for (; it != free.end() && it->offset < hi; ++it) {
    uint64_t a = std::max(it->offset, lo), b = std::min(run_end(*it), hi);
    if (a < b) plan.push_back(Extent{a, b - a, false});
  }
}

bool contains(const std::vector<uint64_t>& list, uint64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

}  // namespace

// Goes by the order of the enum: a kind coded at or below Xfs is carved only in its holes.
bool has_fs_reader_kind(FsKind kind) { return static_cast<unsigned>(kind) <= static_cast<unsigned>(FsKind::Xfs); }

std::vector<RangeState> plan_carving_ranges(uint64_t size, const DiskLayout& layout, const ScanOptions& options,
                                            const VolumeAreas& areas) {
  if (options.mode == ScanMode::Quick) return {};
  // The binary searches below need sorted, merged runs.
  const std::vector<Extent> used = normalize_extents(areas.used);
  const std::vector<Extent> free = normalize_extents(areas.free);

  std::vector<Extent> plan;
  for (const PartInfo& p : layout.partitions) {
    if (p.encrypted || contains(options.covered, p.start)) continue;
    const uint64_t lo = p.start;
    // Taking the smaller length before adding keeps `lo + len` from overflowing, and the test
    // keeps `size - lo` from wrapping.
    const uint64_t hi = lo >= size ? lo : lo + std::min(p.len, size - lo);
    if (lo >= hi) continue;
    // Matched on the unclipped start and length. A mapped volume with no free runs adds nothing,
    // rather than falling back to its holes.
    const bool free_mapped = std::find(areas.free_mapped.begin(), areas.free_mapped.end(),
                                       std::pair{p.start, p.len}) != areas.free_mapped.end();
    if (options.include_allocated) plan.push_back(Extent{lo, hi - lo, false});
    else if (free_mapped) add_free(free, lo, hi, plan);
    else if (has_fs_reader_kind(p.fs)) add_holes(used, lo, hi, plan);
    else plan.push_back(Extent{lo, hi - lo, false});
  }
  for (const Gap& g : layout.gaps) plan.push_back(Extent{g.start, g.len, false});
  // Tests the map, not the plan: if every partition was skipped, the plan stays empty.
  if (layout.partitions.empty() && layout.gaps.empty()) plan.push_back(Extent{0, size, false});

  std::vector<RangeState> ranges;
  // Merging comes before the length test, so two touching 2048-byte pieces survive as one of 4096.
  for (const Extent& e : normalize_extents(std::move(plan)))
    if (e.len >= kMinCarveRange) ranges.push_back(RangeState{e.offset, run_end(e), e.offset});
  return ranges;
}

uint64_t carving_resumes_at(const ByteSource& source, uint64_t at, uint64_t end) {
  // A sector start reads this much past itself: the probe's header within
  // its window's look-ahead, the search for lost volumes its candidates'.
  constexpr uint64_t kReach = std::max(kCarveLookAhead, kLostHeaderBytes);
  if (at >= end) return at;
  const uint64_t data = source.next_data(at);
  if (data <= at) return at;
  if (data >= source.size()) return end;  // nothing more is held
  const uint64_t resume = (data > kReach ? data - kReach : 0) / kSector * kSector;
  if (resume >= end) return end;
  // Rounding down can land before `at`; testing that first keeps the subtraction from wrapping.
  return resume >= at && resume - at >= kCarveWindow ? resume : at;
}

void SkippedSpace::add(uint64_t at, uint64_t len) {
  if (len == 0) return;
  if (stretches == 0) first = at;
  // `end` starts at 0, so without the first test a hole at offset 0 would pass for a continuation
  // and go uncounted.
  if (stretches == 0 || at != end) ++stretches;
  bytes += len;
  end = at + len;
}

std::optional<std::string> skipped_space_warning(const SkippedSpace& s) {
  if (s.stretches == 0) return std::nullopt;
  const std::string size = std::to_string(s.bytes) + " bytes";
  const std::string first = std::to_string(s.first);
  if (s.stretches == 1)
    return "Um trecho em que a imagem não tem dados gravados (" + size + ", " + human_size(s.bytes) +
           ", a partir da posição " + first +
           ") foi pulado pela busca por assinatura: ele se lê como zeros e não contém arquivos.";
  return std::to_string(s.stretches) + " trechos em que a imagem não tem dados gravados (" + size + " ao todo, " +
         human_size(s.bytes) + ", o primeiro na posição " + first +
         ") foram pulados pela busca por assinatura: eles se leem como zeros e não contêm arquivos.";
}

}  // namespace zelto
