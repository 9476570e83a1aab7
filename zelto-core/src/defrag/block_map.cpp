#include "defrag/block_map.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "error/core_error.hpp"

namespace zelto {
namespace {

// Fewer distinct byte values than this is text, tables or padding, not the
// output of a Huffman coder.
constexpr unsigned kMinDistinct = 190;
// The end marker may only sit in a block's last bytes (4078 on: 4077 is not).
constexpr size_t kFirstEndMarker = 4078;

// Entropy data before an end marker this early in a block: fewer bytes say
// too little (random data ends in an FF D9 now and then before an invalid
// 0xFF pair).
constexpr size_t kMinEndRun = 256;
// ... and they must hold at least this share of the distinct values that as
// many random bytes would (about as strict as kMinDistinct over a block).
constexpr double kMinEndDistinctShare = 0.74;

enum class BlockKind { Other, Entropy, End };

unsigned count_distinct(const uint64_t (&seen)[4]) {
  return static_cast<unsigned>(std::popcount(seen[0]) + std::popcount(seen[1]) + std::popcount(seen[2]) +
                               std::popcount(seen[3]));
}

// Whether p[0, n) holds at least `want` distinct byte values. It stops as
// soon as the answer is known: Huffman-coded data reaches 190 values within
// some 350 bytes, and a block that cannot reach them any more is done too.
bool has_distinct(const uint8_t* p, size_t n, double want) {
  uint64_t seen[4] = {0, 0, 0, 0};
  const auto add_word = [&seen](uint64_t w) {
    for (int k = 0; k < 8; ++k, w >>= 8) seen[(w >> 6) & 3] |= uint64_t{1} << (w & 63);
  };
  size_t i = 0;
  while (i < n) {
    const size_t stop = std::min(n, i + 64);
    // A run of one repeated word (zeroed or filled space, which has no 0xFF
    // to end the block early) adds only that word's values: counted once
    // instead of byte by byte, the same values seen.
    bool repeated = false;
    uint64_t first = 0;
    if (stop - i == 64) {
      uint64_t w[8];
      std::memcpy(w, p + i, sizeof w);
      first = w[0];
      repeated = w[1] == first && w[2] == first && w[3] == first && w[4] == first && w[5] == first &&
                 w[6] == first && w[7] == first;
    }
    if (repeated) {
      add_word(first);
      i = stop;
    } else {
      for (; i + 8 <= stop; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        add_word(v);
      }
      for (; i < stop; ++i) seen[p[i] >> 6] |= uint64_t{1} << (p[i] & 63);
    }
    const unsigned have = count_distinct(seen);
    if (have >= want) return true;
    if (static_cast<double>(have + (n - i)) < want) return false;
  }
  return count_distinct(seen) >= want;
}

BlockKind classify_block(const uint8_t* p) {
  // Most blocks of a disk are not entropy-coded data and end at their first
  // 0xFF pair a JPEG cannot hold: the 0xFF bytes are looked for with memchr
  // and the distinct values counted only where the answer needs them.
  const uint8_t* const end = p + kJpegBlock;
  for (const uint8_t* at = p; at < end;) {
    const auto* ff = static_cast<const uint8_t*>(std::memchr(at, 0xFF, static_cast<size_t>(end - at)));
    if (!ff) break;
    const size_t i = static_cast<size_t>(ff - p);
    at = ff + 1;
    if (i + 1 >= kJpegBlock) break;
    const uint8_t n = p[i + 1];
    if (n == 0x00 || (n >= 0xD0 && n <= 0xD7)) continue;
    if (n == 0xD9 && i >= kFirstEndMarker) continue;
    if (n == 0xD9 && i >= kMinEndRun) {
      // The bytes before the end marker, its 0xFF counted.
      const double expected = 256.0 * (1.0 - std::pow(255.0 / 256.0, static_cast<double>(i)));
      if (has_distinct(p, i + 1, kMinEndDistinctShare * expected)) return BlockKind::End;
    }
    return BlockKind::Other;
  }
  return has_distinct(p, kJpegBlock, kMinDistinct) ? BlockKind::Entropy : BlockKind::Other;
}

}  // namespace

JpegBlockMap::JpegBlockMap(uint64_t source_size) : count_((source_size >> 18) + 1) {
  void* p = mmap(nullptr, 2 * count_ * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) throw CoreError::os(errno);
  words_ = static_cast<uint64_t*>(p);
}

JpegBlockMap::~JpegBlockMap() {
  if (words_) munmap(words_, 2 * count_ * sizeof(uint64_t));
}

JpegBlockMap::JpegBlockMap(JpegBlockMap&& other) noexcept : words_(other.words_), count_(other.count_) {
  other.words_ = nullptr;
  other.count_ = 0;
}

namespace {

// Calls mark(block, kind) for every whole 4 KiB-aligned block of the window
// at absolute `offset` that is not Other.
template <class Mark>
void classify_window(uint64_t offset, ByteSpan window, Mark mark) {
  const uint64_t end = offset + window.size();
  const uint64_t rem = offset % kJpegBlock;
  uint64_t block = rem == 0 ? offset : offset + (kJpegBlock - rem);
  for (; block >= offset && block + kJpegBlock <= end; block += kJpegBlock) {
    const BlockKind kind = classify_block(window.data() + (block - offset));
    if (kind != BlockKind::Other) mark(block / kJpegBlock, kind);
  }
}

}  // namespace

void mark_jpeg_blocks(JpegBlockMap& map, uint64_t offset, ByteSpan window) {
  classify_window(offset, window, [&map](uint64_t block, BlockKind kind) {
    if (kind == BlockKind::Entropy) map.set(block);
    else map.set_end(block);
  });
}

void find_jpeg_blocks(uint64_t offset, ByteSpan window, JpegBlockMarks& out) {
  out.clear();
  classify_window(offset, window, [&out](uint64_t block, BlockKind kind) {
    (kind == BlockKind::Entropy ? out.entropy : out.end).push_back(block);
  });
}

void mark_found_blocks(JpegBlockMap& map, const JpegBlockMarks& marks) {
  for (const uint64_t b : marks.entropy) map.set(b);
  for (const uint64_t b : marks.end) map.set_end(b);
}

}  // namespace zelto
