#include "explorer/big_buffer.hpp"

#include <sys/mman.h>

namespace zelto {

namespace {

constexpr std::align_val_t kHugePage{size_t{2} << 20};

}  // namespace

void* big_allocate(size_t bytes) {
  if (bytes < kBigBufferFrom) return ::operator new(bytes);
  void* p = ::operator new(bytes, kHugePage);
#ifdef MADV_HUGEPAGE
  // Advice only: refused (huge pages off, an old kernel), the pages come in
  // 4 KiB at a time as before.
  (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

void big_deallocate(void* p, size_t bytes) noexcept {
  if (bytes < kBigBufferFrom) ::operator delete(p);
  else ::operator delete(p, kHugePage);
}

}  // namespace zelto
