#pragma once
// Builds small FAT12/16/32 volumes byte by byte for the reader's tests: a boot
// sector with a chosen geometry, both table copies, directory entries (short
// ones and the long-name pieces before them) and cluster contents. Every
// field can be set to nonsense on purpose.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

class FatBuilder {
 public:
  // kind 1 FAT12, 2 FAT16, 3 FAT32. 512-byte sectors, one sector per
  // cluster, two table copies; FAT12/16 get a 64-entry root directory, FAT32
  // a root directory at cluster 2 (marked as a one-cluster chain). Only the
  // first `stored` clusters (all when absent) are held in the bytes, so a
  // large table costs no large image.
  explicit FatBuilder(int kind, uint32_t clusters = 2000, std::optional<uint32_t> stored = std::nullopt);

  uint64_t cluster_size() const { return 512; }
  uint64_t cluster_offset(uint32_t c) const { return data_start_ + (uint64_t{c} - 2) * cluster_size(); }
  uint64_t fat_start() const { return fat_start_; }
  uint64_t fat_bytes() const { return fat_bytes_; }
  uint64_t root_start() const { return root_start_; }
  uint64_t data_start() const { return data_start_; }
  int kind() const { return kind_; }
  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }

  // One table entry, in both copies.
  void set_fat(uint32_t c, uint32_t value);
  // Links the clusters in order and ends the chain.
  void chain(const std::vector<uint32_t>& clusters);
  uint32_t end_mark() const;
  // Copies data into consecutive clusters starting at c.
  void write_data(uint32_t c, ByteSpan data);

  // Entries appended to the root directory (FAT12/16: the fixed area;
  // FAT32: cluster 2 on).
  void root_entry(ByteSpan entry32);
  // Entries appended to the directory held in the clusters from `first`
  // (written consecutively, 16 entries per cluster).
  void dir_entry(uint32_t first, ByteSpan entry32);

  // A short entry: name11 is the raw 8+3 field (padded with spaces by the
  // caller). Times are packed words.
  struct Short {
    std::string name11;
    uint8_t attr = 0x20;
    uint32_t start = 0;
    uint32_t size = 0;
    uint8_t case_flags = 0;
    uint16_t wtime = 0, wdate = 0, ctime = 0, cdate = 0, adate = 0;
    uint8_t first_byte = 0;  // when non-zero, replaces the first name byte (0xE5: deleted)
  };
  static Bytes short_entry(const Short& s);
  // The long-name pieces of a UTF-8 name, in on-disk order (last piece
  // first), carrying `checksum`; `deleted` marks them 0xE5.
  static std::vector<Bytes> long_entries(const std::string& utf8, uint8_t checksum, bool deleted = false);
  // The checksum of an 11-byte short name, as long-name pieces carry it.
  static uint8_t checksum(const std::string& name11);

  // Packs a date and a time.
  static uint16_t date(int y, int m, int d) { return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
  static uint16_t time(int h, int m, int s) { return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2)); }

 private:
  int kind_;
  Bytes bytes_;
  uint64_t fat_start_ = 0, fat_bytes_ = 0, root_start_ = 0, data_start_ = 0;
  uint64_t root_used_ = 0;
  std::vector<std::pair<uint32_t, uint64_t>> dir_used_;
};

}  // namespace zelto::test
