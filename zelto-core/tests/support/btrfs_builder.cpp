/*
 * Lays out a 4 MiB Btrfs volume in memory. Tree blocks and the superblock are built in scratch
 * buffers, checksummed last and copied into `bytes`; the free functions return item bodies to be
 * passed to leaf(). The fixed metadata chunk alone turns a block's logical address into its disk
 * offset, so each block must lie inside that chunk. Every block copies `fsid` as it is written, so
 * a test that changes it must do so first.
 */
#include "support/btrfs_builder.hpp"

#include <algorithm>
#include <cstring>

#include "fs/btrfs/crc32c.hpp"

namespace zelto::test {
namespace {

// Writes the low n bytes of v, little-endian. The buffer must already reach at + n, and n may be
// at most 8.
void put(Bytes& b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void key(Bytes& b, size_t at, uint64_t id, uint8_t type, uint64_t off) {
  put(b, at, id, 8);
  b[at + 8] = type;
  put(b, at + 9, off, 8);
}

}  // namespace

// 4 MiB is exactly where the data chunk ends: 2 MiB start plus 2 MiB length.
BtrfsImage::BtrfsImage() : bytes(4 << 20, 0) {
  for (size_t i = 0; i < fsid.size(); ++i) fsid[i] = static_cast<uint8_t>(0xA0 + i);
}

// Item headers grow up from byte 101 while their data grows down from the end, so 25 bytes per
// item plus all data must fit in 3995. Items keep the order given; nothing sorts them by key.
void BtrfsImage::leaf(uint64_t logical, uint64_t owner, uint64_t gen, const std::vector<BtrfsTestItem>& items,
                      std::optional<uint64_t> own) {
  Bytes b(kNode, 0);
  std::copy(fsid.begin(), fsid.end(), b.begin() + 32);
  put(b, 48, own.value_or(logical), 8);
  put(b, 80, gen, 8);
  put(b, 88, owner, 8);
  put(b, 96, items.size(), 4);
  size_t end = kNode - 101;  // data grows down from the block's end
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t h = 101 + i * 25;
    end -= items[i].data.size();
    key(b, h, items[i].id, items[i].type, items[i].offset);
    // Data offsets count from the end of the 101-byte block header, which is why the copy below
    // adds 101. A first item of 160 bytes gets offset 3835 and lies at 3936 to 4095.
    put(b, h + 17, end, 4);
    put(b, h + 21, items[i].data.size(), 4);
    std::copy(items[i].data.begin(), items[i].data.end(), b.begin() + 101 + static_cast<std::ptrdiff_t>(end));
  }
  // The checksum covers everything from byte 32 on, so no field may be set after it.
  put(b, 0, crc32c(ByteSpan(b).subspan(32)), 4);
  std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kMetaPhys + (logical - kMetaLogical)));
}

void BtrfsImage::node(uint64_t logical, uint64_t owner, uint64_t gen, uint8_t level,
                      const std::vector<BtrfsTestPtr>& ptrs) {
  Bytes b(kNode, 0);
  std::copy(fsid.begin(), fsid.end(), b.begin() + 32);
  put(b, 48, logical, 8);
  put(b, 80, gen, 8);
  put(b, 88, owner, 8);
  put(b, 96, ptrs.size(), 4);
  b[100] = level;
  for (size_t i = 0; i < ptrs.size(); ++i) {
    const size_t at = 101 + i * 33;
    key(b, at, ptrs[i].id, ptrs[i].type, ptrs[i].offset);
    put(b, at + 17, ptrs[i].child, 8);
    // Each pointer states the node's own generation as its child's, so a child written with
    // another one will disagree with its parent.
    put(b, at + 25, gen, 8);
  }
  put(b, 0, crc32c(ByteSpan(b).subspan(32)), 4);
  std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kMetaPhys + (logical - kMetaLogical)));
}

void BtrfsImage::super(uint64_t root, uint64_t chunk_root, const Bytes& array, uint16_t csum_type,
                       std::optional<uint32_t> array_size) {
  Bytes s(4096, 0);
  std::copy(fsid.begin(), fsid.end(), s.begin() + 32);
  std::memcpy(s.data() + 64, "_BHRfS_M", 8);
  put(s, 80, root, 8);
  put(s, 88, chunk_root, 8);
  put(s, 144, 4096, 4);
  put(s, 148, kNode, 4);
  // Only this field follows `array_size`; the bytes copied are still those of `array`, so the two
  // can be made to differ.
  put(s, 160, array_size.value_or(static_cast<uint32_t>(array.size())), 4);
  put(s, 196, csum_type, 2);
  std::copy_n(array.begin(), std::min<size_t>(array.size(), 2048), s.begin() + 811);
  // This is CRC32C whatever `csum_type` claims.
  put(s, 0, crc32c(ByteSpan(s).subspan(32)), 4);
  std::copy(s.begin(), s.end(), bytes.begin() + 65536);
}

void BtrfsImage::standard(const std::vector<BtrfsTestItem>& extent_items, const std::vector<BtrfsTestItem>& current) {
  leaf(meta(0), 3, 10,
       {{256, 228, kMetaLogical, btrfs_chunk(kMetaLen, 0x2 | 0x4, {kMetaPhys})},
        {256, 228, kDataLogical, btrfs_chunk(kDataLen, 0x1, {kDataPhys})}});
  leaf(meta(1), 1, 10, {{2, 132, 0, btrfs_root_item(meta(2))}, {5, 132, 0, btrfs_root_item(meta(3))}});
  leaf(meta(2), 2, 10, extent_items);
  leaf(meta(3), 5, 10, current);
  // The chunk tree's own address is logical, so the superblock must carry the metadata chunk for
  // block 0 to be found at all.
  super(meta(1), meta(0), btrfs_meta_entry());
}

Bytes btrfs_chunk(uint64_t len, uint64_t type, const std::vector<uint64_t>& stripes) {
  Bytes c(48 + 32 * stripes.size(), 0);
  put(c, 0, len, 8);
  put(c, 24, type, 8);
  put(c, 44, stripes.size(), 2);
  for (size_t i = 0; i < stripes.size(); ++i) {
    put(c, 48 + 32 * i, 1, 8);
    put(c, 48 + 32 * i + 8, stripes[i], 8);
  }
  return c;
}

Bytes btrfs_array_entry(uint64_t logical, const Bytes& chunk) {
  Bytes e(17, 0);
  key(e, 0, 256, 228, logical);
  e.insert(e.end(), chunk.begin(), chunk.end());
  return e;
}

Bytes btrfs_meta_entry() {
  return btrfs_array_entry(BtrfsImage::kMetaLogical, btrfs_chunk(BtrfsImage::kMetaLen, 0x2 | 0x4, {BtrfsImage::kMetaPhys}));
}

Bytes btrfs_root_item(uint64_t root, size_t size) {
  Bytes r(size, 0);
  // An item too short for the root address at byte 176 stays all zeros.
  if (size >= 184) put(r, 176, root, 8);
  return r;
}

Bytes btrfs_inode(uint64_t gen, uint64_t size, uint32_t mode, int64_t atime, int64_t ctime, int64_t mtime,
                  int64_t otime) {
  Bytes b(160, 0);
  put(b, 0, gen, 8);
  put(b, 16, size, 8);
  put(b, 52, mode, 4);
  // Each time takes 12 bytes, eight of seconds and four of nanoseconds, the latter left at zero.
  put(b, 112, static_cast<uint64_t>(atime), 8);
  put(b, 124, static_cast<uint64_t>(ctime), 8);
  put(b, 136, static_cast<uint64_t>(mtime), 8);
  put(b, 148, static_cast<uint64_t>(otime), 8);
  return b;
}

Bytes btrfs_inode_ref(const std::string& name) {
  Bytes b(10, 0);
  put(b, 8, name.size(), 2);
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

Bytes btrfs_root_ref(uint64_t dir, const std::string& name) {
  Bytes b(18, 0);
  put(b, 0, dir, 8);
  put(b, 8, 1, 8);
  put(b, 16, name.size(), 2);
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

Bytes btrfs_inline(uint64_t gen, uint8_t compression, uint64_t ram_len, ByteSpan data) {
  Bytes b(21, 0);
  put(b, 0, gen, 8);
  put(b, 8, ram_len, 8);
  b[16] = compression;
  b[20] = 0;
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// `disk_len` and `ram_len` describe the whole extent, on disk and unpacked; `skip` and `len` pick
// the part of it that the file uses.
Bytes btrfs_regular(uint64_t gen, uint8_t type, uint8_t compression, uint64_t disk, uint64_t disk_len, uint64_t skip,
                    uint64_t len, uint64_t ram_len) {
  Bytes b(53, 0);
  put(b, 0, gen, 8);
  put(b, 8, ram_len, 8);
  b[16] = compression;
  b[20] = type;
  put(b, 21, disk, 8);
  put(b, 29, disk_len, 8);
  put(b, 37, skip, 8);
  put(b, 45, len, 8);
  return b;
}

}  // namespace zelto::test
