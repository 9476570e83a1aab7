// Arbitrary bytes as a volume read through a candidate RAID geometry: the
// content checks discovery ranks geometries with, and the file check that
// tells alike geometries apart. The first byte picks the file-system kind
// (FAT12/16/32, exFAT, ext, XFS, Btrfs, HFS+, APFS, NTFS, or whatever the volume's
// layout says) and whether its gate is opened: the kind's magic laid over
// the bytes, the Btrfs superblock's checksum and every APFS block's checksum
// made right, so that the walks behind them see the fuzzer's structures;
// NTFS's name at its place.
// Nothing may crash, hang or read outside its input; a check never counts
// more structures coherent than it examined.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fs/apfs/object.hpp"
#include "fs/btrfs/crc32c.hpp"
#include "fuzz_support.hpp"
#include "raid_detect/content.hpp"
#include "raid_detect/detect.hpp"

namespace fuzz_raid_content_local {

using zelto::Bytes;
using zelto::FsKind;
using zelto::fuzz::check;
using zelto::fuzz::put16;
using zelto::fuzz::put64;

constexpr FsKind kKinds[] = {FsKind::Fat12, FsKind::Fat16,   FsKind::Fat32, FsKind::Exfat, FsKind::Ext,
                             FsKind::Xfs,   FsKind::Btrfs,   FsKind::HfsPlus, FsKind::Apfs, FsKind::Ntfs};
constexpr size_t kBtrfsSuper = 64 * 1024;

void check_tally(const std::optional<zelto::ContentTally>& t) {
  if (t) check(t->matched <= t->examined);
}

ZELTO_FUZZ_TARGET(fuzz_raid_content) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const FsKind kind = kKinds[(mode >> 1) % std::size(kKinds)];
  const bool gate = (mode & 1) != 0;
  // Btrfs keeps its superblock 64 KiB in: the bytes go there.
  const size_t at = kind == FsKind::Btrfs ? kBtrfsSuper : 0;
  Bytes volume(std::max<size_t>(at + size - 1, 128 * 1024), 0);
  std::memcpy(volume.data() + at, data + 1, size - 1);
  if (gate) {
    switch (kind) {
      case FsKind::Ext:
        put16(volume, 1024 + 56, 0xEF53);
        break;
      case FsKind::Xfs:
        std::memcpy(volume.data(), "XFSB", 4);
        break;
      case FsKind::Ntfs:
        std::memcpy(volume.data() + 3, "NTFS    ", 8);
        break;
      case FsKind::Btrfs:
        std::memcpy(volume.data() + kBtrfsSuper + 64, "_BHRfS_M", 8);
        put16(volume, kBtrfsSuper + 196, 0);  // CRC-32C
        zelto::fuzz::put32(volume, kBtrfsSuper,
                           zelto::crc32c(zelto::ByteSpan(volume.data() + kBtrfsSuper + 32, 4096 - 32)));
        break;
      case FsKind::HfsPlus:
        std::memcpy(volume.data() + 1024, "H+", 2);
        break;
      case FsKind::Apfs:
        std::memcpy(volume.data() + 32, "NXSB", 4);
        zelto::fuzz::put32(volume, 36, 4096);
        for (size_t b = 0; b + 4096 <= volume.size(); b += 4096) {
          const uint64_t sum = zelto::apfs_checksum(zelto::ByteSpan(volume.data() + b, 4096));
          put64(volume, b, sum);
        }
        break;
      default:
        break;
    }
  }
  const zelto::SourcePtr src = std::make_shared<zelto::MemorySource>(std::move(volume));
  check_tally(zelto::content_check(src, 0, kind));
  // The same through a trace, as the proof reads it: every read written
  // down lies inside the volume, and the structures and files it settles
  // are as many as the checks count.
  const auto traced = std::make_shared<const zelto::TraceSource>(src);
  const std::optional<zelto::ContentTally> traced_tally = zelto::content_check(traced, 0, kind, traced.get());
  check_tally(traced_tally);
  if (traced_tally) check(traced_tally->proofs <= traced_tally->matched);
  const std::optional<zelto::FileChecks> files = zelto::file_content_check(traced, 0, kind);
  if (files) {
    check_tally(files->tally);
    for (const zelto::JudgedFile& f : files->files) {
      check(f.ok || !f.proves);
      for (const auto& [at, len] : f.reads) check(at <= src->size() && len <= src->size() - at);
    }
  }
  for (const zelto::TracedRead& r : traced->reads()) check(r.offset <= src->size() && r.length <= src->size() - r.offset);
  // The whole ranking as discovery runs it on a candidate array: the
  // volume's own layout, every partition's check (NTFS's too).
  const zelto::RaidVolumeScore s = zelto::score_raid_volume(src, 64 * 1024);
  check(s.score >= 0 && s.matched + s.mismatched >= s.matched);
  return 0;
}

}  // namespace fuzz_raid_content_local
