#include "fs/fat.hpp"

#include <algorithm>
#include <array>

#include "fs/fat/volume.hpp"
#include "fs/fat/walk.hpp"
#include "limits.hpp"
#include "types/found_files.hpp"

namespace zelto {

FsReport scan_fat(FsCtx& ctx, uint64_t part_start, FsKind kind) {
  FsReport report;
  std::optional<fat::Boot> boot;
  if (ctx.source) {
    std::array<uint8_t, 512> sector{};
    try {
      if (read_full(*ctx.source, part_start, sector) == sector.size()) boot = fat::parse_boot(sector);
    } catch (const CoreError&) {
    }
  }
  if (!boot) {
    report.warnings.emplace_back("FAT: setor de boot ilegível; usando apenas assinatura.");
    return report;
  }

  const fat::Width width = kind == FsKind::Fat32   ? fat::Width::Fat32
                           : kind == FsKind::Fat16 ? fat::Width::Fat16
                                                   : fat::Width::Fat12;
  fat::FatVolume vol(*ctx.source, part_start, *boot, width);
  fat::FatWalk walk(ctx, vol);
  walk.used().push_back({part_start, vol.system_len(), false});

  Bytes root;
  if (width == fat::Width::Fat32) {
    root = vol.read_clusters(walk.live_dir_chain(vol.root_cluster()), limits::kMaxFatDirBytes);
  } else {
    // Only what the source holds is asked for (nor allocated).
    const uint64_t size = ctx.source->size();
    const uint64_t len = vol.root_start() < size ? std::min(vol.root_len(), size - vol.root_start()) : 0;
    try {
      root = read_range(*ctx.source, vol.root_start(), len);
    } catch (const CoreError&) {
      root.clear();  // an unreadable root is walked as empty
    }
  }
  walk.walk_dir(root, "", false, 0);

  report.used = normalize_extents(std::move(walk.used()));
  return report;
}

}  // namespace zelto
