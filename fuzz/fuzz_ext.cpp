// scan_ext over a small volume in memory: 1 KiB blocks, 64 blocks, one group
// with its descriptor, bitmaps and an inode table of 32 records, and inode 8
// named as the journal. The first byte picks the mode: even values lay the
// input over the inode table and the data blocks behind it (so the fuzzer
// writes inodes, extent trees, block maps, folders and a journal), odd ones
// over the whole volume from the superblock on, with the magic put back.
// Bit 1 puts the volume behind a 4 KiB partition start; bit 2 makes the
// inodes 256 bytes long (the table then spans blocks 5 to 12), so that the
// fuzzer reaches the attribute area behind each record, where tiny files
// keep their bytes. Nothing may crash or hang, no file may have more bytes
// placed than its size (a file held in its inode exactly its size, and never
// more than an inode record), and the free areas must be normalised.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "fs/ext/reader.hpp"
#include "recover/read_found.hpp"
#include "fuzz_support.hpp"

namespace fuzz_ext_local {

using zelto::Bytes;

using zelto::fuzz::check;
using zelto::fuzz::put16;
using zelto::fuzz::put32;

constexpr size_t kBs = 1024;
constexpr size_t kBlocks = 64;

Bytes volume() {
  Bytes s(kBlocks * kBs, 0);
  const size_t sb = 1024;
  put32(s, sb + 0, 32);
  put32(s, sb + 4, kBlocks);
  put32(s, sb + 20, 1);
  put32(s, sb + 32, 8192);
  put32(s, sb + 40, 32);
  put16(s, sb + 56, 0xEF53);
  put32(s, sb + 76, 1);
  put16(s, sb + 88, 128);
  put32(s, sb + 224, 8);
  put32(s, 2 * kBs + 0, 3);
  put32(s, 2 * kBs + 4, 4);
  put32(s, 2 * kBs + 8, 5);
  return s;
}

ZELTO_FUZZ_TARGET(fuzz_ext) {
  if (size < 1) return 0;
  Bytes img = volume();
  const size_t at = (data[0] & 1) ? 1024 : 5 * kBs;
  for (size_t i = 1; i < size && at + i - 1 < img.size(); ++i) img[at + i - 1] = data[i];
  put16(img, 1024 + 56, 0xEF53);
  if (data[0] & 4) put16(img, 1024 + 88, 256);
  uint64_t part_start = 0;
  if (data[0] & 2) {
    img.insert(img.begin(), 4096, 0);
    part_start = 4096;
  }
  const auto src = std::make_shared<zelto::MemorySource>(std::move(img));
  std::atomic<uint64_t> ids{0};
  uint64_t emitted = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found f) {
                     ++emitted;
                     if (const auto* r = std::get_if<zelto::DataLoc::Resident>(&f.data.v)) {
                       check(r->bytes.size() == f.size && f.size <= 60 + 4096);
                     } else {
                       const auto* ex = std::get_if<zelto::DataLoc::Extents>(&f.data.v);
                       check(ex != nullptr);
                       uint64_t total = 0;
                       for (const zelto::Extent& e : ex->extents) {
                         check(e.offset + e.len >= e.offset);
                         total += e.len;
                       }
                       check(total <= f.size);
                     }
                     uint8_t buf[4096];
                     uint64_t pos = 0;
                     while (pos < std::min<uint64_t>(f.size, 65536)) {
                       const size_t n = zelto::read_found_bytes(*src, f, pos, buf);
                       if (n == 0) break;
                       pos += n;
                     }
                   }};
  const zelto::FsReport report = zelto::scan_ext(ctx, part_start);
  check(report.used.empty() && report.warnings.empty());
  check(ids.load() == emitted);
  if (report.free) {
    for (size_t i = 1; i < report.free->size(); ++i) {
      check((*report.free)[i - 1].offset + (*report.free)[i - 1].len < (*report.free)[i].offset);
    }
  }
  (void)zelto::ext_dir_coherence(src, part_start);
  return 0;
}

}  // namespace fuzz_ext_local
