/*
 * Decodes the bytes of a directory entry set into an EntrySet and tells whether a set still holds
 * together. parse_set only extracts and accepts a set cut short, while set_holds demands the exact
 * length and checks structure and checksum before it calls parse_set for the name units. The set
 * checksum and the name hash share one 16-bit rotate-and-add step; the hash also needs an Upcase,
 * built beforehand from the stored table.
 */
#include "fs/exfat/sets.hpp"

#include <algorithm>
#include <numeric>

#include "text/utf8.hpp"

namespace zelto::exfat {
namespace {

constexpr size_t kUpcaseUnits = 0x10000;

// Rotates right by one bit, then adds, wrapping at 16 bits: sum 0x0003 with byte 0x01 gives 0x8000
// + 0x0001 + 0x01 = 0x8002.
uint16_t rotate_add(uint16_t sum, uint8_t b) {
  return static_cast<uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + b);
}

}  // namespace

EntrySet parse_set(ByteSpan bytes) {
  EntrySet s;
  if (bytes.size() < kEntry) return s;
  s.live = (bytes[0] & kInUse) != 0;
  s.secondaries = bytes[1];
  s.dir = (bytes[4] & kAttrDir) != 0;
  s.created = le32(bytes, 8);
  s.modified = le32(bytes, 12);
  s.accessed = le32(bytes, 16);
  s.created_10ms = bytes[20];
  s.modified_10ms = bytes[21];
  const size_t held = bytes.size() / kEntry;
  // The size check above makes held at least 1, so held - 1 cannot wrap; a lone file entry gives
  // last = 0 and the loop is skipped.
  const size_t last = std::min<size_t>(std::min<size_t>(s.secondaries, kMaxSecondaries), held - 1);
  for (size_t k = 1; k <= last; ++k) {
    const ByteSpan e = bytes.subspan(k * kEntry, kEntry);
    const uint8_t t = e[0] & 0x7F;
    if (t == kStream) {
      s.has_stream = true;
      s.no_chain = (e[1] & kNoFatChain) != 0;
      s.name_length = e[3];
      s.first = le32(e, 20);
      s.length = le64(e, 24);
    } else if (t == kName) {
      // All 15 units go in, padding after the name included, so readers must cut at name_length.
      for (size_t u = 0; u < kUnitsPerName; ++u) s.units.push_back(le16(e, 2 + 2 * u));
    }
  }
  return s;
}

std::string set_name(const EntrySet& set) {
  const size_t n = std::min<size_t>(set.units.size(), set.name_length);
  Bytes raw(n * 2);
  for (size_t i = 0; i < n; ++i) {
    raw[2 * i] = static_cast<uint8_t>(set.units[i]);
    raw[2 * i + 1] = static_cast<uint8_t>(set.units[i] >> 8);
  }
  return utf16le_lossy(raw, true);
}

std::optional<Upcase> Upcase::parse(ByteSpan table, uint32_t checksum) {
  uint32_t sum = 0;
  for (const uint8_t b : table) sum = ((sum & 1) != 0 ? 0x80000000u : 0u) + (sum >> 1) + b;
  if (sum != checksum) return std::nullopt;
  Upcase u;
  const size_t units = table.size() / 2;
  // A run of characters that are their own upper case is written out only
  // when an entry follows it: past the last entry every character maps to
  // itself anyway.
  size_t same = 0;
  for (size_t i = 0; i < units && u.map_.size() + same < kUpcaseUnits; ++i) {
    const uint16_t v = le16(table, 2 * i);
    if (v == 0xFFFF && i + 1 < units) {
      // Runs in a row add up, capped so that map and run never pass 0x10000 units. At the start of
      // a table, 0xFFFF followed by 0x0061 makes same 97, and the next unit becomes the mapping of
      // character 97.
      same = std::min(kUpcaseUnits - u.map_.size(), same + le16(table, 2 * (i + 1)));
      ++i;
      continue;
    }
    const size_t from = u.map_.size();
    u.map_.resize(from + same);
    std::iota(u.map_.begin() + static_cast<std::ptrdiff_t>(from), u.map_.end(), static_cast<uint16_t>(from));
    same = 0;
    if (u.map_.size() < kUpcaseUnits) u.map_.push_back(v);
  }
  return u;
}

uint16_t name_hash(const std::vector<uint16_t>& units, size_t count, const Upcase& upcase, uint16_t from) {
  uint16_t hash = from;
  for (size_t i = 0; i < count && i < units.size(); ++i) {
    const uint16_t u = upcase(units[i]);
    hash = rotate_add(hash, static_cast<uint8_t>(u));
    hash = rotate_add(hash, static_cast<uint8_t>(u >> 8));
  }
  return hash;
}

bool set_holds(ByteSpan bytes, const Upcase* upcase) {
  if (bytes.size() < 3 * kEntry || bytes.size() % kEntry != 0 || !file_entry(bytes[0])) return false;
  const size_t entries = bytes.size() / kEntry;
  if (size_t{bytes[1]} + 1 != entries) return false;
  const uint8_t in_use = bytes[0] & kInUse;
  const ByteSpan stream = bytes.subspan(kEntry, kEntry);
  if (stream[0] != (kStream | in_use)) return false;
  const size_t name_length = stream[3];
  // Rounded up: 15 characters need one name entry, 16 need two.
  const size_t names = (name_length + kUnitsPerName - 1) / kUnitsPerName;
  if (name_length == 0 || 2 + names > entries) return false;
  for (size_t k = 2; k < entries; ++k) {
    const uint8_t t = bytes[k * kEntry];
    if ((t & kInUse) != in_use || !secondary_entry(t)) return false;
    if (k < 2 + names && (t & 0x7F) != kName) return false;
  }
  uint16_t sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 2 || i == 3) continue;  // the checksum itself
    const uint8_t b = i % kEntry == 0 ? static_cast<uint8_t>(bytes[i] | kInUse) : bytes[i];
    sum = rotate_add(sum, b);
  }
  if (sum != le16(bytes, 2)) return false;
  const EntrySet s = parse_set(bytes);
  // The index stays in range: the name entries were checked above, and 255 characters take 17 of
  // them, within the 19 secondaries parse_set reads.
  for (size_t i = 0; i < name_length; ++i)
    if (s.units[i] == 0) return false;
  // Without a table the checksum alone decides.
  return !upcase || name_hash(s.units, name_length, *upcase) == le16(stream, 4);
}

}  // namespace zelto::exfat
