#include "fs/ntfs/reader.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/found.hpp"
#include "fs/ntfs/mft_record.hpp"
#include "fs/unreadable.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

constexpr uint64_t kBatchBytes = 1 << 20;
constexpr uint64_t kMinRecordSize = 256;
constexpr uint64_t kMaxRecordSize = 65536;
constexpr uint64_t kRootRecord = 5;
// Folder names kept in one path; deeper chains keep the names nearest the file.
constexpr size_t kMaxFolderNames = 64;

constexpr const char* kBootUnreadable = "NTFS: setor de boot ilegível.";
constexpr const char* kBadParameters = "NTFS: parâmetros de boot inválidos.";
constexpr const char* kTryingMirror = "NTFS: $MFT principal corrompida, tentando o espelho (só cobre registros iniciais).";
constexpr const char* kNoMft = "NTFS: não foi possível ler a MFT; só varredura por assinatura.";
constexpr const char* kReusedNote = "clusters já reutilizados por outros arquivos";
constexpr const char* kAttributeListNote = "registro com lista de atributos: pode estar incompleto";

// A byte range on the source, or nothing when the arithmetic leaves 64 bits.
std::optional<Extent> cluster_extent(uint64_t part_start, int64_t cluster, uint64_t length, uint64_t cluster_size) {
  const auto rel = checked_mul(static_cast<uint64_t>(cluster), cluster_size);
  const auto len = checked_mul(length, cluster_size);
  if (!rel || !len) return std::nullopt;
  const auto at = checked_add(part_start, *rel);
  if (!at || !checked_add(*at, *len)) return std::nullopt;
  return Extent{*at, *len, false};
}

// Where the $MFT's bytes lie on the source, in the order of its runs.
class MftMap {
 public:
  MftMap(const std::vector<DataRun>& runs, const NtfsGeometry& g, uint64_t part_start, uint64_t source_size) {
    uint64_t pos = 0;
    for (const DataRun& r : runs) {
      const auto len = checked_mul(r.length, g.cluster_size);
      if (!len || !checked_add(pos, *len)) break;  // the map ends where its numbers stop making sense
      if (*len == 0) continue;
      Piece p{pos, *len, std::nullopt};
      if (r.has_cluster) {
        if (const auto e = cluster_extent(part_start, r.cluster, r.length, g.cluster_size)) p.at = e->offset;
      }
      pieces_.push_back(p);
      if (p.at && *p.at < source_size) {
        // Only these bytes can hold a record: holes and runs past the end of
        // the source read as zeros, which no record check accepts.
        stored_.push_back({pos, pos + std::min(*len, source_size - *p.at)});
      }
      pos += *len;
    }
    end_ = pos;
  }

  uint64_t end() const { return end_; }

  // The first position at or after `pos` whose byte comes from the source.
  std::optional<uint64_t> next_stored(uint64_t pos) const {
    const auto it = std::partition_point(stored_.begin(), stored_.end(), [&](const auto& s) { return s.second <= pos; });
    if (it == stored_.end()) return std::nullopt;
    return std::max(pos, it->first);
  }

  // Fills `out` with the $MFT bytes from `pos`: holes, unreadable pieces and
  // whatever lies past the end of the source read as zeros. Each unreadable
  // piece is counted in `drops` with the records of `record_size` it held.
  void fill(const ByteSource& src, uint64_t pos, std::span<uint8_t> out, uint64_t record_size,
            UnreadableMetadata& drops) const {
    std::fill(out.begin(), out.end(), uint8_t{0});
    auto it = std::partition_point(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return p.start + p.len <= pos; });
    size_t done = 0;
    for (; it != pieces_.end() && done < out.size(); ++it) {
      const uint64_t cur = pos + done;
      const uint64_t in_piece = cur - it->start;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(out.size() - done, it->len - in_piece));
      const std::span<uint8_t> piece = out.subspan(done, take);
      if (it->at) {
        try {
          read_full(src, *it->at + in_piece, piece);
        } catch (const CoreError&) {
          std::fill(piece.begin(), piece.end(), uint8_t{0});
          drops.add(*it->at + in_piece, take, cur / record_size, (cur + take - 1) / record_size);
        }
      }
      done += take;
    }
  }

 private:
  struct Piece {
    uint64_t start;  // position inside the $MFT
    uint64_t len;
    std::optional<uint64_t> at;  // source offset; none for a hole
  };
  std::vector<Piece> pieces_;
  std::vector<std::pair<uint64_t, uint64_t>> stored_;
  uint64_t end_ = 0;
};

// Record 0 from the copy at `cluster`, when it is whole, accepted and maps the
// $MFT with runs.
std::optional<MftRuns> read_mft_root(const ByteSource& src, uint64_t part_start, const NtfsGeometry& g, uint64_t cluster) {
  const auto rel = checked_mul(cluster, g.cluster_size);
  const auto at = rel ? checked_add(part_start, *rel) : std::nullopt;
  if (!at) return std::nullopt;
  Bytes rec(g.record_size);
  try {
    if (read_full(src, *at, rec) != rec.size()) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  auto parsed = parse_mft_record(rec, g.bytes_per_sector);
  if (!parsed) return std::nullopt;
  if (auto* runs = std::get_if<MftRuns>(&parsed->data)) return std::move(*runs);
  return std::nullopt;
}

struct Folder {
  uint64_t parent;
  std::string name;
};
using FolderMap = std::unordered_map<uint64_t, Folder>;

// Folder paths of deleted files, rebuilt from the parent references. Each
// folder's path is built once and remembered, so listing a volume costs one
// step per folder, not one walk up the tree per file. Chains longer than the
// name limit (deep trees, loops) are walked afresh, at most that many steps.
class FolderPaths {
 public:
  explicit FolderPaths(const FolderMap& folders) : folders_(folders) {}

  // The path of a file whose parent is `parent`: absent in the root folder.
  std::optional<std::string> path_of(uint64_t parent) {
    if (parent == kRootRecord) return std::nullopt;
    if (const auto* m = remembered(parent)) return m->path;
    return walk(parent);
  }

 private:
  struct Memo {
    std::string path;  // outermost name first
    size_t depth;      // names in it
  };

  static std::string lost(uint64_t record) { return "[pasta perdida " + std::to_string(record) + "]"; }

  const Memo* remembered(uint64_t folder) {
    if (const auto it = memo_.find(folder); it != memo_.end()) return &it->second;
    std::vector<uint64_t> chain;  // folders whose path is still to build, nearest the file first
    const Memo* base = nullptr;   // where the chain meets a known path; none at the top of the tree
    uint64_t cur = folder;
    while (true) {
      if (const auto it = memo_.find(cur); it != memo_.end()) {
        base = &it->second;
        break;
      }
      const auto f = folders_.find(cur);
      if (f == folders_.end()) {
        base = &memo_.emplace(cur, Memo{lost(cur), 1}).first->second;
        break;
      }
      chain.push_back(cur);
      const uint64_t next = f->second.parent;
      if (next == cur || next == kRootRecord) break;
      if (chain.size() >= kMaxFolderNames) return nullptr;  // too deep, or a loop
      cur = next;
    }
    const size_t base_depth = base ? base->depth : 0;
    if (base_depth + chain.size() > kMaxFolderNames) return nullptr;
    std::string path = base ? base->path : std::string();
    size_t depth = base_depth;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += folders_.at(*it).name;
      memo_.emplace(*it, Memo{path, ++depth});
    }
    return &memo_.at(folder);
  }

  // The plain walk: at most the name limit, nearest the file first.
  std::string walk(uint64_t parent) const {
    std::vector<const std::string*> names;
    std::string lost_name;
    uint64_t cur = parent;
    while (true) {
      const auto f = folders_.find(cur);
      if (f == folders_.end()) {
        lost_name = lost(cur);
        names.push_back(&lost_name);
        break;
      }
      names.push_back(&f->second.name);
      const uint64_t next = f->second.parent;
      if (next == cur || next == kRootRecord || names.size() >= kMaxFolderNames) break;
      cur = next;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += **it;
    }
    return path;
  }

  const FolderMap& folders_;
  std::unordered_map<uint64_t, Memo> memo_;
};

// Whether a stored extent overlaps an area of the sorted, disjoint used list.
bool overlaps_used(const std::vector<Extent>& used, const Extent& e) {
  const auto it = std::partition_point(used.begin(), used.end(), [&](const Extent& u) { return u.offset + u.len <= e.offset; });
  return it != used.end() && it->offset < e.offset + e.len;
}

struct Walk {
  FolderMap folders;
  std::vector<MftRecord> kept;  // deleted files, in record order
  std::vector<Extent> used;
};

void sort_record(MftRecord&& rec, uint64_t number, const NtfsGeometry& g, uint64_t part_start, Walk& w) {
  if (rec.in_use && !rec.directory) {
    if (const auto* runs = std::get_if<MftRuns>(&rec.data)) {
      // The whole allocation counts, also past the real size.
      for (const DataRun& r : runs->runs) {
        if (!r.has_cluster) continue;
        if (const auto e = cluster_extent(part_start, r.cluster, r.length, g.cluster_size)) w.used.push_back(*e);
      }
    }
    return;
  }
  if (rec.directory) {
    if (rec.name) w.folders.insert_or_assign(number, Folder{rec.parent, std::move(*rec.name)});
    return;
  }
  if (!rec.in_use && rec.name && !std::holds_alternative<std::monostate>(rec.data)) w.kept.push_back(std::move(rec));
}

// The file's runs as extents on the source, cut to its real size. A run whose
// numbers overflow ends the list: what follows cannot be placed.
std::vector<Extent> file_extents(const MftRuns& runs, const NtfsGeometry& g, uint64_t part_start) {
  std::vector<Extent> out;
  out.reserve(runs.runs.size());
  for (const DataRun& r : runs.runs) {
    if (r.has_cluster) {
      const auto e = cluster_extent(part_start, r.cluster, r.length, g.cluster_size);
      if (!e) break;
      out.push_back(*e);
    } else {
      const auto len = checked_mul(r.length, g.cluster_size);
      if (!len) break;
      out.push_back(Extent{0, *len, true});
    }
  }
  return clip_extents(out, runs.real_size);
}

void emit_files(FsCtx& ctx, Walk& w, const NtfsGeometry& g, uint64_t part_start) {
  FolderPaths paths(w.folders);
  for (MftRecord& rec : w.kept) {
    if (ctx.stop()) return;
    FsEntry e;
    e.confidence = Confidence::High;
    if (auto* bytes = std::get_if<Bytes>(&rec.data)) {
      if (bytes->empty()) continue;
      e.size = bytes->size();
      e.data = DataLoc{DataLoc::Resident{std::move(*bytes)}};
    } else {
      const auto& runs = std::get<MftRuns>(rec.data);
      if (runs.compressed_or_encrypted || runs.real_size == 0) continue;
      std::vector<Extent> extents = file_extents(runs, g, part_start);
      if (!w.used.empty()) {
        const bool reused = std::any_of(extents.begin(), extents.end(),
                                        [&](const Extent& x) { return !x.sparse && overlaps_used(w.used, x); });
        if (reused) {
          e.confidence = Confidence::Low;
          e.note = kReusedNote;
        }
      }
      e.size = runs.real_size;
      e.data = DataLoc{DataLoc::Extents{std::move(extents)}};
    }
    if (rec.has_attribute_list) e.note = kAttributeListNote;
    e.modified = rec.modified;
    e.created = rec.created;
    e.accessed = rec.accessed;
    e.name = sanitize_name(*rec.name);
    e.dir = paths.path_of(rec.parent);
    e.origin = Origin::Ntfs;
    Found f = new_found(ctx, std::move(e));
    if (rec.has_attribute_list && f.confidence == Confidence::High) f.confidence = Confidence::Medium;
    ctx.emit_found(std::move(f));
  }
}

}  // namespace

std::optional<NtfsGeometry> ntfs_geometry(std::span<const uint8_t, 512> boot) {
  const ByteSpan b(boot.data(), boot.size());
  NtfsGeometry g;
  g.bytes_per_sector = le16(b, 11);
  const uint8_t spc = b[13];
  uint64_t sectors = spc;
  if (spc > 0x80) {
    const unsigned shift = 256u - spc;
    if (shift >= 64) return std::nullopt;
    sectors = uint64_t{1} << shift;
  }
  const auto cluster = checked_mul(g.bytes_per_sector, sectors);
  if (!cluster || *cluster == 0) return std::nullopt;
  g.cluster_size = *cluster;
  const auto per_record = static_cast<int8_t>(b[64]);
  if (per_record > 0) {
    const auto rs = checked_mul(static_cast<uint64_t>(per_record), g.cluster_size);
    if (!rs) return std::nullopt;
    g.record_size = *rs;
  } else {
    const unsigned shift = static_cast<unsigned>(-static_cast<int>(per_record));
    if (shift >= 64) return std::nullopt;
    g.record_size = uint64_t{1} << shift;
  }
  if (g.record_size < kMinRecordSize || g.record_size > kMaxRecordSize) return std::nullopt;
  g.mft_cluster = le64(b, 48);
  g.mirror_cluster = le64(b, 56);
  return g;
}

FsReport scan_ntfs(FsCtx& ctx, uint64_t part_start) {
  FsReport report;
  std::array<uint8_t, 512> boot{};
  size_t got = 0;
  if (ctx.source) {
    try {
      got = read_full(*ctx.source, part_start, boot);
    } catch (const CoreError&) {
      got = 0;
    }
  }
  if (got < boot.size()) {
    report.warnings.emplace_back(kBootUnreadable);
    return report;
  }
  const ByteSource& src = *ctx.source;
  const auto geometry = ntfs_geometry(boot);
  if (!geometry) {
    report.warnings.emplace_back(kBadParameters);
    return report;
  }
  const NtfsGeometry& g = *geometry;

  auto mft = read_mft_root(src, part_start, g, g.mft_cluster);
  if (!mft) {
    report.warnings.emplace_back(kTryingMirror);
    mft = read_mft_root(src, part_start, g, g.mirror_cluster);
    if (!mft) {
      report.warnings.emplace_back(kNoMft);
      return report;
    }
  }

  Walk w;
  for (const DataRun& r : mft->runs) {
    if (!r.has_cluster) continue;
    if (const auto e = cluster_extent(part_start, r.cluster, r.length, g.cluster_size)) w.used.push_back(*e);
  }

  const uint64_t rs = g.record_size;
  const uint64_t total = mft->real_size / rs;
  const MftMap map(mft->runs, g, part_start, src.size());
  // Records past the end of the runs can never be read whole: the walk stops
  // there, whatever record count the (possibly damaged) real size claims.
  const uint64_t walk_end = std::min(total, map.end() / rs);
  const uint64_t per_batch = kBatchBytes / rs;
  Bytes batch(static_cast<size_t>(std::min(per_batch, walk_end) * rs));
  uint64_t done = 0;
  bool stopped = false;
  UnreadableMetadata drops;
  while (done < walk_end) {
    if (ctx.stop()) {
      stopped = true;
      break;
    }
    // Stretches with no stored byte (holes, runs past the end of the source)
    // hold no record: go straight to the next record that can.
    const auto next = map.next_stored(done * rs);
    if (!next) break;
    done = std::max(done, *next / rs);
    if (done >= walk_end) break;
    const uint64_t n = std::min(walk_end - done, per_batch);
    const std::span<uint8_t> buf = std::span(batch).first(static_cast<size_t>(n * rs));
    map.fill(src, done * rs, buf, rs, drops);
    for (uint64_t k = 0; k < n; ++k) {
      auto rec = parse_mft_record(buf.subspan(static_cast<size_t>(k * rs), static_cast<size_t>(rs)), g.bytes_per_sector);
      if (rec) sort_record(std::move(*rec), done + k, g, part_start, w);
    }
    done += n;
    ctx.report_progress(done, total);
  }
  if (!stopped && done < total) ctx.report_progress(total, total);
  if (auto text = drops.warning("NTFS", "da MFT")) report.warnings.push_back(std::move(*text));

  w.used = normalize_extents(std::move(w.used));
  report.used = w.used;
  if (!stopped) emit_files(ctx, w, g, part_start);
  return report;
}

}  // namespace zelto
