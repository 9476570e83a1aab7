#pragma once
// The JPEG block map of one scan: one bit per 4 KiB block of the source,
// set while carving for every block that looks like JPEG entropy-coded data
// (many distinct byte values, and 0xFF followed only by a stuffed 0x00, a
// restart marker or, in its last bytes, the end marker). The repair pass
// looks for the continuations of broken JPEGs among the marked blocks only.
// A second set of bits marks the blocks that end a picture early: entropy
// data up to an end marker before the block's last bytes. Such a block is
// not marked as entropy data, yet it is the only block of a picture's last
// piece when that piece is shorter than a block.
// Bits are only ever set. The words are zero pages the system maps on first
// write, so the untouched parts of a huge source cost nothing.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "source/binary.hpp"

namespace zelto {

class JpegBlockMap {
 public:
  // (source_size >> 18) + 1 words, all zero. Throws CoreError when the
  // system refuses even the address space.
  explicit JpegBlockMap(uint64_t source_size);
  ~JpegBlockMap();
  JpegBlockMap(JpegBlockMap&& other) noexcept;
  JpegBlockMap& operator=(JpegBlockMap&&) = delete;
  JpegBlockMap(const JpegBlockMap&) = delete;
  JpegBlockMap& operator=(const JpegBlockMap&) = delete;

  uint64_t word_count() const { return count_; }
  uint64_t word(uint64_t i) const { return i < count_ ? words_[i] : 0; }
  // Block k covers bytes k × 4096 … k × 4096 + 4095. A block whose word lies
  // outside the map is neither set nor tested.
  bool test(uint64_t block) const { return (word(block >> 6) >> (block & 63)) & 1; }
  void set(uint64_t block) {
    if ((block >> 6) < count_) words_[block >> 6] |= uint64_t{1} << (block & 63);
  }
  // The blocks that end a picture before their last bytes.
  uint64_t end_word(uint64_t i) const { return i < count_ ? words_[count_ + i] : 0; }
  bool test_end(uint64_t block) const { return (end_word(block >> 6) >> (block & 63)) & 1; }
  void set_end(uint64_t block) {
    if ((block >> 6) < count_) words_[count_ + (block >> 6)] |= uint64_t{1} << (block & 63);
  }

 private:
  uint64_t* words_ = nullptr;  // count_ words of entropy blocks, then count_ of end blocks
  uint64_t count_ = 0;
};

inline constexpr uint64_t kJpegBlock = 4096;

// Marks the whole 4 KiB-aligned blocks of the window at absolute `offset`
// that look like JPEG entropy-coded data, or like its end; a block cut by the
// window's edges is not examined.
void mark_jpeg_blocks(JpegBlockMap& map, uint64_t offset, ByteSpan window);

// The blocks mark_jpeg_blocks would mark in one window, found apart from the
// map (on any thread, while other windows are being read) and marked later
// with mark_found_blocks, so that the map grows window by window in order.
struct JpegBlockMarks {
  std::vector<uint64_t> entropy;  // block numbers
  std::vector<uint64_t> end;
  void clear() {
    entropy.clear();
    end.clear();
  }
};
void find_jpeg_blocks(uint64_t offset, ByteSpan window, JpegBlockMarks& out);
void mark_found_blocks(JpegBlockMap& map, const JpegBlockMarks& marks);

}  // namespace zelto
