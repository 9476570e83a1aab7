// Heap accounting for a benchmark's memory figures: the global operator new
// (aligned or not) is replaced by malloc plus a count, and operator delete by
// free. Included by exactly one file of a benchmark program, since it defines
// the replacements.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace heap_count {

inline std::atomic<int64_t> live{0};  // bytes held now
inline std::atomic<int64_t> peak{0};  // the most held since the last start()

inline void note_alloc(void* p) {
  if (!p) return;
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}

inline void note_free(void* p) {
  if (p) live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace heap_count

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap_count::note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  heap_count::note_free(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  heap_count::note_free(p);
  std::free(p);
}
void* operator new(size_t n, std::align_val_t align) {
  const auto a = static_cast<size_t>(align);
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (!p) throw std::bad_alloc();
  heap_count::note_alloc(p);
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept {
  heap_count::note_free(p);
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  heap_count::note_free(p);
  std::free(p);
}
