#include "scan/listed_files.hpp"

#include <algorithm>
#include <variant>

#include "scan/known_files.hpp"
#include "scan/whole_check.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

// Whether the file's stored bytes lie in one run on the source, in order:
// then a walk from its first byte reads exactly its bytes.
bool one_run(const Found& f) {
  const auto* x = std::get_if<DataLoc::Extents>(&f.data.v);
  if (!x) return false;
  uint64_t next = 0;
  bool first = true;
  for (const Extent& e : x->extents) {
    if (e.len == 0) continue;
    if (e.sparse) return false;
    if (!first && e.offset != next) return false;
    first = false;
    next = run_end(e);
  }
  return !first;
}

}  // namespace

void ListedFiles::add(const Found& file) {
  if (file.origin == Origin::Carved || files_.size() >= UINT32_MAX) return;
  const auto* x = std::get_if<DataLoc::Extents>(&file.data.v);
  if (!x || !first_offset(file)) return;
  // Only what the check reads: a million names and notes are not copied.
  Entry e;
  e.file.id = file.id;
  e.file.ext = file.ext;
  e.file.category = file.category;
  e.file.size = file.size;
  e.file.origin = file.origin;
  e.file.confidence = file.confidence;
  e.file.data = file.data;
  const auto at = static_cast<uint32_t>(files_.size());
  for (const Extent& r : x->extents)
    if (!r.sparse && r.len > 0) runs_.push_back(Run{r.offset, run_end(r), at});
  by_id_[file.id] = at;
  files_.push_back(std::move(e));
  indexed_ = false;
}

void ListedFiles::index() {
  if (indexed_) return;
  std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.offset < b.offset; });
  leaves_ = 1;
  while (leaves_ < runs_.size()) leaves_ *= 2;
  reach_.assign(2 * leaves_, 0);
  for (size_t i = 0; i < runs_.size(); ++i)
    if (const State st = files_[runs_[i].entry].state; st == State::Unknown || st == State::Holds)
      reach_[leaves_ + i] = runs_[i].end;
  for (size_t n = leaves_ - 1; n > 0; --n) reach_[n] = std::max(reach_[2 * n], reach_[2 * n + 1]);
  indexed_ = true;
}

void ListedFiles::set_run(size_t i, uint64_t reach) {
  size_t n = leaves_ + i;
  reach_[n] = reach;
  for (n /= 2; n > 0; n /= 2) reach_[n] = std::max(reach_[2 * n], reach_[2 * n + 1]);
}

ListedFiles::State ListedFiles::settle(const ByteSource& source, JobSink& job, Entry& e) {
  if (e.state != State::Unknown) return e.state;
  // A file its listing already doubts (or one of a format without a
  // signature) is not checked: nothing in it is taken as its own.
  if (!listed_needs_check(e.file)) return e.state = State::Unsure;
  const WholeCheckResult checked = check_whole_file(source, e.file);
  job.listed_checked(e.file.id, checked);
  switch (checked.verdict) {
    case WholeCheck::Whole: return e.state = State::Holds;
    case WholeCheck::Broken:
    case WholeCheck::Shorter: return e.state = State::Open;
    case WholeCheck::Unchecked:
    case WholeCheck::Unreadable: break;
  }
  return e.state = State::Unsure;
}

bool ListedFiles::start_is_its_own(const ByteSource& source, JobSink& job, uint64_t id, const CarveHit& hit) {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return true;
  Entry& e = files_[it->second];
  const State state = settle(source, job, e);
  if (state == State::Holds) return true;
  if (hit.size != e.file.size) return false;
  // The header's walk over the bytes in a row from here ends where the file
  // does. Nothing new is made: it would be the same bytes again. And when
  // those bytes are the file's and nothing checked them otherwise (a file
  // too large for the check, a format the check cannot end), that walk
  // checked them, and the file's runs are its own.
  if (state == State::Unsure && hit.confidence == Confidence::High && one_run(e.file)) {
    e.state = State::Holds;
    index();
    const auto& extents = std::get<DataLoc::Extents>(e.file.data.v).extents;
    for (const Extent& x : extents) {
      auto r = std::lower_bound(runs_.begin(), runs_.end(), x.offset,
                                [](const Run& a, uint64_t o) { return a.offset < o; });
      for (; r != runs_.end() && r->offset == x.offset; ++r)
        if (r->entry == it->second) set_run(static_cast<size_t>(r - runs_.begin()), r->end);
    }
  }
  return true;
}

bool ListedFiles::visit(const ByteSource& source, JobSink& job, uint64_t offset, size_t limit, size_t node,
                        size_t lo, size_t hi) {
  if (lo >= limit || reach_[node] <= offset) return false;
  if (hi - lo == 1) {
    if (settle(source, job, files_[runs_[lo].entry]) == State::Holds) return true;
    set_run(lo, 0);
    return false;
  }
  const size_t mid = lo + (hi - lo) / 2;
  return visit(source, job, offset, limit, 2 * node, lo, mid) || visit(source, job, offset, limit, 2 * node + 1, mid, hi);
}

bool ListedFiles::holds(const ByteSource& source, JobSink& job, uint64_t offset) {
  index();
  if (runs_.empty()) return false;
  const auto limit = static_cast<size_t>(
      std::upper_bound(runs_.begin(), runs_.end(), offset, [](uint64_t o, const Run& r) { return o < r.offset; }) -
      runs_.begin());
  return visit(source, job, offset, limit, 1, 0, leaves_);
}

std::vector<Extent> ListedFiles::runs() const {
  std::vector<Extent> out;
  out.reserve(runs_.size());
  for (const Run& r : runs_) out.push_back(Extent{r.offset, r.end - r.offset, false});
  return normalize_extents(std::move(out));
}

}  // namespace zelto
