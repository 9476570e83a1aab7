#pragma once
// The reads one candidate RAID geometry's content checks make through its
// array, in the order they are made, each with the part it played: a read
// that only leads to what is checked (a boot sector, a folder, a map), or
// the bytes of one checked item and what the check made of them. Two
// geometries that place every one of these reads on the same bytes of the
// same disks get the same answers from the checks; the first read where
// they part says whether the checks can tell them apart (see proof.hpp).
//
// For discovery's own thread only: the record is not guarded.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

enum class ReadRole : uint8_t {
  Path,   // read on the way to what is checked
  Proof,  // an item that checks itself and names its own place, read right:
          // a structure carrying its own number or address, a file whose
          // format checks it whole
  Weak,   // an item read coherently that other bytes could read alike too
          // (text, a copy of another structure, folder entries)
  Wrong,  // an item that read wrong
};

struct TracedRead {
  uint64_t offset = 0;
  uint64_t length = 0;
  ReadRole role = ReadRole::Path;
};

class TraceSource final : public ByteSource {
 public:
  explicit TraceSource(SourcePtr inner) : inner_(std::move(inner)) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override { return inner_->gone(); }

  // Where the reads of the next checked item begin.
  size_t mark() const;
  // The reads from `from` on were the bytes of one checked item, which read
  // as `role` says.
  void settle(size_t from, ReadRole role) const;
  const std::vector<TracedRead>& reads() const { return reads_; }
  // Reads were made past the record's cap and not written down.
  bool overflowed() const { return overflowed_; }

 private:
  SourcePtr inner_;
  mutable std::vector<TracedRead> reads_;
  mutable size_t sealed_ = 0;  // reads before this one are never merged into
  mutable bool overflowed_ = false;
};

}  // namespace zelto
