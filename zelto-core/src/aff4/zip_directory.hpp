#pragma once
// The members of an AFF4 volume's ZIP archive, read straight from its end
// record and central directory: names, sizes, methods and where each local
// header lies. Opening a volume reads the directory once, in large pieces;
// a member's data start (behind its local header) is read when the member is
// first used and kept, so that a volume of hundreds of thousands of members
// opens in the time its directory takes to read, without a seek per member.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

struct ZipEntry {
  std::string name;
  uint64_t local_offset = 0;  // of its local header
  uint64_t compressed_size = 0;
  uint64_t size = 0;  // uncompressed
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  // Stored as it is (method 0, not encrypted): its bytes can be read in place.
  bool stored() const { return method == 0 && (flags & 1) == 0 && compressed_size == size; }
};

// The text of a ZIP archive that cannot be read as one.
inline constexpr const char* kBadZipText = "not a valid ZIP archive";

class ZipDirectory {
 public:
  // Reads the directory of the archive `volume` holds. Throws CoreError
  // (message): "AFF4 inválido (ZIP): not a valid ZIP archive" for an end
  // record, ZIP64 record or directory that is missing, cut or inconsistent,
  // and "AFF4 inválido (ZIP): {n} entradas" for more than `max_members`.
  static ZipDirectory read(const ByteSource& volume, uint64_t max_members);

  // The members by name, byte order; of two with one name the later in the
  // directory is kept.
  std::span<const ZipEntry> entries() const { return entries_; }
  const ZipEntry* find(std::string_view name) const;
  // The members whose names begin with `prefix`, in name order.
  std::span<const ZipEntry> with_prefix(std::string_view prefix) const;

  // Where the member's data starts, from its local header (read once, then
  // kept). Throws CoreError (I/O, invalid data) "AFF4: entrada {} ilegível:
  // cabeçalho local inválido" when the header is not the member's, or the
  // volume's read error.
  uint64_t data_start(const ByteSource& volume, const ZipEntry& entry) const;

  // A member read whole, stored or deflated, its CRC checked. Throws
  // CoreError: "AFF4: entrada {} grande demais ({} bytes, o limite é {})"
  // past `cap`; I/O invalid data "AFF4: entrada {} ilegível: {}" when it
  // cannot be read (another method, encrypted, damaged, a CRC mismatch).
  Bytes read_member(const ByteSource& volume, const ZipEntry& entry, uint64_t cap) const;

 private:
  std::vector<ZipEntry> entries_;
  // Each entry's data start once known; 0 while unknown (a local header
  // takes 30 bytes, so no data starts at 0).
  std::unique_ptr<std::atomic<uint64_t>[]> starts_;
};

}  // namespace zelto
