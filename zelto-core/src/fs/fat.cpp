#include "fs/fat.hpp"

#include <algorithm>
#include <array>

#include "fs/fat/volume.hpp"
#include "fs/fat/walk.hpp"
#include "limits.hpp"
#include "text/human_size.hpp"
#include "types/found_files.hpp"

namespace zelto {

namespace {

// Whether any byte of the file's data lies at or past `end`.
bool reaches_past(const Found& f, uint64_t end) {
  const auto* x = std::get_if<DataLoc::Extents>(&f.data.v);
  if (!x) return false;
  for (const Extent& e : x->extents)
    if (!e.sparse && e.len > 0 && (e.offset >= end || e.len > end - e.offset)) return true;
  return false;
}

}  // namespace

std::string fat_truncated_warning(uint64_t missing) {
  return "FAT: o volume vai além do fim da origem; faltam " + human_size(missing) + " (" + std::to_string(missing) +
         " bytes). A imagem parece incompleta: arquivos nessa parte não podem ser recuperados.";
}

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
  // An image cut short: said once, and every file whose data lay in the
  // missing part is listed as one that cannot be recovered whole.
  const uint64_t source_end = ctx.source->size();
  if (const uint64_t missing = vol.missing_len()) report.warnings.push_back(fat_truncated_warning(missing));
  FsCtx files{ctx.source, ctx.next_id, ctx.stop_requested, ctx.progress, [&ctx, source_end](Found f) {
                if (reaches_past(f, source_end)) {
                  f.confidence = Confidence::Low;
                  f.note = kPastTheEndNote;
                }
                ctx.emit_found(std::move(f));
              }};
  fat::FatWalk walk(files, vol);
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
  walk.list_deleted();

  report.used = normalize_extents(std::move(walk.used()));
  return report;
}

}  // namespace zelto
