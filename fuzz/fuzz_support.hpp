#pragma once
// Small helpers the fuzz targets share: the declaration of a target, a
// check that stops the run on a broken promise, little-endian stores for
// building input around the fuzzer's bytes, and reads across an opened image.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/core_error.hpp"
#include "types/data_loc.hpp"
#include "source/binary.hpp"
#include "source/byte_source.hpp"

namespace zelto::fuzz {

// Every target lives in one program, linked once (see dispatch.cpp): each
// target enters its entry in a table under its name, and the name the
// program is started under (a hard link per target) picks the one it runs.
using Entry = int (*)(const uint8_t* data, size_t size);
bool add_target(const char* name, Entry entry);

// ZELTO_FUZZ_TARGET(fuzz_name) { ...body over data and size...; return 0; }
// declares the target fuzz_name in place of libFuzzer's own entry point.
#define ZELTO_FUZZ_TARGET(name)                                                                          \
  int name##_entry(const uint8_t* data, size_t size);                                                    \
  [[maybe_unused]] const bool name##_added = ::zelto::fuzz::add_target(#name, &name##_entry);            \
  int name##_entry(const uint8_t* data, size_t size)

// A broken promise is a finding: stop here so libFuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline void put16(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put32(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Of the deleted files a FAT or exFAT reader listed, two whose data share
// clusters cannot both be above low (one entry met twice excepted: the same
// clusters, the last one cut to each one's size): a cluster holds one
// file's bytes.
struct ListedData {
  std::vector<Extent> extents;
  bool above_low = false;
};
inline void check_shared_clusters_low(const std::vector<ListedData>& files) {
  struct Piece {
    uint64_t offset, end;
    size_t file;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].above_low)
      for (const Extent& e : files[i].extents)
        if (e.len != 0) pieces.push_back({e.offset, e.offset + e.len, i});
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  // The piece reaching furthest so far; one that starts before its end meets it.
  size_t far = 0;
  for (size_t k = 1; k < pieces.size(); ++k) {
    if (pieces[k].offset < pieces[far].end && pieces[k].file != pieces[far].file) {
      const std::vector<Extent>& a = files[pieces[k].file].extents;
      const std::vector<Extent>& b = files[pieces[far].file].extents;
      check(a.size() == b.size());
      for (size_t i = 0; i < a.size(); ++i)
        check(a[i].offset == b[i].offset && (i + 1 == a.size() || a[i].len == b[i].len));
    }
    if (pieces[k].end > pieces[far].end) far = k;
  }
}

// A memory source whose reads fail (EIO) when they touch the byte at `bad`,
// and that answers at most `cap` bytes per call: the read errors and short
// reads a real disk gives, at a place the fuzzer picks.
class FaultyMemorySource final : public ByteSource {
 public:
  FaultyMemorySource(ByteSpan data, uint64_t bad, size_t cap) : data_(data), bad_(bad), cap_(cap) {}
  uint64_t size() const override { return data_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= data_.size() || out.empty()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({data_.size() - offset, out.size(), cap_}));
    if (bad_ >= offset && bad_ < offset + n) throw CoreError::os(5);
    std::copy_n(data_.data() + offset, n, out.data());
    return n;
  }

 private:
  ByteSpan data_;
  uint64_t bad_;
  size_t cap_;
};

// Reads an opened image at its start, across unit and table edges, far out
// (every 2^far_shift bytes) and at its end, and asks where its data resumes
// along the way; each answer must keep the source's contract (never more
// than asked, nothing past the end).
inline void check_reads(const ByteSource& img, unsigned far_shift) {
  const uint64_t size = img.size();
  std::vector<uint8_t> buf(1 << 16);
  auto read = [&](uint64_t off, size_t len) {
    try {
      const size_t n = img.read_at(off, std::span(buf.data(), std::min(len, buf.size())));
      check(n <= len && (off >= size ? n == 0 : n <= size - off));
    } catch (const CoreError&) {
    }
  };
  read(0, buf.size());
  for (uint64_t k = 1; k < 32; ++k) read(k * 4096 - 3, 9000);
  for (uint64_t k = 0; k < 16; ++k) read(k << far_shift, 512);
  if (size > 0) read(size - 1, 100);
  read(size, 10);
  // Where the data resumes, from the start and from far places: never
  // before the offset asked, never past the end (unless asked past it).
  auto resume = [&](uint64_t off) {
    const uint64_t next = img.next_data(off);
    check(next >= off && next <= std::max(off, size));
    return next;
  };
  for (uint64_t at = 0, k = 0; k < 64 && at < size; ++k) {
    const uint64_t next = resume(at);
    at = next > UINT64_MAX - 65536 ? UINT64_MAX : next + 65536;
  }
  for (uint64_t k = 0; k < 16; ++k) resume(k << far_shift);
  resume(size);
}

}  // namespace zelto::fuzz
