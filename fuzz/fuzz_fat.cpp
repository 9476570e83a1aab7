// Arbitrary bytes as a FAT volume. The first byte picks the table width
// (bits 0-1), whether a sane boot sector is laid over the bytes so the
// fuzzer reaches the tables and directories at once (bit 2), and whether the
// volume starts one sector into the source (bit 3); the second byte picks
// the shaped geometry. Nothing may crash, hang or read outside its input;
// every found file must stay within its size and read back without error,
// and no two files whose data share clusters may both be above low.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fs/fat.hpp"
#include "recover/read_found.hpp"
#include "fuzz_support.hpp"

namespace fuzz_fat_local {

using zelto::Bytes;

using zelto::fuzz::check;

void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// 512-byte sectors, one or two per cluster, one table of 1 to 4 sectors, a
// 16-entry root for FAT12/16 or a root at cluster 2 for FAT32; the total
// covers the bytes given.
void shape(Bytes& img, int kind, uint8_t geometry) {
  if (img.size() < 512) img.resize(512, 0);
  const uint32_t spc = 1u + (geometry & 1);
  const uint32_t spf = 1u + ((geometry >> 1) & 3);
  put16(img, 11, 512);
  img[13] = static_cast<uint8_t>(spc);
  put16(img, 14, kind == 3 ? 2 : 1);
  img[16] = 1;
  put16(img, 17, kind == 3 ? 0 : 16);
  put16(img, 19, 0);
  put32(img, 32, static_cast<uint32_t>(img.size() / 512));
  put16(img, 22, kind == 3 ? 0 : spf);
  put32(img, 36, spf);
  put32(img, 44, 2);
}

ZELTO_FUZZ_TARGET(fuzz_fat) {
  if (size < 2) return 0;
  const int kind = 1 + std::min(data[0] & 3, 2);
  Bytes img(data + 2, data + size);
  if ((data[0] & 4) != 0) shape(img, kind, data[1]);
  uint64_t part_start = 0;
  if ((data[0] & 8) != 0) {
    img.insert(img.begin(), 512, 0xF6);
    part_start = 512;
  }
  const auto src = std::make_shared<zelto::MemorySource>(std::move(img));

  std::atomic<uint64_t> ids{0};
  uint64_t emitted = 0;
  std::vector<zelto::fuzz::ListedData> listed;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found f) {
                     ++emitted;
                     if (const auto* x = std::get_if<zelto::DataLoc::Extents>(&f.data.v))
                       listed.push_back({x->extents, f.confidence != zelto::Confidence::Low});
                     check(f.size != 0);
                     const auto* ex = std::get_if<zelto::DataLoc::Extents>(&f.data.v);
                     check(ex != nullptr);
                     uint64_t total = 0;
                     for (const zelto::Extent& e : ex->extents) total += e.len;
                     check(total <= f.size);
                     // Read the start of it the way a preview would.
                     uint8_t buf[4096];
                     uint64_t at = 0;
                     while (at < std::min<uint64_t>(f.size, 65536)) {
                       const size_t n = zelto::read_found_bytes(*src, f, at, buf);
                       if (n == 0) break;
                       at += n;
                     }
                   }};
  const zelto::FsKind fs_kind = kind == 1 ? zelto::FsKind::Fat12 : kind == 2 ? zelto::FsKind::Fat16 : zelto::FsKind::Fat32;
  const zelto::FsReport report = zelto::scan_fat(ctx, part_start, fs_kind);
  check(report.warnings.size() <= 1);
  check(!report.free.has_value());
  check(ids.load() == emitted);
  zelto::fuzz::check_shared_clusters_low(listed);
  for (size_t i = 1; i < report.used.size(); ++i) {
    check(report.used[i - 1].offset + report.used[i - 1].len < report.used[i].offset);
  }
  return 0;
}

}  // namespace fuzz_fat_local
