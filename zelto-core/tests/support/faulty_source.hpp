#pragma once
// A memory source that misbehaves on purpose: read errors over byte ranges,
// errors after a number of reads, a disk that vanishes (reads fail and its
// size reads as 0), and a cap on the bytes delivered per call (short reads).
// Readers and the scan prove with it that they survive failing disks.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto::test {

class FaultySource final : public ByteSource {
 public:
  explicit FaultySource(Bytes data) : data_(std::move(data)) {}

  // Any read that touches [start, start + length) fails with `error` (an
  // errno: EIO for bad sectors, ENODEV or ENXIO for a device that is gone).
  FaultySource& fail_range(uint64_t start, uint64_t length, int error = EIO);
  // Every read after the first n fails with `error`.
  FaultySource& fail_after_reads(uint64_t n, int error = EIO);
  // After the first n reads the disk is unplugged: reads fail with EIO and
  // gone() answers true.
  FaultySource& vanish_after_reads(uint64_t n);
  // At most n bytes per call.
  FaultySource& cap_per_read(size_t n);
  // Stops failing (the disk came back).
  void heal();

  uint64_t size() const override { return data_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;
  uint64_t reads() const { return reads_.load(); }
  Bytes& data() { return data_; }

 private:
  Bytes data_;
  struct Bad {
    uint64_t start, length;
    int error;
  };
  std::vector<Bad> bad_;
  std::optional<uint64_t> fail_after_;
  int fail_after_error_ = EIO;
  std::optional<uint64_t> vanish_after_;
  size_t cap_ = 0;
  std::atomic<bool> healed_{false};
  mutable std::atomic<uint64_t> reads_{0};
};

}  // namespace zelto::test
