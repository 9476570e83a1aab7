/*
 * Holds an in-memory disk and the sector builders that fill it. Each builder returns a zeroed
 * buffer with just the fields it sets written at their on-disk offsets, and a test places that
 * buffer with SparseDisk::put. Reads then go through read_at, which joins stored pages with zeros
 * for pages that were never written. The put_* helpers write into a buffer that must already be
 * long enough, so builders size it first.
 */
#include "support/disk_builder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelto::test {

// Pages come into being on the first byte written to them, filled with zeros around it. Four bytes
// put at 4094 end page 0 and begin page 1. A later put over the same bytes wins.
SparseDisk& SparseDisk::put(uint64_t offset, ByteSpan bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t at = offset + i;
    if (at >= size_) break;
    Bytes& page = pages_[at / kPage];
    if (page.empty()) page.resize(kPage);
    page[at % kPage] = bytes[i];
  }
  return *this;
}

// Only records the range; the stored bytes stay, and ranges add up over calls.
SparseDisk& SparseDisk::fail_range(uint64_t start, uint64_t length) {
  bad_.emplace_back(start, length);
  return *this;
}

size_t SparseDisk::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - offset, out.size()));
  for (auto [s, l] : bad_) {
    // Half-open overlap, tested before any copying: a single bad byte fails the whole read and
    // leaves `out` untouched.
    if (offset < s + l && s < offset + n) throw CoreError::os(EIO);
  }
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    // Each step stops at a page border: 200 bytes from offset 4000 are 96 from page 0, then 104
    // from page 1.
    const size_t in_page = static_cast<size_t>(std::min<uint64_t>(kPage - at % kPage, n - done));
    const auto it = pages_.find(at / kPage);
    if (it == pages_.end()) std::memset(out.data() + done, 0, in_page);
    else std::memcpy(out.data() + done, it->second.data() + at % kPage, in_page);
    done += in_page;
  }
  return n;
}

// The put_* helpers use at(), so a write past the end throws instead of growing the buffer. Bits
// of `v` above the field's width are dropped.
void put_le16(Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 2; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
void put_le32(Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
void put_le64(Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
void put_be32(Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
void put_be64(Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * (7 - i)));
}
// Adds neither a terminator nor padding; callers pass any spaces a field needs.
void put_text(Bytes& b, size_t off, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) b.at(off + i) = static_cast<uint8_t>(text[i]);
}

namespace {
Bytes signed_sector() {
  Bytes s(512, 0);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}
}  // namespace

Bytes mbr_sector(const std::vector<MbrEntry>& entries) {
  Bytes s = signed_sector();
  for (size_t i = 0; i < entries.size() && i < 4; ++i) {
    // Slot 1 starts at 462. A default MbrEntry keeps its slot empty, so later entries stay in
    // theirs.
    const size_t at = 446 + 16 * i;
    s[at + 4] = entries[i].type;
    put_le32(s, at + 8, entries[i].lba);
    put_le32(s, at + 12, entries[i].count);
  }
  return s;
}

Bytes gpt_header(uint64_t array_lba, uint32_t count, uint32_t entry_size, uint64_t my_lba) {
  Bytes h(512, 0);
  put_text(h, 0, "EFI PART");
  put_le32(h, 8, 0x00010000);
  put_le32(h, 12, 92);
  put_le64(h, 24, my_lba);
  put_le64(h, 72, array_lba);
  put_le32(h, 80, count);
  put_le32(h, 84, entry_size);
  return h;
}

Bytes gpt_entry(const GuidBytes& type, uint64_t first_lba, uint64_t last_lba, std::u16string_view name,
                uint32_t entry_size) {
  Bytes e(entry_size, 0);
  std::copy(type.begin(), type.end(), e.begin());
  e[16] = 0x11;  // a unique GUID that is not zero
  put_le64(e, 32, first_lba);
  put_le64(e, 40, last_lba);
  // Stops at the entry's end: 128 bytes leave room for 36 UTF-16 units from offset 56.
  for (size_t i = 0; i < name.size() && 56 + 2 * i + 1 < e.size(); ++i) put_le16(e, 56 + 2 * i, name[i]);
  return e;
}

Bytes ntfs_boot(uint64_t size_bytes, uint16_t bytes_per_sector, uint8_t per_cluster) {
  Bytes s = signed_sector();
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  put_text(s, 3, "NTFS    ");
  put_le16(s, 11, bytes_per_sector);
  s[13] = per_cluster;
  // NTFS counts one sector less than the partition holds, leaving out the backup boot sector: 16
  // MiB at 512 gives 32767. The fallback to 512 lets a test store a sector size of 0 without
  // dividing by it.
  put_le64(s, 40, size_bytes / (bytes_per_sector ? bytes_per_sector : 512) - 1);
  return s;
}

Bytes exfat_boot(uint64_t sectors, uint8_t sector_shift) {
  Bytes s = signed_sector();
  s[0] = 0xEB;
  s[1] = 0x76;
  s[2] = 0x90;
  put_text(s, 3, "EXFAT   ");
  put_le64(s, 72, sectors);
  // Both are powers of two: a shift of 9 means 512-byte sectors, and 3 means 8 sectors per
  // cluster.
  s[108] = sector_shift;
  s[109] = 3;
  return s;
}

Bytes fat_boot(const FatBoot& f) {
  Bytes s = signed_sector();
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  put_text(s, 3, "MSWIN4.1");
  put_le16(s, 11, f.bytes_per_sector);
  s[13] = f.per_cluster;
  put_le16(s, 14, f.reserved);
  s[16] = f.fats;
  put_le16(s, 17, f.root_entries);
  put_le16(s, 19, f.total16);
  s[21] = 0xF8;
  put_le16(s, 22, f.per_fat16);
  put_le32(s, 32, f.total32);
  // A zero 16-bit FAT size selects the FAT32 layout, which moves the label from 43 to 71.
  const bool fat32 = f.per_fat16 == 0;
  if (fat32) put_le32(s, 36, f.per_fat32);
  put_text(s, fat32 ? 71 : 43, f.label.substr(0, 11));
  return s;
}

Bytes fat16_boot(uint32_t sectors, std::string label) {
  FatBoot f;
  if (sectors < 65536) f.total16 = static_cast<uint16_t>(sectors);
  else f.total32 = sectors;
  // A 512-byte sector holds 256 two-byte FAT entries, so 32768 sectors give 129.
  f.per_fat16 = static_cast<uint16_t>(std::max<uint32_t>(1, sectors / 256 + 1));
  f.label = std::move(label);
  return fat_boot(f);
}

Bytes fat32_boot(uint32_t sectors, std::string label) {
  FatBoot f;
  f.reserved = 32;
  f.root_entries = 0;
  f.total32 = sectors;
  // FAT32 entries take four bytes, 128 to a sector. per_fat16 stays 0, which makes fat_boot choose
  // the FAT32 layout.
  f.per_fat32 = sectors / 128 + 1;
  f.label = std::move(label);
  return fat_boot(f);
}

Bytes ext_volume(uint32_t blocks, uint32_t log_block_size) {
  Bytes v(2048, 0);
  // Fields sit at 1024 plus their superblock offset, so the magic at 56 lands on 1080. The block
  // size is 1024 shifted left by log_block_size: 2 means 4096.
  put_le32(v, 1024, 128);  // inodes
  put_le32(v, 1028, blocks);
  put_le32(v, 1048, log_block_size);
  v[1080] = 0x53;
  v[1081] = 0xEF;
  return v;
}

Bytes bitlocker_boot() {
  Bytes s = signed_sector();
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  put_text(s, 3, "-FVE-FS-");
  put_le16(s, 11, 512);
  s[13] = 8;
  return s;
}

Bytes luks_header() {
  Bytes s(1024, 0);
  put_text(s, 0, "LUKS");
  s[4] = 0xBA;
  s[5] = 0xBE;
  // The version is big-endian in bytes 6 and 7, so the low byte comes last.
  s[7] = 2;
  return s;
}

Bytes corestorage_header(uint64_t size_bytes) {
  Bytes s(512, 0);
  s[10] = 0x10;
  put_le64(s, 64, size_bytes);
  s[88] = 'C';
  s[89] = 'S';
  return s;
}

Bytes apfs_superblock(uint32_t block_size, uint64_t blocks) {
  // The buffer is 4096 bytes whatever block_size says.
  Bytes s(4096, 0);
  put_text(s, 32, "NXSB");
  put_le32(s, 36, block_size);
  put_le64(s, 40, blocks);
  return s;
}

}  // namespace zelto::test
