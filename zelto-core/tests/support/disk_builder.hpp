#pragma once
// Hand-built disks for the partition reader's tests: a sparse in-memory disk
// that reads zeros where nothing was put, and builders of the sectors that
// partition tables and volume headers are made of.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "partition/guid.hpp"
#include "source/byte_source.hpp"

namespace zelto::test {

// A disk of any size held as 4 KiB pages; unwritten bytes read as zeros.
class SparseDisk final : public ByteSource {
 public:
  explicit SparseDisk(uint64_t size) : size_(size) {}
  // Writes bytes at an offset; what lies past the disk's size is dropped.
  SparseDisk& put(uint64_t offset, ByteSpan bytes);
  // Every read that touches [start, start + length) fails with EIO.
  SparseDisk& fail_range(uint64_t start, uint64_t length);

  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  static constexpr uint64_t kPage = 4096;
  uint64_t size_;
  std::map<uint64_t, Bytes> pages_;
  std::vector<std::pair<uint64_t, uint64_t>> bad_;
};

void put_le16(Bytes& b, size_t off, uint64_t v);
void put_le32(Bytes& b, size_t off, uint64_t v);
void put_le64(Bytes& b, size_t off, uint64_t v);
void put_be32(Bytes& b, size_t off, uint64_t v);
void put_be64(Bytes& b, size_t off, uint64_t v);
void put_text(Bytes& b, size_t off, std::string_view text);

struct MbrEntry {
  uint8_t type = 0;
  uint32_t lba = 0;
  uint32_t count = 0;
};
// A 512-byte sector with up to four entries (in slot order) and 55 AA.
Bytes mbr_sector(const std::vector<MbrEntry>& entries);

// A 512-byte GPT header ("EFI PART") naming its entry array and its own
// sector (1 for a primary header, the disk's last for a backup).
Bytes gpt_header(uint64_t array_lba, uint32_t count, uint32_t entry_size = 128, uint64_t my_lba = 1);
// One GPT entry of `entry_size` bytes with its name in UTF-16LE.
Bytes gpt_entry(const GuidBytes& type, uint64_t first_lba, uint64_t last_lba, std::u16string_view name,
                uint32_t entry_size = 128);

// Boot sectors (512 bytes with 55 AA unless said otherwise).
Bytes ntfs_boot(uint64_t size_bytes, uint16_t bytes_per_sector = 512, uint8_t per_cluster = 8);
Bytes exfat_boot(uint64_t sectors, uint8_t sector_shift);
struct FatBoot {
  uint16_t bytes_per_sector = 512;
  uint8_t per_cluster = 1;
  uint16_t reserved = 1;
  uint8_t fats = 2;
  uint16_t root_entries = 512;
  uint16_t total16 = 0;
  uint32_t total32 = 0;
  uint16_t per_fat16 = 0;
  uint32_t per_fat32 = 0;
  std::string label = "NO NAME    ";  // 11 bytes, at 43 (FAT12/16) or 71 (FAT32)
};
Bytes fat_boot(const FatBoot& f);
// A FAT16-shaped boot sector of `sectors` sectors: fat12 or fat16 by clusters.
Bytes fat16_boot(uint32_t sectors, std::string label = "NO NAME    ");
// A FAT32 boot sector (16-bit sectors per FAT 0, no root entries).
Bytes fat32_boot(uint32_t sectors, std::string label = "NO NAME    ");
// The first 2 KiB of an ext volume: the superblock at 1024.
Bytes ext_volume(uint32_t blocks, uint32_t log_block_size);
Bytes bitlocker_boot();
Bytes luks_header();
Bytes corestorage_header(uint64_t size_bytes);
Bytes apfs_superblock(uint32_t block_size, uint64_t blocks);

}  // namespace zelto::test
