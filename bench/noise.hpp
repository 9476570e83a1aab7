// Noise for benchmark inputs: xorshift64, the same bytes in every run and
// cheap to make, so that inputs do not compress and caches built from them
// stay valid from one run to the next.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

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

// A file of `size` bytes of noise at `path` (a multiple of 64 MiB), written
// once and kept while its size is right, then read once so that the run finds
// it in the page cache.
inline void noise_file(const std::string& path, uint64_t size) {
  constexpr size_t kBlock = 64u << 20;
  FILE* f = fopen(path.c_str(), "rb");
  bool ready = false;
  if (f) {
    ready = fseeko(f, 0, SEEK_END) == 0 && static_cast<uint64_t>(ftello(f)) == size;
    fclose(f);
  }
  std::vector<uint8_t> block(kBlock);
  if (!ready) {
    Noise noise;
    f = fopen(path.c_str(), "wb");
    for (uint64_t done = 0; done < size; done += block.size()) {
      noise.fill(std::span<uint8_t>(block));
      fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (uint64_t off = 0; off < size; off += block.size())
    if (pread(fd, block.data(), block.size(), static_cast<off_t>(off)) <= 0) break;
  close(fd);
}

}  // namespace zelto::bench
