/*
 * Reduces a file's extent list to what carving looks up: the first stored offset, which keys the
 * map of starts, and the stored runs, searched by bisection.
 */
#include "scan/known_files.hpp"

#include <algorithm>
#include <variant>

namespace zelto {

void note_known_start(KnownStarts& starts, uint64_t offset, uint64_t id, Confidence confidence, bool carved) {
  starts[offset] = KnownStart{id, confidence, carved};
}

std::optional<uint64_t> first_offset(const Found& file) {
  const auto* x = std::get_if<DataLoc::Extents>(&file.data.v);
  if (!x) return std::nullopt;
  for (const Extent& e : x->extents)
    if (!e.sparse) return e.offset;
  return std::nullopt;
}

// Runs are appended in file order, possibly overlapping, so normalize_extents must come before
// inside_runs.
void append_stored_extents(const Found& file, std::vector<Extent>& runs) {
  const auto* x = std::get_if<DataLoc::Extents>(&file.data.v);
  if (!x) return;
  for (const Extent& e : x->extents)
    if (!e.sparse) runs.push_back(e);
}

// Ends are exclusive: with runs 100-150 and 300-320, offset 150 passes the first, lands on 300 and
// is outside.
bool inside_runs(const std::vector<Extent>& runs, uint64_t offset) {
  // The first run ending beyond the offset; it holds the offset when it
  // starts at or before it.
  auto it = std::upper_bound(runs.begin(), runs.end(), offset,
                             [](uint64_t off, const Extent& e) { return off < run_end(e); });
  return it != runs.end() && it->offset <= offset;
}

}  // namespace zelto
