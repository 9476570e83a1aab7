// Noise for benchmark inputs: xorshift64, the same bytes in every run and
// cheap to make, so that inputs do not compress and caches built from them
// stay valid from one run to the next.
#pragma once

#include <cstdint>
#include <span>

namespace zelto::bench {

class Noise {
 public:
  explicit Noise(uint64_t seed = 0x9e3779b97f4a7c15ull) : x_(seed) {}

  uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }

  // One step per byte, its low byte; the state goes on into the next call.
  template <class Byte>
  void fill(std::span<Byte> out) {
    for (auto& b : out) b = static_cast<Byte>(next());
  }

 private:
  uint64_t x_;
};

}  // namespace zelto::bench
