#pragma once
// Spreading one build of the explorer (a filter, a sort) over cores: the
// work is cut into parts run on short-lived threads, the caller's included.
// Only worth it on long lists: below BuildLimits::parallel_from files the
// work stays on the calling thread.

#include <cstddef>
#include <functional>

namespace zelto {

// How a build of the explorer may run. The defaults are the service's; tests
// shrink them to reach the parallel and snapshot paths with small lists.
struct BuildLimits {
  unsigned threads = 0;  // this many threads; 0: one per idle core, at most 8
  size_t parallel_from = 1 << 17;  // files (or entries) below which one thread does the work
  // The most files a request brings up to date while it holds the list's
  // lock: more are filtered and sorted from a snapshot, without it. Each
  // file merged into a sorted answer of millions costs a binary search of
  // name comparisons, each a wait for memory: a few thousand keep the lock
  // to milliseconds.
  size_t under_lock = 2048;
  // A first answer by name of at least this many files is put in order only
  // as far as its page needs, and at least head_rows files far (a few pages
  // more): the first rows of millions are picked out by their names' first
  // bytes, without sorting the rest, which is done when a later page needs
  // it. The examiner mostly looks at the first pages of a folder.
  size_t head_from = size_t{1} << 16;
  size_t head_rows = 10000;
};

// The threads a build of `n` items may use under these limits.
unsigned build_threads(const BuildLimits& limits, size_t n);

// Runs body(part) once for every part in [0, parts), on up to `threads`
// threads (the caller's one of them); returns when all are done. An
// exception in any part is thrown again here once every thread has ended.
void run_parts(unsigned threads, size_t parts, const std::function<void(size_t)>& body);

// Cuts [0, n) into `parts` nearly equal ranges: part i is [cut(i), cut(i + 1)).
inline size_t cut(size_t n, size_t parts, size_t i) { return n / parts * i + (n % parts) * i / parts; }

}  // namespace zelto
