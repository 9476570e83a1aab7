#pragma once
// Byte strings that hold secrets: passphrases, key-file contents, derived and
// master keys, decrypted key material. Their storage is wiped before it goes
// back to the allocator (also when a vector grows and moves), so a secret does
// not outlive the object that holds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zelto {

// Overwrites the bytes in a way the compiler does not remove.
void wipe_bytes(void* p, size_t n);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    wipe_bytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline SecretBytes secret_copy(std::span<const uint8_t> b) { return SecretBytes(b.begin(), b.end()); }

}  // namespace zelto
