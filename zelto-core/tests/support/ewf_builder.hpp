#pragma once
// Expert Witness segment files built byte by byte, for the image reader's
// tests: whole sets from a disk's bytes, and single sections placed by hand
// for the damaged and hostile cases no acquisition tool writes.

#include <cstdint>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

// A zlib stream of the bytes (level 6).
Bytes zlib_compress(ByteSpan data, int level = 6);
// A bzip2 stream of the bytes.
Bytes bzip2_compress(ByteSpan data);

// One E01 file: the 13-byte header, then sections chained forwards. Each
// section's "next" points at the section added after it; the last points at
// itself. Checksums are filled as a writer fills them.
class E01File {
 public:
  explicit E01File(uint16_t segment_number = 1);
  // Appends a section; answers its descriptor offset.
  uint64_t add(const std::string& type, ByteSpan data);
  // A "sectors" section holding the stored chunks, then its "table" and
  // "table2". compressed[i] sets entry i's bit 31.
  void add_chunks(const std::vector<Bytes>& stored, const std::vector<bool>& compressed);
  // The file as it stands.
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  uint64_t last_ = 0;
};

// The 1052-byte volume record.
Bytes e01_volume(uint32_t chunks, uint32_t sectors_per_chunk, uint32_t bytes_per_sector, uint64_t sectors);

// A whole E01 set of `media` (its length a multiple of bytes_per_sector, or
// rounded up with zeros): chunks of sectors_per_chunk sectors, every
// `compress_every`-th chunk (1 = all, 0 = none) as zlib, the others raw with
// their checksum, `per_file` chunks in each file.
std::vector<Bytes> e01_set(ByteSpan media, uint32_t sectors_per_chunk, size_t per_file, unsigned compress_every,
                           uint32_t bytes_per_sector = 512);

// One Ex01 file: the 32-byte header (codec 2 = bzip2, else zlib), then
// sections each followed by its 64-byte descriptor, chained backwards.
class Ex01File {
 public:
  explicit Ex01File(uint16_t codec = 1);
  // Appends data and its descriptor; answers the data's offset.
  uint64_t add(uint32_t type, ByteSpan data);
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  uint64_t last_ = 0;
};

// A device-information or case-data text: UTF-16LE lines "", "main", the
// keys and the values (tab-separated), zlib-compressed or not, with or
// without a byte-order mark, CR LF or LF line ends.
Bytes ex01_text(const std::string& keys, const std::string& values, bool compressed, bool bom = false,
                bool crlf = false);

struct Ex01Entry {
  uint64_t offset = 0;  // or the 8-byte pattern
  uint32_t stored = 0;
  uint32_t flags = 0;
};
Bytes ex01_table(uint64_t first, const std::vector<Ex01Entry>& entries, uint32_t count_override = UINT32_MAX);

}  // namespace zelto::test
