/*
 * Finds the directory of a ZIP archive from the file's end, turns its records into entries sorted
 * by name, and reads single members on demand. Reading works backwards: end record, ZIP64 records
 * if there are any, then the central directory those point to. Lookups are binary searches, so
 * they depend on that sorted order. A member's bytes are found through its local header, whose
 * result is kept in an array parallel to the entries, so an entry passed back in must be one this
 * directory handed out, not a copy.
 */
#include "aff4/zip_directory.hpp"

#include <zlib.h>

#include <algorithm>

#include "error/core_error.hpp"

namespace zelto {

namespace {

// Signatures are compared as little-endian numbers: 0x06054b50 lies in the file as the bytes 50 4b
// 05 06, "PK" and two more.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndBytes = 22;
constexpr size_t kCentralBytes = 46;
constexpr size_t kLocalBytes = 30;
constexpr uint64_t kMaxComment = 0xFFFF;
// The directory is read in pieces of this size; one record (46 bytes and
// three fields of at most 64 KiB) always fits in one.
constexpr uint64_t kDirectoryPiece = 4u << 20;

CoreError bad_zip() { return CoreError::message(std::string("AFF4 inválido (ZIP): ") + kBadZipText); }

CoreError unreadable(const ZipEntry& e, const std::string& why) {
  return CoreError::io(IoKind::InvalidData, "AFF4: entrada " + e.name + " ilegível: " + why);
}

// The values a ZIP64 extra field gives for the fields of the record that
// hold all ones, in the order the format sets.
bool apply_zip64_extra(ByteSpan extra, ZipEntry& e, bool want_size, bool want_compressed, bool want_offset) {
  // Walks the extra fields, each a 2-byte id, a 2-byte length and the data. A field with 8 data
  // bytes at 0 puts the next one at 12. A length running past the end rejects the record.
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = le16(extra, at), len = le16(extra, at + 2);
    if (at + 4 + len > extra.size()) return false;
    if (id == 0x0001) {
      const ByteSpan field = extra.subspan(at + 4, len);
      size_t k = 0;
      // Takes the next 8 bytes of the field. Values are packed without gaps, so when only the
      // offset is wanted it is the first one, not the third.
      auto next = [&](uint64_t& v) {
        if (k + 8 > field.size()) return false;
        v = le64(field, k);
        k += 8;
        return true;
      };
      if (want_size && !next(e.size)) return false;
      if (want_compressed && !next(e.compressed_size)) return false;
      if (want_offset && !next(e.local_offset)) return false;
      return true;
    }
    at += 4 + len;
  }
  // No ZIP64 field was found, which is only acceptable if nothing was wanted from it.
  return !want_size && !want_compressed && !want_offset;
}

}  // namespace

ZipDirectory ZipDirectory::read(const ByteSource& volume, uint64_t max_members) {
  const uint64_t size = volume.size();
  if (size < kEndBytes) throw bad_zip();
  // The end record, the last one in the file's final 64 KiB and 22 bytes
  // (it may carry a comment of up to 64 KiB).
  const uint64_t tail_len = std::min<uint64_t>(size, kEndBytes + kMaxComment);
  const uint64_t tail_at = size - tail_len;
  Bytes tail(static_cast<size_t>(tail_len));
  if (read_full(volume, tail_at, tail) != tail.size()) throw bad_zip();
  // Starts one past the last place where a whole end record fits, as the loop decrements before
  // each test. A 22-byte file gives 1, so only position 0 is tried. When nothing matches, the last
  // decrement wraps to SIZE_MAX, which the check below relies on.
  size_t end = tail.size() - kEndBytes + 1;
  while (end-- > 0)
    if (le32(tail, end) == kEndSignature) break;
  if (end == SIZE_MAX) throw bad_zip();
  const uint64_t end_at = tail_at + end;
  uint64_t disk = le16(tail, end + 4), directory_disk = le16(tail, end + 6);
  uint64_t on_disk = le16(tail, end + 8), count = le16(tail, end + 10);
  uint64_t directory_size = le32(tail, end + 12), directory_at = le32(tail, end + 16);
  uint64_t limit = end_at;  // the directory ends before the records that follow it
  // ZIP64: a locator right before the end record points to the end record of
  // 64-bit counts, sizes and offsets.
  if (end_at >= 20) {
    uint8_t locator[20];
    if (read_full(volume, end_at - 20, locator) == sizeof locator && le32(ByteSpan(locator), 0) == kZip64LocatorSignature) {
      const uint64_t at = le64(ByteSpan(locator), 8);
      uint8_t record[56];
      // The 64-bit record has to start before its locator. Its values then replace all those of
      // the 16- and 32-bit end record.
      if (at > end_at - 20 || read_full(volume, at, record) != sizeof record ||
          le32(ByteSpan(record), 0) != kZip64EndSignature)
        throw bad_zip();
      const ByteSpan r(record);
      disk = le32(r, 16);
      directory_disk = le32(r, 20);
      on_disk = le64(r, 24);
      count = le64(r, 32);
      directory_size = le64(r, 40);
      directory_at = le64(r, 48);
      limit = at;
    }
  }
  // Only an archive held on a single disk is accepted.
  if (disk != 0 || directory_disk != 0 || on_disk != count) throw bad_zip();
  if (count > max_members) throw CoreError::message("AFF4 inválido (ZIP): " + std::to_string(count) + " entradas");
  // Testing directory_at first keeps the subtraction from wrapping. Each record takes at least 46
  // bytes, so a directory of 460 bytes can hold at most 10, and a larger count is refused before
  // memory is reserved for it.
  if (directory_at > limit || directory_size > limit - directory_at || count > directory_size / kCentralBytes)
    throw bad_zip();

  ZipDirectory dir;
  dir.entries_.reserve(static_cast<size_t>(count));
  const uint64_t directory_end = directory_at + directory_size;
  Bytes piece;
  uint64_t piece_at = directory_at;
  uint64_t at = directory_at;
  // The bytes [at, at + n) of the directory, reading the next piece when the
  // current one does not hold them.
  auto bytes_at = [&](uint64_t n) -> ByteSpan {
    if (n > directory_end - at) throw bad_zip();
    // The piece is empty at first, so the first call always reads. A refill starts at the current
    // record and overwrites the buffer, which ends the life of spans returned earlier.
    if (at < piece_at || at + n > piece_at + piece.size()) {
      piece_at = at;
      piece.resize(static_cast<size_t>(std::min(kDirectoryPiece, directory_end - at)));
      if (read_full(volume, piece_at, piece) != piece.size()) throw bad_zip();
    }
    return ByteSpan(piece).subspan(static_cast<size_t>(at - piece_at), static_cast<size_t>(n));
  };
  for (uint64_t k = 0; k < count; ++k) {
    const ByteSpan fixed = bytes_at(kCentralBytes);
    if (le32(fixed, 0) != kCentralSignature) throw bad_zip();
    ZipEntry e;
    e.flags = le16(fixed, 8);
    e.method = le16(fixed, 10);
    e.crc = le32(fixed, 16);
    e.compressed_size = le32(fixed, 20);
    e.size = le32(fixed, 24);
    const size_t name_len = le16(fixed, 28), extra_len = le16(fixed, 30), comment_len = le16(fixed, 32);
    e.local_offset = le32(fixed, 42);
    const bool want_size = e.size == UINT32_MAX, want_compressed = e.compressed_size == UINT32_MAX,
               want_offset = e.local_offset == UINT32_MAX;
    // May refill the piece and leave `fixed` dangling, so everything needed from it has been
    // copied out above.
    const ByteSpan record = bytes_at(kCentralBytes + name_len + extra_len + comment_len);
    e.name.assign(reinterpret_cast<const char*>(record.data() + kCentralBytes), name_len);
    // The extra field is consulted only for values that are all ones; otherwise the 32-bit values
    // stand.
    if ((want_size || want_compressed || want_offset) &&
        !apply_zip64_extra(record.subspan(kCentralBytes + name_len, extra_len), e, want_size, want_compressed,
                           want_offset))
      throw bad_zip();
    if (e.local_offset >= limit) throw bad_zip();
    at += record.size();
    dir.entries_.push_back(std::move(e));
  }
  // By name; of two members with one name the later one stands.
  std::stable_sort(dir.entries_.begin(), dir.entries_.end(),
                   [](const ZipEntry& a, const ZipEntry& b) { return a.name < b.name; });
  // Compacts in place, skipping an entry whose successor has the same name. The stable sort kept
  // directory order among equals, so the last of a run is the later one: a, b1, b2, c becomes a,
  // b2, c with kept = 3.
  size_t kept = 0;
  for (size_t i = 0; i < dir.entries_.size(); ++i) {
    if (i + 1 < dir.entries_.size() && dir.entries_[i + 1].name == dir.entries_[i].name) continue;
    // The test avoids moving an entry onto itself, which could lose its name.
    if (kept != i) dir.entries_[kept] = std::move(dir.entries_[i]);
    ++kept;
  }
  dir.entries_.resize(kept);
  // Made after the compaction because its indexes must match the final entries; the elements start
  // at 0, meaning unknown.
  dir.starts_ = std::make_unique<std::atomic<uint64_t>[]>(kept);
  return dir;
}

const ZipEntry* ZipDirectory::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const ZipEntry& e, std::string_view n) { return std::string_view(e.name) < n; });
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

std::span<const ZipEntry> ZipDirectory::with_prefix(std::string_view prefix) const {
  auto first = std::lower_bound(entries_.begin(), entries_.end(), prefix,
                                [](const ZipEntry& e, std::string_view p) { return std::string_view(e.name) < p; });
  // Names sharing a prefix are adjacent in sorted order, so the range ends at the first name
  // without it. An empty prefix gives all the members.
  auto last = std::partition_point(first, entries_.end(),
                                   [&](const ZipEntry& e) { return std::string_view(e.name).starts_with(prefix); });
  return std::span<const ZipEntry>(entries_.data() + (first - entries_.begin()), static_cast<size_t>(last - first));
}

uint64_t ZipDirectory::data_start(const ByteSource& volume, const ZipEntry& entry) const {
  // The index comes from the entry's address, so the reference must point into entries_.
  const size_t i = static_cast<size_t>(&entry - entries_.data());
  // Relaxed order is enough because the number stands alone and guards no other data. Two threads
  // that both find 0 each read the header and store their result.
  if (const uint64_t known = starts_[i].load(std::memory_order_relaxed)) return known;
  uint8_t header[kLocalBytes];
  if (read_full(volume, entry.local_offset, header) != sizeof header) throw unreadable(entry, "cabeçalho local inválido");
  const ByteSpan h(header);
  if (le32(h, 0) != kLocalSignature || le16(h, 8) != entry.method || le16(h, 26) != entry.name.size())
    throw unreadable(entry, "cabeçalho local inválido");
  // The local extra field may differ in length from the central one, so its length is taken from
  // here. Offset 1000, a name of 10 and an extra of 28 give 1068.
  const uint64_t start = entry.local_offset + kLocalBytes + le16(h, 26) + le16(h, 28);  // below 2^64: offset < size
  starts_[i].store(start, std::memory_order_relaxed);
  return start;
}

Bytes ZipDirectory::read_member(const ByteSource& volume, const ZipEntry& entry, uint64_t cap) const {
  // Checked before any buffer is allocated, since the size comes from the archive.
  if (entry.size > cap)
    throw CoreError::message("AFF4: entrada " + entry.name + " grande demais (" + std::to_string(entry.size) +
                             " bytes, o limite é " + std::to_string(cap) + ")");
  if ((entry.flags & 1) != 0 || (entry.method != 0 && entry.method != 8))
    throw unreadable(entry, "método de compressão não suportado");
  // A deflated member is never much larger than what it inflates to.
  if (entry.method == 0 ? entry.compressed_size != entry.size : entry.compressed_size > 2 * entry.size + 1024)
    throw unreadable(entry, kBadZipText);
  const uint64_t start = data_start(volume, entry);
  Bytes stored(static_cast<size_t>(entry.compressed_size));
  if (read_full(volume, start, stored) != stored.size()) throw unreadable(entry, kBadZipText);
  Bytes out;
  if (entry.method == 0) {
    out = std::move(stored);
  } else {
    out.resize(static_cast<size_t>(entry.size));
    z_stream z{};
    // Negative window bits select raw deflate, which is what ZIP holds: no zlib header or
    // checksum, and a window of 2^15 bytes.
    if (inflateInit2(&z, -15) != Z_OK) throw unreadable(entry, "inflate");
    z.next_in = stored.data();
    z.avail_in = static_cast<uInt>(stored.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    // The stream must end exactly when the output is full. A shorter one leaves avail_out above 0,
    // and a longer one never reaches Z_STREAM_END. The result is kept so that inflateEnd runs
    // before the throw.
    const bool whole = rc == Z_STREAM_END && z.avail_out == 0;
    inflateEnd(&z);
    if (!whole) throw unreadable(entry, kBadZipText);
  }
  // The CRC covers the uncompressed bytes, for both methods; an empty member gives 0.
  const uLong crc = crc32(0, out.data(), static_cast<uInt>(out.size()));
  if (static_cast<uint32_t>(crc) != entry.crc) throw unreadable(entry, "CRC mismatch");
  return out;
}

}  // namespace zelto
