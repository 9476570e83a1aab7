// Arbitrary bytes as an HFS+ volume. The first byte says whether a sane
// volume header is laid over the bytes (bit 0: 512-byte blocks, the
// allocation file in block 3, the extents overflow file in blocks 4-5, the
// catalog in blocks 6-13 with 512-byte nodes, a journal info block in block
// 14 when bit 2 is set) so the fuzzer reaches the nodes at once, and
// whether the volume sits in an HFS wrapper one sector further on (bit 1).
// Nothing may crash, hang or read outside its input; every found file must
// stay within its size and read back without error, and the free areas must
// be sorted and apart.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fs/hfs/reader.hpp"
#include "fuzz_support.hpp"
#include "recover/read_found.hpp"

namespace fuzz_hfsplus_local {

using zelto::Bytes;
using zelto::fuzz::check;

void be16(Bytes& b, size_t at, uint64_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void be32(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void fork(Bytes& b, size_t at, uint64_t logical, uint32_t start, uint32_t count) {
  be32(b, at, logical >> 32);
  be32(b, at + 4, logical);
  be32(b, at + 12, count);
  be32(b, at + 16, start);
  be32(b, at + 20, count);
}

void shape(Bytes& img, bool journal) {
  if (img.size() < 16 * 512) img.resize(16 * 512, 0);
  const size_t h = 1024;
  img[h] = 'H';
  img[h + 1] = '+';
  be32(img, h + 12, journal ? 14 : 0);
  be32(img, h + 40, 512);
  be32(img, h + 44, img.size() / 512);
  be32(img, h + 64, 1000);
  fork(img, h + 112, 512, 3, 1);
  fork(img, h + 192, 1024, 4, 2);
  fork(img, h + 272, 8 * 512, 6, 8);
  be16(img, 6 * 512 + 32, 512);  // catalog node size
  be16(img, 4 * 512 + 32, 512);  // overflow node size
}

ZELTO_FUZZ_TARGET(fuzz_hfsplus) {
  if (size < 1) return 0;
  Bytes img(data + 1, data + size);
  if ((data[0] & 1) != 0) shape(img, (data[0] & 4) != 0);
  if ((data[0] & 2) != 0) {
    // A wrapper whose embedded volume starts one 512-byte block further on.
    Bytes wrap(2048, 0);
    wrap[1024] = 'B';
    wrap[1025] = 'D';
    be32(wrap, 1024 + 20, 512);
    wrap[1024 + 124] = 'H';
    wrap[1024 + 125] = '+';
    be16(wrap, 1024 + 126, 4);
    img.insert(img.begin(), wrap.begin(), wrap.end());
  }
  const auto src = std::make_shared<zelto::MemorySource>(std::move(img));

  std::atomic<uint64_t> ids{0};
  uint64_t emitted = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found f) {
                     ++emitted;
                     check(f.size != 0 && f.dir.has_value());
                     const auto* ex = std::get_if<zelto::DataLoc::Extents>(&f.data.v);
                     check(ex != nullptr);
                     uint64_t total = 0;
                     for (const zelto::Extent& e : ex->extents) total += e.len;
                     check(total <= f.size);
                     uint8_t buf[4096];
                     uint64_t at = 0;
                     while (at < std::min<uint64_t>(f.size, 65536)) {
                       const size_t n = zelto::read_found_bytes(*src, f, at, buf);
                       if (n == 0) break;
                       at += n;
                     }
                   }};
  const zelto::FsReport report = zelto::scan_hfsplus(ctx, 0);
  check(report.warnings.size() <= 1);
  check(report.used.empty());
  check(ids.load() == emitted);
  if (report.free)
    for (size_t i = 1; i < report.free->size(); ++i)
      check((*report.free)[i - 1].offset + (*report.free)[i - 1].len < (*report.free)[i].offset);
  return 0;
}

}  // namespace fuzz_hfsplus_local
