/*
 * Lays out a FAT volume in one buffer: reserved sectors, two tables, the fixed root area for
 * FAT12/16, then clusters. The constructor fixes the offsets that the other methods write through.
 * Table and contents are independent: write_data and dir_entry never touch the table, so a caller
 * links clusters with chain or set_fat. The static helpers make 32-byte entries, which are stored
 * in the order they are appended.
 */
#include "support/fat_builder.hpp"

#include <algorithm>
#include <stdexcept>

namespace zelto::test {
namespace {

void put16(Bytes& b, uint64_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<uint64_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Expects well-formed UTF-8, as nothing is checked. Code points from 0x10000 become a surrogate
// pair: U+1F600 leaves 0xF600, giving D83D DE00.
std::u16string utf16_of(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xE0) cp = c & 0x1F, n = 2;
    else if (c < 0xF0) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace

FatBuilder::FatBuilder(int kind, uint32_t clusters, std::optional<uint32_t> stored) : kind_(kind) {
  const uint64_t bps = 512;
  const uint64_t reserved = kind == 3 ? 32 : 1;
  const uint64_t root_entries = kind == 3 ? 0 : 64;
  const uint64_t entry_bits = kind == 1 ? 12 : kind == 2 ? 16 : 32;
  // The 2 covers reserved entries 0 and 1. Adding a whole sector before dividing leaves room
  // beyond the truncated byte count, so the last half byte of an odd FAT12 table fits: 2000
  // clusters need 3003 bytes and get 6 sectors, while an exact 512 bytes get 2.
  const uint64_t spf = ((uint64_t{clusters} + 2) * entry_bits / 8 + bps) / bps;
  const uint64_t root_sectors = root_entries * 32 / bps;
  const uint64_t total = reserved + 2 * spf + root_sectors + clusters;
  // The boot sector still declares every cluster; those past `stored` have no bytes here, so data
  // must not be written to them.
  bytes_.assign((total - clusters + stored.value_or(clusters)) * bps, 0);
  Bytes& b = bytes_;
  b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
  std::copy_n("MSWIN4.1", 8, b.begin() + 3);
  put16(b, 11, static_cast<uint32_t>(bps));
  b[13] = 1;
  put16(b, 14, static_cast<uint32_t>(reserved));
  b[16] = 2;
  put16(b, 17, static_cast<uint32_t>(root_entries));
  if (total < 65536 && kind != 3) put16(b, 19, static_cast<uint32_t>(total));
  else put32(b, 32, static_cast<uint32_t>(total));
  b[21] = 0xF8;
  // FAT32 leaves the 16-bit table size at 0 and uses the 32-bit one; offset 44 names cluster 2 as
  // the root.
  if (kind != 3) put16(b, 22, static_cast<uint32_t>(spf));
  else put32(b, 36, static_cast<uint32_t>(spf)), put32(b, 44, 2);
  b[510] = 0x55, b[511] = 0xAA;

  // These offsets must be set before the first set_fat, which computes its positions from them.
  fat_start_ = reserved * bps;
  fat_bytes_ = spf * bps;
  root_start_ = (reserved + 2 * spf) * bps;
  data_start_ = root_start_ + root_sectors * bps;
  set_fat(0, kind == 1 ? 0xFF8 : kind == 2 ? 0xFFF8 : 0x0FFFFFF8);
  set_fat(1, end_mark());
  if (kind == 3) set_fat(2, end_mark());
}

uint32_t FatBuilder::end_mark() const { return kind_ == 1 ? 0xFFF : kind_ == 2 ? 0xFFFF : 0x0FFFFFFF; }

void FatBuilder::set_fat(uint32_t c, uint32_t value) {
  for (uint64_t copy = 0; copy < 2; ++copy) {
    const uint64_t base = fat_start_ + copy * fat_bytes_;
    if (kind_ == 1) {
      // Two FAT12 entries share three bytes. Cluster 3 starts at byte 4 and takes the upper 12
      // bits of that word; the low nibble belongs to cluster 2 and must be kept.
      const uint64_t at = base + c + c / 2;
      uint32_t word = bytes_[at] | (uint32_t{bytes_[at + 1]} << 8);
      if (c & 1) word = (word & 0x000F) | ((value & 0xFFF) << 4);
      else word = (word & 0xF000) | (value & 0xFFF);
      put16(bytes_, at, word);
    } else if (kind_ == 2) {
      put16(bytes_, base + uint64_t{c} * 2, value);
    } else {
      put32(bytes_, base + uint64_t{c} * 4, value);
    }
  }
}

void FatBuilder::chain(const std::vector<uint32_t>& clusters) {
  // {5, 6, 9} writes 5→6, 6→9 and the end mark at 9; an empty list writes nothing.
  for (size_t i = 0; i < clusters.size(); ++i) set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : end_mark());
}

void FatBuilder::write_data(uint32_t c, ByteSpan data) {
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(cluster_offset(c)));
}

void FatBuilder::root_entry(ByteSpan entry32) {
  if (kind_ == 3) return dir_entry(2, entry32);
  if (root_used_ + 32 > 64 * 32) throw std::runtime_error("root directory full");
  std::copy(entry32.begin(), entry32.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(root_start_ + root_used_));
  root_used_ += 32;
}

void FatBuilder::dir_entry(uint32_t first, ByteSpan entry32) {
  // Each directory's fill position is remembered by its first cluster. The 17th entry lands at
  // byte 512, in cluster `first` + 1, whatever the table says, so a longer directory needs its
  // clusters chained to match, the FAT32 root included.
  auto it = std::find_if(dir_used_.begin(), dir_used_.end(), [&](const auto& p) { return p.first == first; });
  if (it == dir_used_.end()) {
    dir_used_.emplace_back(first, 0);
    it = dir_used_.end() - 1;
  }
  std::copy(entry32.begin(), entry32.end(),
            bytes_.begin() + static_cast<std::ptrdiff_t>(cluster_offset(first) + it->second));
  it->second += 32;
}

Bytes FatBuilder::short_entry(const Short& s) {
  Bytes e(32, 0);
  std::string n = s.name11;
  n.resize(11, ' ');
  std::copy(n.begin(), n.end(), e.begin());
  if (s.first_byte != 0) e[0] = s.first_byte;
  e[11] = s.attr;
  e[12] = s.case_flags;
  put16(e, 14, s.ctime);
  put16(e, 16, s.cdate);
  put16(e, 18, s.adate);
  // The start cluster is split: 0x12345 stores 1 here and 0x2345 at offset 26.
  put16(e, 20, s.start >> 16);
  put16(e, 22, s.wtime);
  put16(e, 24, s.wdate);
  put16(e, 26, s.start & 0xFFFF);
  put32(e, 28, s.size);
  return e;
}

std::vector<Bytes> FatBuilder::long_entries(const std::string& utf8, uint8_t checksum, bool deleted) {
  std::u16string units = utf16_of(utf8);
  // Rounds up to 13 units a piece. A name of exactly 13 gets no terminator; one of 14 takes two
  // pieces, with a NUL and eleven 0xFFFF as filler. An empty name yields no pieces.
  const size_t pieces = (units.size() + 12) / 13;
  if (units.size() % 13 != 0) units += u'\0';
  while (units.size() < pieces * 13) units += u'\xFFFF';
  std::vector<Bytes> out;
  for (size_t p = pieces; p-- > 0;) {
    Bytes e(32, 0);
    // The piece holding the name's end carries 0x40 and comes first: two pieces are marked 0x42,
    // then 0x01.
    e[0] = deleted ? 0xE5 : static_cast<uint8_t>((p + 1) | (p + 1 == pieces ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = checksum;
    const uint64_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t k = 0; k < 13; ++k) put16(e, offs[k], units[p * 13 + k]);
    out.push_back(std::move(e));
  }
  return out;
}

uint8_t FatBuilder::checksum(const std::string& name11) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 11; ++i) {
    const uint8_t c = i < name11.size() ? static_cast<uint8_t>(name11[i]) : ' ';
    // Rotates the sum right by one bit, then adds the byte: after 'A' (0x41), 'B' gives 0xA0 +
    // 0x42 = 0xE2. Missing characters count as spaces, matching short_entry's padding.
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
  }
  return sum;
}

}  // namespace zelto::test
