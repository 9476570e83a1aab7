// Arbitrary bytes as a Btrfs volume. The first byte chooses the form:
// bit 0 clear: the rest is one 4 KiB tree block given to the node parser
// (checksum and own address set right when bit 1 is set, so the item parse
// is reached), read as a file-tree leaf and as a root-tree leaf whose
// subvolume places resolve to paths. Bit 0 set: a small framed volume (superblock, a system chunk
// array mapping one metadata chunk of 16 blocks and one data chunk) whose
// metadata blocks are the fuzzer's bytes; with bit 1 set each block gets the
// volume's id, its own address and a good checksum, so the chunk, root,
// file and stale-leaf walks all see parsed blocks. Nothing may crash, hang
// or read outside its input; every found file must read back (pieces
// included) without exceeding its size, and the free areas stay sorted
// and apart.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fs/btrfs/crc32c.hpp"
#include "fs/btrfs/reader.hpp"
#include "fuzz_support.hpp"
#include "limits.hpp"
#include "recover/read_found.hpp"

namespace fuzz_btrfs_local {

using zelto::Bytes;
using zelto::fuzz::check;
using zelto::fuzz::put16;
using zelto::fuzz::put32;
using zelto::fuzz::put64;

constexpr uint32_t kNode = 4096;
constexpr uint64_t kMetaLogical = 0x100000, kMetaPhys = 0x20000, kMetaBlocks = 16;
constexpr uint64_t kDataLogical = 0x200000, kDataPhys = kMetaPhys + kMetaBlocks * kNode, kDataLen = 0x10000;
constexpr uint8_t kFsid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void seal(Bytes& b, size_t at, uint64_t logical) {
  std::memcpy(b.data() + at + 32, kFsid, 16);
  put64(b, at + 48, logical);
  put32(b, at, zelto::crc32c(zelto::ByteSpan(b).subspan(at + 32, kNode - 32)));
}

size_t array_entry(Bytes& s, size_t at, uint64_t logical, uint64_t len, uint64_t type, uint64_t phys) {
  put64(s, at, 256);
  s[at + 8] = 228;
  put64(s, at + 9, logical);
  const size_t c = at + 17;
  put64(s, c, len);
  put64(s, c + 24, type);
  put16(s, c + 44, 1);
  put64(s, c + 48, 1);
  put64(s, c + 56, phys);
  return c + 80;
}

ZELTO_FUZZ_TARGET(fuzz_btrfs) {
  if (size < 1) return 0;
  const bool sealed = (data[0] & 2) != 0;
  if ((data[0] & 1) == 0) {
    Bytes block(data + 1, data + size);
    block.resize(kNode, 0);
    std::array<uint8_t, 16> fsid{};
    std::copy(std::begin(kFsid), std::end(kFsid), fsid.begin());
    if (sealed) seal(block, 0, kMetaLogical);
    if (const auto n = zelto::btrfs_parse_node(kNode, fsid, block, kMetaLogical)) {
      for (const zelto::BtrfsItem& i : n->items)
        check(i.data.empty() || (i.data.data() >= block.data() && i.data.data() + i.data.size() <= block.data() + kNode));
      zelto::BtrfsInodeMap m;
      for (const zelto::BtrfsItem& i : n->items) zelto::btrfs_leaf_items(m, 5, n->generation, i.key, i.data);
      // The block as a root-tree leaf too: its subvolume places, however
      // they loop or nest, give every file tree a bounded path.
      zelto::BtrfsRoots roots;
      zelto::BtrfsSubvolumes places;
      for (const zelto::BtrfsItem& i : n->items) {
        roots.take(i);
        if (auto ref = zelto::btrfs_root_ref(i)) places.add_older(n->generation, ref->first, std::move(ref->second));
      }
      for (auto& [tree, place] : roots.places) {
        check(!place.name.empty() && tree != place.parent_tree);
        places.add_current(tree, place);
      }
      const zelto::BtrfsLiveInodes live;
      for (const auto& [tree, place] : roots.places)
        check(zelto::btrfs_subvolume_path(places, m, live, tree).size() <
              (zelto::limits::kMaxBtrfsSubvolumeDepth + 1) * (zelto::limits::kMaxBtrfsPathNames + 1) * 65536);
    }
    return 0;
  }

  Bytes img(kDataPhys + kDataLen, 0);
  const size_t meta_bytes = std::min<size_t>(size - 1, kMetaBlocks * kNode);
  std::copy_n(data + 1, meta_bytes, img.begin() + kMetaPhys);
  if (size - 1 > meta_bytes)
    std::copy_n(data + 1 + meta_bytes, std::min<size_t>(size - 1 - meta_bytes, kDataLen), img.begin() + kDataPhys);
  if (sealed)
    for (uint64_t i = 0; i < kMetaBlocks; ++i) seal(img, kMetaPhys + i * kNode, kMetaLogical + i * kNode);
  // The superblock: chunk tree in block 0, root tree in block 1.
  const size_t s = 65536;
  std::memcpy(img.data() + s + 32, kFsid, 16);
  std::memcpy(img.data() + s + 64, "_BHRfS_M", 8);
  put64(img, s + 80, kMetaLogical + kNode);
  put64(img, s + 88, kMetaLogical);
  put32(img, s + 144, 4096);
  put32(img, s + 148, kNode);
  size_t end = array_entry(img, s + 811, kMetaLogical, kMetaBlocks * kNode, 0x6, kMetaPhys);
  end = array_entry(img, end, kDataLogical, kDataLen, 0x1, kDataPhys);
  put32(img, s + 160, end - (s + 811));
  put32(img, s, zelto::crc32c(zelto::ByteSpan(img).subspan(s + 32, 4096 - 32)));
  const auto src = std::make_shared<zelto::MemorySource>(std::move(img));

  std::atomic<uint64_t> ids{0};
  uint64_t emitted = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found f) {
                     ++emitted;
                     check(f.size != 0 && f.dir.has_value());
                     uint8_t buf[4096];
                     uint64_t at = 0;
                     while (at < std::min<uint64_t>(f.size, 65536)) {
                       size_t n = 0;
                       try {
                         n = zelto::read_found_bytes(*src, f, at, buf);
                       } catch (const zelto::CoreError&) {
                         break;  // an unreadable compressed piece
                       }
                       check(n <= sizeof buf);
                       if (n == 0) break;
                       at += n;
                     }
                     check(at <= f.size);
                   }};
  const zelto::FsReport report = zelto::scan_btrfs(ctx, 0);
  check(report.warnings.size() <= 1);
  check(report.used.empty());
  check(ids.load() == emitted);
  if (report.free)
    for (size_t i = 1; i < report.free->size(); ++i)
      check((*report.free)[i - 1].offset + (*report.free)[i - 1].len < (*report.free)[i].offset);
  return 0;
}

}  // namespace fuzz_btrfs_local
