// ZIP and the containers built on it. The archive's length comes from its
// end-of-central-directory record (EOCD); the record must point back at a
// central directory that ends right where the record starts, which ties it to
// the archive beginning at the probe offset and passes over the record of a
// ZIP stored inside another. Every member the directory lists must then have
// its local header where the directory says, its data ending before the
// directory: an archive whose members were overwritten is not whole. An
// archive without its end record (cut short) is given up to its last member
// whose data checks out, at low.

#include <zlib.h>

#include <array>
#include <cstring>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"
#include "formats/size_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint64_t kZipSearchLimit = 4ull << 30;
constexpr size_t kEocdBytes = 22;
constexpr size_t kCentralHeaderBytes = 46;
constexpr size_t kLocalHeaderBytes = 30;
// More names than this never change the type a directory gives.
constexpr size_t kMaxNames = 20000;

bool starts_with(ByteSpan name, std::string_view prefix) { return carve::has(name, 0, prefix); }
bool equals(ByteSpan name, std::string_view text) { return name.size() == text.size() && starts_with(name, text); }

// The member names decide the container type. Names are compared as bytes:
// repairing invalid UTF-8 replaces only non-ASCII bytes, so it can neither
// make nor break a match with these ASCII texts.
class NameTyper {
 public:
  // One more member name, in the archive's order.
  void add(ByteSpan name) {
    if (names_ == 0) first_mimetype_ = equals(name, "mimetype");
    ++names_;
    word_ = word_ || starts_with(name, "word/");
    xl_ = xl_ || starts_with(name, "xl/");
    ppt_ = ppt_ || starts_with(name, "ppt/");
    android_ = android_ || equals(name, "AndroidManifest.xml");
    meta_inf_ = meta_inf_ || starts_with(name, "META-INF/");
  }
  // More names than this never change the type.
  bool full() const { return names_ > kMaxNames; }

  std::string_view type(const ByteSource& src, uint64_t offset) const {
    if (word_) return "docx";
    if (xl_) return "xlsx";
    if (ppt_) return "pptx";
    if (first_mimetype_) {
      // OpenDocument and EPUB store their media type uncompressed as the
      // first member, so it shows in the archive's first bytes.
      std::array<uint8_t, 256> head{};
      size_t n = 0;
      try {
        n = read_full(src, offset, head);
      } catch (const CoreError&) {
        n = 0;
      }
      const ByteSpan text(head.data(), n);
      if (carve::find_bytes(text, "opendocument.text")) return "odt";
      if (carve::find_bytes(text, "opendocument.spreadsheet")) return "ods";
      if (carve::find_bytes(text, "opendocument.presentation")) return "odp";
      if (carve::find_bytes(text, "epub+zip")) return "epub";
      return "zip";
    }
    if (android_) return "apk";
    if (meta_inf_) return "jar";
    return "zip";
  }

 private:
  size_t names_ = 0;
  bool word_ = false, xl_ = false, ppt_ = false, android_ = false, meta_inf_ = false, first_mimetype_ = false;
};

std::string_view type_by_names(const ByteSource& src, uint64_t offset, ByteSpan dir) {
  NameTyper typer;
  for (size_t p = 0; !typer.full();) {
    if (!bin::fits(dir.size(), p, kCentralHeaderBytes) || !carve::has(dir, p, "PK\x01\x02")) break;
    const size_t name_len = le16(dir, p + 28);
    if (!bin::fits(dir.size(), p + kCentralHeaderBytes, name_len)) break;
    typer.add(dir.subspan(p + kCentralHeaderBytes, name_len));
    p += kCentralHeaderBytes + name_len + le16(dir, p + 30) + le16(dir, p + 32);
  }
  return typer.type(src, offset);
}

enum class Members : uint8_t { Whole, Broken, Unchecked };

// Whether each of the `entries` members the directory lists has its local
// header at the offset given, naming it alike, its data ending at or before
// the directory's start.
Members members_hold(const ByteSource& src, uint64_t offset, ByteSpan dir, uint64_t dir_offset, uint64_t entries) {
  carve::WindowReader reader(src, offset);
  uint64_t seen = 0;
  for (size_t p = 0; seen < entries; ++seen) {
    if (!bin::fits(dir.size(), p, kCentralHeaderBytes) || !carve::has(dir, p, "PK\x01\x02")) return Members::Broken;
    const uint64_t name_len = le16(dir, p + 28);
    const uint64_t packed = le32(dir, p + 20), local = le32(dir, p + 42);
    if (packed == 0xFFFFFFFF || local == 0xFFFFFFFF) return Members::Unchecked;  // sizes kept elsewhere (ZIP64)
    std::array<uint8_t, 30> head{};
    if (reader.read(local, head) < head.size() || !carve::has(head, 0, "PK\x03\x04") || le16(head, 26) != name_len)
      return Members::Broken;
    if (local + 30 + name_len + le16(head, 28) + packed > dir_offset) return Members::Broken;
    p += kCentralHeaderBytes + name_len + le16(dir, p + 30) + le16(dir, p + 32);
  }
  return Members::Whole;
}

// The answer for one EOCD candidate at `rel` (from the offset), or nothing
// when the record does not belong to this archive or cannot be read.
CarveAnswer try_eocd(const ByteSource& src, uint64_t offset, uint64_t rel) {
  std::array<uint8_t, kEocdBytes> eocd{};
  try {
    if (read_full(src, carve::pos_at(offset, rel), eocd) < kEocdBytes) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  const uint64_t entries = le16(eocd, 10);
  const uint64_t dir_size = le32(eocd, 12);
  const uint64_t dir_offset = le32(eocd, 16);
  if (entries == 0 || rel != dir_offset + dir_size) return std::nullopt;

  Bytes dir(carve::buffer_for(src, carve::pos_at(offset, dir_offset),
                              std::min<uint64_t>(dir_size, limits::kMaxCarveZipDirectory)));
  try {
    dir.resize(read_full(src, carve::pos_at(offset, dir_offset), dir));
  } catch (const CoreError&) {
    return std::nullopt;
  }
  const uint64_t size = dir_offset + dir_size + kEocdBytes + le16(eocd, 20);
  Members members = Members::Unchecked;
  if (dir.size() == dir_size) {
    try {
      members = members_hold(src, offset, dir, dir_offset, entries);
    } catch (const CoreError&) {
      return std::nullopt;
    }
  }
  const std::string_view ext = type_by_names(src, offset, dir);
  if (size > carve::bytes_left(src, offset)) members = Members::Broken;  // its comment runs past the source
  // Members stored as they are may be any kind of file.
  if (members == Members::Whole) return CarveHit{ext, size, Confidence::High, {}, Embeds::Anything};
  if (members == Members::Unchecked) return CarveHit{ext, size, Confidence::Medium};
  return CarveHit{ext, size, Confidence::Low, carve_note::kPartsMismatch};
}

// The CRC-32 of `n` bytes at `at`, or nothing where the source ends first.
std::optional<uint32_t> stored_crc(const ByteSource& src, uint64_t at, uint64_t n) {
  Bytes block(carve::buffer_for(src, at, std::min<uint64_t>(n, carve::BlockScanner::kBlockBytes)));
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint64_t done = 0; done < n;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), n - done));
    if (want == 0 || read_full(src, carve::pos_at(at, done), std::span<uint8_t>(block).first(want)) < want)
      return std::nullopt;
    crc = crc32(crc, block.data(), static_cast<uInt>(want));
    done += want;
  }
  return static_cast<uint32_t>(crc);
}

// An archive whose end record was not found: cut, or written over past its
// members. Its members are walked from the start, each local header's data
// checked by its CRC-32 (inflated where deflated); the archive is given up
// to the end of its last whole member, at low, and typed by their names.
CarveAnswer cut_members(const ByteSource& src, uint64_t offset, uint64_t limit) {
  NameTyper typer;
  uint64_t at = 0, whole_to = 0;
  carve::WindowReader reader(src, offset);
  for (size_t members = 0; members < kMaxNames; ++members) {
    std::array<uint8_t, kLocalHeaderBytes> head{};
    if (reader.read(at, head) < head.size() || !carve::has(head, 0, "PK\x03\x04")) break;
    const uint64_t flags = le16(head, 6), method = le16(head, 8), crc = le32(head, 14);
    const uint64_t packed = le32(head, 18), size = le32(head, 22);
    const uint64_t name_len = le16(head, 26), data_at = at + kLocalHeaderBytes + name_len + le16(head, 28);
    Bytes name(name_len);
    if (reader.read(at + kLocalHeaderBytes, name) < name_len) break;
    const bool described = (flags & 8) != 0;  // sizes and CRC follow the data
    uint64_t data_end = 0;
    if (method == 8) {
      const uint64_t room = limit > data_at ? limit - data_at : 0;
      const auto stream = inflate_stream_length(src, carve::pos_at(offset, data_at),
                                                described ? room : std::min(room, packed), DeflateFraming::Raw);
      if (!stream) break;
      data_end = data_at + stream->compressed;
      uint64_t want_crc = crc, want_size = size;
      if (described) {
        // The descriptor, with or without its signature.
        std::array<uint8_t, 16> d{};
        if (reader.read(data_end, d) < d.size()) break;
        const size_t skip = carve::has(d, 0, "PK\x07\x08") ? 4 : 0;
        want_crc = le32(d, skip);
        want_size = le32(d, skip + 8);
        if (le32(d, skip + 4) != stream->compressed) break;
        data_end += skip + 12;
      } else if (stream->compressed != packed) {
        break;
      }
      if (stream->crc32 != want_crc || (stream->inflated & 0xFFFFFFFFu) != want_size) break;
    } else if (method == 0 && !described) {
      if (packed != size || stored_crc(src, carve::pos_at(offset, data_at), packed) != crc) break;
      data_end = data_at + packed;
    } else {
      break;  // a coding whose data the walk cannot check
    }
    if (data_end > limit) break;
    typer.add(name);
    at = whole_to = data_end;
  }
  if (whole_to == 0) return std::nullopt;
  return CarveHit{typer.type(src, offset), whole_to, Confidence::Low, carve_note::kPartsBroken};
}

}  // namespace

CarveAnswer size_zip_family(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    if (max_size == 0) return std::nullopt;
    CarveAnswer found;
    const uint64_t limit = std::min(max_size, kZipSearchLimit);
    carve::BlockScanner scan(src, offset, limit, 3);
    scan.run([&](ByteSpan data, uint64_t data_rel, size_t) {
      // The carried 3 bytes cannot hold a whole signature, so every match
      // found here is new.
      for (auto at = carve::find_bytes(data, "PK\x05\x06"); at; at = carve::find_bytes(data, "PK\x05\x06", *at + 1)) {
        found = try_eocd(src, offset, data_rel + *at);
        if (found) return true;
      }
      return false;
    });
    if (!found) return cut_members(src, offset, limit);
    return found;
  });
}

}  // namespace zelto
