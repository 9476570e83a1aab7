#pragma once
// A one-thread read-ahead view of a source, for readers that make many small
// reads lying close together (inodes of one chunk, the heads of small files
// in disk order): a small read fills one aligned window of the inner source
// and the reads that follow inside it are answered from memory. Every answer
// holds exactly the bytes the inner source gives: a read the window does not
// wholly hold, one at least a window long, or one whose window could not be
// read, goes straight to the inner source (and fails as it does).

#include <cstdint>
#include <span>

#include "source/byte_source.hpp"

namespace zelto {

class ReadAheadSource final : public ByteSource {
 public:
  // `window`: bytes read ahead at once, a power of two (windows start at
  // multiples of it).
  ReadAheadSource(const ByteSource& inner, size_t window);
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override { return inner_.gone(); }

 private:
  const ByteSource& inner_;
  size_t window_;
  mutable Bytes buf_;
  mutable uint64_t start_ = 0;  // of the window held in buf_ (buf_ empty: none)
};

}  // namespace zelto
