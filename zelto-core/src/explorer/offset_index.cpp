#include "explorer/offset_index.hpp"

#include <algorithm>
#include <queue>
#include <type_traits>
#include <variant>

namespace zelto {

namespace {

// The runs of one file's data on the source, cut at `source_end`.
void add_file_runs(const Found& f, size_t order, uint64_t source_end, std::vector<FoundOffsetIndex::Run>& out) {
  auto add = [&](uint64_t offset, uint64_t len) {
    if (len == 0 || offset >= source_end) return;
    const uint64_t end = len > source_end - offset ? source_end : offset + len;
    out.push_back({offset, end, order, f.id});
  };
  std::visit(
      [&](const auto& loc) {
        using T = std::decay_t<decltype(loc)>;
        if constexpr (std::is_same_v<T, DataLoc::Extents>) {
          for (const Extent& e : loc.extents)
            if (!e.sparse) add(e.offset, e.len);
        } else if constexpr (std::is_same_v<T, DataLoc::Parts>) {
          for (const Part& p : loc.parts) {
            if (const auto* run = std::get_if<Part::Run>(&p.v)) add(run->offset, run->len);
            else if (const auto* packed = std::get_if<Packed>(&p.v)) add(packed->offset, packed->disk_len);
          }
        }
      },
      f.data.v);
}

}  // namespace

std::vector<FoundOffsetIndex::Run> FoundOffsetIndex::runs(std::span<const Found> files, uint64_t source_end) {
  std::vector<Run> out;
  for (size_t i = 0; i < files.size(); ++i) add_file_runs(files[i], i, source_end, out);
  return out;
}

FoundOffsetIndex::FoundOffsetIndex(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
  // A sweep over the run starts and ends. Between two of them the set of
  // runs covering the bytes does not change, and the one named is the
  // covering run of the first file in list order: the top of a heap ordered
  // by list position, whose runs that already ended are dropped when they
  // reach the top.
  auto later = [](const Run* a, const Run* b) { return a->order > b->order; };
  std::priority_queue<const Run*, std::vector<const Run*>, decltype(later)> open(later);
  size_t next = 0;
  uint64_t at = 0;
  while (next < runs.size() || !open.empty()) {
    if (open.empty()) at = runs[next].start;
    while (next < runs.size() && runs[next].start <= at) open.push(&runs[next++]);
    while (!open.empty() && open.top()->end <= at) open.pop();
    if (open.empty()) continue;
    const Run* top = open.top();
    // Until the named run ends or another one starts, whichever is first.
    uint64_t until = top->end;
    if (next < runs.size()) until = std::min(until, runs[next].start);
    if (!stretches_.empty() && stretches_.back().end == at && stretches_.back().id == top->id)
      stretches_.back().end = until;
    else
      stretches_.push_back({at, until, top->id});
    at = until;
  }
}

std::optional<uint64_t> FoundOffsetIndex::file_at(uint64_t offset) const {
  auto it = std::upper_bound(stretches_.begin(), stretches_.end(), offset,
                             [](uint64_t o, const Stretch& s) { return o < s.start; });
  if (it == stretches_.begin()) return std::nullopt;
  --it;
  if (offset >= it->end) return std::nullopt;
  return it->id;
}

}  // namespace zelto
