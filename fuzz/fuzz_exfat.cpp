// Arbitrary bytes as an exFAT volume. The first byte says whether a sane
// boot sector is laid over the bytes (bit 0: 512-byte sectors and clusters,
// the table in sector 1, the heap from sector 4, the root at cluster 2) so
// the fuzzer reaches the directories at once, whether the volume starts
// one sector into the source (bit 1), and whether the root's first entries
// name an allocation bitmap at cluster 3 (the system clusters marked in
// use, the rest as the bytes say) and an up-case table at cluster 4 that
// adds up (bit 2), so that the search for lost folders and the joining of
// sets across clusters run too. Nothing may crash, hang or read outside its
// input; every found file must stay within its size and read back without
// error, the used areas must be sorted and apart, and no two files whose
// data share clusters may both be above low.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fs/exfat/reader.hpp"
#include "fuzz_support.hpp"
#include "recover/read_found.hpp"

namespace fuzz_exfat_local {

using zelto::Bytes;
using zelto::fuzz::check;
using zelto::fuzz::put32;
using zelto::fuzz::put64;

void shape(Bytes& img) {
  if (img.size() < 4096) img.resize(4096, 0);
  const uint64_t clusters = (img.size() - 2048) / 512;
  put32(img, 80, 1);
  put32(img, 84, 1);
  put32(img, 88, 4);
  put32(img, 92, clusters);
  put32(img, 96, 2);
  img[108] = 9;
  img[109] = 0;
}

// Cluster c of the shaped volume.
size_t at(uint64_t c) { return 2048 + (c - 2) * 512; }

void system_entries(Bytes& img) {
  if (img.size() < at(5)) img.resize(at(5), 0);
  const uint64_t clusters = (img.size() - 2048) / 512;
  Bytes e(32, 0);
  e[0] = 0x81;
  put32(e, 20, 3);
  put64(e, 24, (clusters + 7) / 8);
  std::copy(e.begin(), e.end(), img.begin() + static_cast<std::ptrdiff_t>(at(2)));
  img[at(3)] |= 0x07;  // the root, the bitmap and the table
  // A table of one run: every character its own upper case.
  const uint8_t table[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(table, table + 4, img.begin() + static_cast<std::ptrdiff_t>(at(4)));
  uint32_t sum = 0;
  for (const uint8_t b : table) sum = ((sum & 1) != 0 ? 0x80000000u : 0u) + (sum >> 1) + b;
  std::fill(e.begin(), e.end(), 0);
  e[0] = 0x82;
  put32(e, 4, sum);
  put32(e, 20, 4);
  put64(e, 24, 4);
  std::copy(e.begin(), e.end(), img.begin() + static_cast<std::ptrdiff_t>(at(2) + 32));
}

ZELTO_FUZZ_TARGET(fuzz_exfat) {
  if (size < 1) return 0;
  Bytes img(data + 1, data + size);
  if ((data[0] & 1) != 0) {
    shape(img);
    if ((data[0] & 4) != 0) system_entries(img);
  }
  uint64_t part_start = 0;
  if ((data[0] & 2) != 0) {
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
                     for (const zelto::Extent& e : ex->extents) {
                       check(!e.sparse && e.len > 0);
                       total += e.len;
                     }
                     check(total <= f.size);
                     uint8_t buf[4096];
                     uint64_t at = 0;
                     while (at < std::min<uint64_t>(f.size, 65536)) {
                       const size_t n = zelto::read_found_bytes(*src, f, at, buf);
                       if (n == 0) break;
                       at += n;
                     }
                   }};
  const zelto::FsReport report = zelto::scan_exfat(ctx, part_start);
  check(report.warnings.size() <= 1);
  check(!report.free.has_value());
  check(ids.load() == emitted);
  zelto::fuzz::check_shared_clusters_low(listed);
  for (size_t i = 1; i < report.used.size(); ++i)
    check(report.used[i - 1].offset + report.used[i - 1].len < report.used[i].offset);
  return 0;
}

}  // namespace fuzz_exfat_local
