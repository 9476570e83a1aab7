// scan_xfs over a small volume in memory: 512-byte blocks, 256-byte inodes,
// two AGs of 64 blocks, with its superblock, AG headers, one-leaf free-space
// and inode trees and an inode chunk whose first inode is the root. The first
// byte picks the mode: even values lay the input from the trees on (so the
// fuzzer writes tree records, inodes, extent records and directory blocks),
// odd ones over the whole volume with the superblock's magic put back. Bit 1
// puts the volume behind a 4 KiB partition start. Nothing may crash or hang,
// no file may have more bytes placed than its size, and the free areas must
// be normalised.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "fs/xfs/reader.hpp"
#include "recover/read_found.hpp"
#include "fuzz_support.hpp"

namespace {

using zelto::Bytes;
using zelto::fuzz::check;

constexpr size_t kBs = 512;
constexpr size_t kAgBlocks = 64;

void be(Bytes& b, size_t at, uint64_t v, unsigned w) {
  for (unsigned i = 0; i < w; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (w - 1 - i)));
}

Bytes volume() {
  Bytes s(2 * kAgBlocks * kBs, 0);
  for (size_t ag = 0; ag < 2; ++ag) {
    const size_t a = ag * kAgBlocks * kBs;
    be(s, a, 0x58465342, 4);  // "XFSB"
    be(s, a + 4, kBs, 4);
    be(s, a + 8, 2 * kAgBlocks, 8);
    be(s, a + 56, 16, 8);  // root inode
    be(s, a + 84, kAgBlocks, 4);
    be(s, a + 88, 2, 4);
    be(s, a + 100, 0xB4A5, 2);  // version 5
    be(s, a + 102, kBs, 2);
    be(s, a + 104, 256, 2);
    s[a + 123] = 1;
    s[a + 124] = 6;
    be(s, a + 216, 1, 4);
    be(s, a + kBs, 0x58414746, 4);  // "XAGF"
    be(s, a + kBs + 16, 3, 4);
    be(s, a + kBs + 28, 1, 4);
    be(s, a + 2 * kBs, 0x58414749, 4);  // "XAGI"
    be(s, a + 2 * kBs + 20, 4, 4);
    be(s, a + 2 * kBs + 24, 1, 4);
    // Free space: blocks 48..63. Inodes: one chunk at block 8.
    be(s, a + 3 * kBs + 6, 1, 2);
    be(s, a + 3 * kBs + 12, 0xFFFFFFFF, 4);
    be(s, a + 3 * kBs + 56, 48, 4);
    be(s, a + 3 * kBs + 60, 16, 4);
    be(s, a + 4 * kBs + 6, 1, 2);
    be(s, a + 4 * kBs + 12, 0xFFFFFFFF, 4);
    be(s, a + 4 * kBs + 56, 16, 4);
    be(s, a + 4 * kBs + 64, 0xFFFFFFFFFFFFFFFEull, 8);
    for (size_t i = 0; i < 64; ++i) {
      const size_t in = a + 8 * kBs + i * 256;
      be(s, in, 0x494E, 2);
      s[in + 4] = 3;
      s[in + 5] = 2;
    }
  }
  // The root: a short-form folder.
  be(s, 8 * kBs + 2, 0x41ED, 2);
  s[8 * kBs + 5] = 1;
  be(s, 8 * kBs + 16, 2, 4);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Bytes img = volume();
  const size_t at = (data[0] & 1) ? 0 : 3 * kBs;
  for (size_t i = 1; i < size && at + i - 1 < img.size(); ++i) img[at + i - 1] = data[i];
  be(img, 0, 0x58465342, 4);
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
                     const auto* ex = std::get_if<zelto::DataLoc::Extents>(&f.data.v);
                     check(ex != nullptr);
                     uint64_t total = 0;
                     for (const zelto::Extent& e : ex->extents) {
                       check(e.offset + e.len >= e.offset);
                       total += e.len;
                     }
                     check(total <= f.size);
                     uint8_t buf[4096];
                     uint64_t pos = 0;
                     while (pos < std::min<uint64_t>(f.size, 65536)) {
                       const size_t n = zelto::read_found_bytes(*src, f, pos, buf);
                       if (n == 0) break;
                       pos += n;
                     }
                   }};
  const zelto::FsReport report = zelto::scan_xfs(ctx, part_start);
  check(report.used.empty() && report.warnings.empty());
  check(ids.load() == emitted);
  if (report.free) {
    for (size_t i = 1; i < report.free->size(); ++i) {
      check((*report.free)[i - 1].offset + (*report.free)[i - 1].len < (*report.free)[i].offset);
    }
  }
  return 0;
}
