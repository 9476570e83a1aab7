#pragma once
// A memory source that counts the bytes it hands out, for tests that prove
// a reader reads only what it needs.

#include <atomic>
#include <cstdint>
#include <span>

#include "source/byte_source.hpp"

namespace zelto::test {

class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(Bytes b) : inner_(std::move(b)) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = inner_.read_at(offset, out);
    read_ += n;
    ++calls_;
    return n;
  }
  uint64_t bytes_read() const { return read_.load(); }
  // How many reads were asked for.
  uint64_t reads() const { return calls_.load(); }

 private:
  MemorySource inner_;
  mutable std::atomic<uint64_t> read_{0};
  mutable std::atomic<uint64_t> calls_{0};
};

}  // namespace zelto::test
