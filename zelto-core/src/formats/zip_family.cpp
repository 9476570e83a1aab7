// ZIP and the containers built on it. The archive's length comes from its
// end-of-central-directory record (EOCD); the record must point back at a
// central directory that ends right where the record starts, which ties it to
// the archive beginning at the probe offset and passes over the record of a
// ZIP stored inside another. Every member the directory lists must then have
// its local header where the directory says, its data ending before the
// directory: an archive whose members were overwritten is not whole.

#include <array>
#include <cstring>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint64_t kZipSearchLimit = 4ull << 30;
constexpr size_t kEocdBytes = 22;
constexpr size_t kCentralHeaderBytes = 46;
// More names than this never change the type a directory gives.
constexpr size_t kMaxNames = 20000;

bool starts_with(ByteSpan name, std::string_view prefix) { return carve::has(name, 0, prefix); }
bool equals(ByteSpan name, std::string_view text) { return name.size() == text.size() && starts_with(name, text); }

// The member names decide the container type. Names are compared as bytes:
// repairing invalid UTF-8 replaces only non-ASCII bytes, so it can neither
// make nor break a match with these ASCII texts.
std::string_view type_by_names(const ByteSource& src, uint64_t offset, ByteSpan dir) {
  bool word = false, xl = false, ppt = false, android = false, meta_inf = false, first_mimetype = false;
  size_t names = 0;
  for (size_t p = 0; names <= kMaxNames;) {
    if (!bin::fits(dir.size(), p, kCentralHeaderBytes) || !carve::has(dir, p, "PK\x01\x02")) break;
    const size_t name_len = le16(dir, p + 28);
    if (!bin::fits(dir.size(), p + kCentralHeaderBytes, name_len)) break;
    const ByteSpan name = dir.subspan(p + kCentralHeaderBytes, name_len);
    if (names == 0) first_mimetype = equals(name, "mimetype");
    ++names;
    word = word || starts_with(name, "word/");
    xl = xl || starts_with(name, "xl/");
    ppt = ppt || starts_with(name, "ppt/");
    android = android || equals(name, "AndroidManifest.xml");
    meta_inf = meta_inf || starts_with(name, "META-INF/");
    p += kCentralHeaderBytes + name_len + le16(dir, p + 30) + le16(dir, p + 32);
  }
  if (word) return "docx";
  if (xl) return "xlsx";
  if (ppt) return "pptx";
  if (first_mimetype) {
    // OpenDocument and EPUB store their media type uncompressed as the first
    // member, so it shows in the archive's first bytes.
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
  if (android) return "apk";
  if (meta_inf) return "jar";
  return "zip";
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

}  // namespace

CarveAnswer size_zip_family(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    if (max_size == 0) return std::nullopt;
    CarveAnswer found;
    carve::BlockScanner scan(src, offset, std::min(max_size, kZipSearchLimit), 3);
    scan.run([&](ByteSpan data, uint64_t data_rel, size_t) {
      // The carried 3 bytes cannot hold a whole signature, so every match
      // found here is new.
      for (auto at = carve::find_bytes(data, "PK\x05\x06"); at; at = carve::find_bytes(data, "PK\x05\x06", *at + 1)) {
        found = try_eocd(src, offset, data_rel + *at);
        if (found) return true;
      }
      return false;
    });
    return found;
  });
}

}  // namespace zelto
