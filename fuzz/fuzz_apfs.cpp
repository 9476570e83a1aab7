// Arbitrary bytes as a small APFS container of 4096-byte blocks. Block 0 is
// framed as a container superblock (checkpoint area in blocks 1-4, object
// map in block 5, space manager id 1024, one volume of id 1026) over the
// fuzzer's bytes; with bit 0 of the first byte every block gets a valid
// checksum, so the fuzzer reaches the trees at once. Nothing may crash, hang
// or read outside its input; found files must read back without error and
// the free areas must be sorted and apart.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fs/apfs/reader.hpp"
#include "fuzz_support.hpp"
#include "recover/read_found.hpp"

namespace fuzz_apfs_local {

ZELTO_FUZZ_TARGET(fuzz_apfs) {
  using zelto::fuzz::check;
  using zelto::fuzz::put32;
  using zelto::fuzz::put64;
  if (size < 1) return 0;
  constexpr size_t kBs = 4096;
  zelto::Bytes img(data + 1, data + size);
  img.resize(std::max<size_t>((img.size() + kBs - 1) / kBs, 8) * kBs, 0);
  const uint64_t blocks = img.size() / kBs;
  img[32] = 'N', img[33] = 'X', img[34] = 'S', img[35] = 'B';
  put32(img, 36, kBs);
  put64(img, 40, blocks);
  put32(img, 104, 4);
  put64(img, 112, 1);
  put64(img, 152, 1024);
  put64(img, 160, 5);
  put32(img, 180, 1);
  put64(img, 184, 1026);
  if ((data[0] & 1) != 0) {
    for (uint64_t b = 0; b < blocks; ++b) {
      const zelto::ByteSpan block(img.data() + b * kBs, kBs);
      put64(img, b * kBs, zelto::apfs_checksum(block));
    }
  }
  const auto src = std::make_shared<zelto::MemorySource>(std::move(img));
  std::atomic<uint64_t> ids{0};
  uint64_t emitted = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found f) {
                     ++emitted;
                     check(f.size != 0 && f.dir.has_value() && f.origin == zelto::Origin::Apfs);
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
  const zelto::FsReport report = zelto::scan_apfs(ctx, 0);
  check(report.used.empty());
  check(ids.load() == emitted);
  if (report.free)
    for (size_t i = 1; i < report.free->size(); ++i)
      check((*report.free)[i - 1].offset + (*report.free)[i - 1].len < (*report.free)[i].offset);
  return 0;
}

}  // namespace fuzz_apfs_local
