#pragma once
// Memory for the explorer's long lists (positions, sort keys). A build over
// millions of files fills buffers of tens of MiB that the heap takes fresh
// from the system, and then pays a page fault per 4 KiB it touches; on a
// virtual machine a fault costs more than the sort does with the page. Such
// buffers are aligned to 2 MiB and offered to the system for huge pages:
// one fault per 2 MiB, and fewer misses of the address cache while a radix
// pass writes all over them. Where huge pages are off nothing changes.

#include <cstddef>
#include <cstdint>
#include <new>

namespace zelto {

// From this size a buffer is a big one.
inline constexpr size_t kBigBufferFrom = size_t{2} << 20;

void* big_allocate(size_t bytes);
// `bytes` as given to big_allocate.
void big_deallocate(void* p, size_t bytes) noexcept;

// std::allocator, with big_allocate for big blocks.
template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}  // NOLINT: rebinding converts
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(big_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { big_deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zelto
