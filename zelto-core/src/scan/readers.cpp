#include "scan/readers.hpp"

#include <algorithm>
#include <array>

#include "fs/apfs/reader.hpp"
#include "fs/btrfs/reader.hpp"
#include "fs/exfat/reader.hpp"
#include "fs/ext/reader.hpp"
#include "fs/fat.hpp"
#include "fs/hfs/reader.hpp"
#include "fs/ntfs/reader.hpp"
#include "fs/xfs/reader.hpp"

namespace zelto {
namespace {

FsReport read_ntfs(FsCtx& ctx, uint64_t part_start, FsKind) { return scan_ntfs(ctx, part_start); }
FsReport read_ext(FsCtx& ctx, uint64_t part_start, FsKind) { return scan_ext(ctx, part_start); }
FsReport read_exfat(FsCtx& ctx, uint64_t part_start, FsKind) { return scan_exfat(ctx, part_start); }
FsReport read_hfsplus(FsCtx& ctx, uint64_t part_start, FsKind) { return scan_hfsplus(ctx, part_start); }
FsReport read_xfs(FsCtx& ctx, uint64_t part_start, FsKind) { return scan_xfs(ctx, part_start); }
FsReport read_btrfs(FsCtx& ctx, uint64_t part_start, FsKind) { return scan_btrfs(ctx, part_start); }
FsReport read_apfs(FsCtx& ctx, uint64_t part_start, FsKind) { return scan_apfs(ctx, part_start); }

// One entry of the table. `decided` is checked when the table is built, since
// whether a function's address is null is not known to the compiler then.
struct Entry {
  VolumeReading reading;
  bool decided = false;
};

constexpr Entry read_with(FsReader reader) { return {{reader, false}, true}; }
// Kinds without a reader of their own yet, and kinds that hold no files
// (encrypted containers, volume managers, RAID members, unrecognised data):
// their space is searched by carving.
constexpr Entry kCarveOnly{{nullptr, true}, true};

constexpr size_t kKinds = EnumNames<FsKind>::names.size();

// Indexed by the FsKind code.
constexpr std::array<Entry, kKinds> kReadings = [] {
  std::array<Entry, kKinds> t{};
  const auto set = [&t](FsKind kind, Entry e) { t[static_cast<size_t>(kind)] = e; };
  set(FsKind::Ntfs, read_with(read_ntfs));
  set(FsKind::Fat12, read_with(scan_fat));
  set(FsKind::Fat16, read_with(scan_fat));
  set(FsKind::Fat32, read_with(scan_fat));
  set(FsKind::Exfat, read_with(read_exfat));
  set(FsKind::Ext, read_with(read_ext));
  set(FsKind::Apfs, read_with(read_apfs));
  set(FsKind::HfsPlus, read_with(read_hfsplus));
  set(FsKind::Btrfs, read_with(read_btrfs));
  set(FsKind::Xfs, read_with(read_xfs));
  set(FsKind::Refs, kCarveOnly);
  set(FsKind::BitLocker, kCarveOnly);
  set(FsKind::Luks, kCarveOnly);
  set(FsKind::CoreStorage, kCarveOnly);
  set(FsKind::Lvm, kCarveOnly);
  set(FsKind::Raid, kCarveOnly);
  set(FsKind::Unknown, kCarveOnly);
  return t;
}();

static_assert(std::all_of(kReadings.begin(), kReadings.end(), [](const Entry& e) { return e.decided; }),
              "every volume kind needs its reader or an explicit carve-only entry");

}  // namespace

VolumeReading volume_reading(FsKind kind) {
  const auto code = static_cast<size_t>(kind);
  return code < kReadings.size() ? kReadings[code].reading : kCarveOnly.reading;
}

FsReader reader_for(FsKind kind) { return volume_reading(kind).reader; }

}  // namespace zelto
