#pragma once
// A buffer one thread reuses from file to file while it checks files it
// reads whole. It grows when a larger one is asked for and is never
// cleared: whoever takes it writes the bytes it then reads. A fresh buffer
// per file (a zero-filled vector) cost a clearing pass and a page fault per
// page of every file checked, more than some checks themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zelto {

class ScratchBytes {
 public:
  // `n` bytes of room, their contents left over from earlier use. Valid
  // until the next call.
  std::span<uint8_t> take(size_t n) {
    if (n > capacity_) {
      // Rounded up, so that a run of slightly larger files does not grow it
      // file by file.
      const size_t grown = (n + kGrain - 1) / kGrain * kGrain;
      data_.reset();
      data_ = std::make_unique_for_overwrite<uint8_t[]>(grown);
      capacity_ = grown;
    }
    return {data_.get(), n};
  }
  size_t capacity() const { return capacity_; }
  // Gives the room back when it grew past `most` bytes: a rare large file
  // does not keep its buffer for the rest of the work.
  void keep_at_most(size_t most) {
    if (capacity_ <= most) return;
    data_.reset();
    capacity_ = 0;
  }

 private:
  static constexpr size_t kGrain = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

}  // namespace zelto
