// scan_xfs over a small volume in memory: 512-byte blocks, 256-byte inodes,
// two AGs of 64 blocks, with its superblock, AG headers, one-leaf free-space
// and inode trees, an inode chunk whose first inode is the root, and a log
// of 8 blocks (blocks 40 to 47 of AG 1). The first byte picks the mode: with
// bit 2 clear, even values lay the input from the trees on (so the fuzzer
// writes tree records, inodes, extent records and directory blocks), odd
// ones over the whole volume with the superblock's magic put back. With bit
// 2 set the input goes into the log: as it is, or (bit 3) as the data of one
// log record stamped with its cycle number, its header at the log block the
// second byte names (so the record may run over the log's end); the log is
// then also read alone. Bit 1 puts the volume behind a 4 KiB partition
// start. Nothing may crash or hang, a file's runs (stored, holes and
// unwritten extents) must cover exactly its size, which stays within the
// largest file believed, the free areas must be normalised, warnings are the
// reader's own, and no logged copy lists more extents than its region cap
// allows. Files are read at their start and at their end (a sparse file's
// end may lie far past its first bytes).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "fs/xfs/log.hpp"
#include "fs/xfs/reader.hpp"
#include "limits.hpp"
#include "recover/read_found.hpp"
#include "fuzz_support.hpp"

namespace fuzz_xfs_local {

using zelto::Bytes;
using zelto::fuzz::check;

constexpr size_t kBs = 512;
constexpr size_t kAgBlocks = 64;
constexpr size_t kLogAt = (kAgBlocks + 40) * kBs;  // AG 1, block 40
constexpr size_t kLogBlocks = 8;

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
    be(s, a + 48, (uint64_t{1} << 6) | 40, 8);  // log start: AG 1, block 40
    be(s, a + 96, kLogBlocks, 4);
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

ZELTO_FUZZ_TARGET(fuzz_xfs) {
  if (size < 1) return 0;
  Bytes img = volume();
  if (data[0] & 4) {
    Bytes log(kLogBlocks * kBs, 0);
    if (data[0] & 8) {
      // One record: a header block, then the input's blocks with their
      // first words moved into the header and the cycle stamped in.
      const size_t n = std::min<size_t>(size > 2 ? size - 2 : 0, (kLogBlocks - 1) * kBs);
      Bytes rec((1 + (n + kBs - 1) / kBs) * kBs, 0);
      be(rec, 0, 0xFEEDBABE, 4);
      be(rec, 4, 1, 4);
      be(rec, 8, 2, 4);
      be(rec, 12, n, 4);
      be(rec, 16, uint64_t{1} << 32, 8);
      be(rec, 40, 0xFFFFFFFF, 4);
      be(rec, 320, 32768, 4);
      std::copy_n(data + 2, n, rec.begin() + kBs);
      for (size_t i = 0; (i + 1) * kBs < rec.size(); ++i) {
        std::copy_n(rec.begin() + static_cast<ptrdiff_t>((i + 1) * kBs), 4, rec.begin() + 44 + static_cast<ptrdiff_t>(4 * i));
        be(rec, (i + 1) * kBs, 1, 4);
      }
      const size_t first = size > 1 ? data[1] % kLogBlocks : 0;
      for (size_t i = 0; i < rec.size(); ++i) log[(first * kBs + i) % log.size()] = rec[i];
    } else {
      for (size_t i = 1; i < size && i - 1 < log.size(); ++i) log[i - 1] = data[i];
    }
    std::copy(log.begin(), log.end(), img.begin() + kLogAt);
    const zelto::MemorySource alone(log);
    const zelto::XfsLogScan scan = zelto::xfs_log_scan(alone, 0, log.size(), {});
    for (const auto& [ino, copy] : scan.copies) check(copy.extents.size() <= zelto::limits::kMaxXfsLogRegionBytes / 16);
  } else {
    const size_t at = (data[0] & 1) ? 0 : 3 * kBs;
    for (size_t i = 1; i < size && at + i - 1 < img.size(); ++i) img[at + i - 1] = data[i];
  }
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
                     check(total == f.size);
                     check(f.size <= zelto::limits::kMaxXfsFileBytes);
                     uint8_t buf[4096];
                     uint64_t pos = 0;
                     while (pos < std::min<uint64_t>(f.size, 65536)) {
                       const size_t n = zelto::read_found_bytes(*src, f, pos, buf);
                       if (n == 0) break;
                       pos += n;
                     }
                     if (f.size > 65536) {
                       pos = f.size - std::min<uint64_t>(f.size, sizeof buf);
                       for (size_t n; pos < f.size && (n = zelto::read_found_bytes(*src, f, pos, buf)) > 0;) pos += n;
                     }
                   }};
  const zelto::FsReport report = zelto::scan_xfs(ctx, part_start);
  check(report.used.empty() && report.warnings.size() <= 3);
  for (const std::string& w : report.warnings) {
    check(w.ends_with(zelto::kXfsLostWarning) || w == zelto::kXfsChunkSearchCut || w == zelto::kXfsLogCut);
  }
  check(ids.load() == emitted);
  if (report.free) {
    for (size_t i = 1; i < report.free->size(); ++i) {
      check((*report.free)[i - 1].offset + (*report.free)[i - 1].len < (*report.free)[i].offset);
    }
  }
  return 0;
}

}  // namespace fuzz_xfs_local
