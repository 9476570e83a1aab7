#include "fs/exfat/reader.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <unordered_set>

#include "fs/exfat/lost.hpp"
#include "fs/exfat/place.hpp"
#include "fs/exfat/sets.hpp"
#include "fs/exfat/volume.hpp"
#include "fs/fat/names.hpp"
#include "fs/found.hpp"
#include "limits.hpp"
#include "text/utf8.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace exfat {
namespace {

constexpr const char* kNameCutNote = "nome incompleto: o resto das entradas do diretório se perdeu";
// Gone files listed (their heads read) at once.
constexpr size_t kListBatch = 1024;

// The gone files (deleted, or in a deleted folder) met, listed once the
// walk and the search for lost folders are done: only then is it known which
// of them were given clusters another gone entry wrote later.
class GoneList {
 public:
  // A name cut short by the end of the entries known is listed as far as it
  // goes, and says so.
  void add_file(Volume& vol, const EntrySet& set, const std::optional<std::string>& folder) {
    if (set.dir) return;
    std::optional<GoneFile> g = gone_file(vol, set, folder);
    if (!g) return;
    const bool rival = !g->presumed || !vol.in_use(set.first);
    claims_.push_back({std::move(g->runs), set.first, g->presumed, set_window(set), true, rival});
    files_.push_back({std::move(g->entry), !name_whole(set), claims_.size() - 1});
  }
  // The clusters a gone folder was read from. Where they still hold a set
  // that adds up, they are the folder's now, whatever any file's times say.
  void add_dir(ClusterRuns runs, const EntrySet& set, bool still_a_folder) {
    if (runs.empty()) return;
    fat::WriteWindow w = still_a_folder ? fat::WriteWindow::current() : set_window(set);
    if (!still_a_folder) w.last = fat::WriteWindow::kLatest;  // a folder grows after it is made
    claims_.push_back({std::move(runs), set.first, false, w, false});
  }
  void list(FsCtx& ctx) {
    const std::vector<fat::ClaimVerdict> verdicts = fat::settle_claims(claims_, {});
    claims_.clear();
    // In batches, whose first bytes are read in disk order with few requests.
    std::vector<const DataLoc*> data;
    std::vector<FoundHead> heads;
    for (size_t from = 0; from < files_.size(); from += kListBatch) {
      const size_t to = std::min(files_.size(), from + kListBatch);
      data.clear();
      for (size_t k = from; k < to; ++k) {
        Pending& p = files_[k];
        FsEntry& e = p.entry;
        // A cluster the bitmap marks in use already says the most.
        if (const char* note = fat::verdict_note(verdicts[p.claim]); note && e.confidence != Confidence::Low) {
          e.confidence = Confidence::Low;
          e.note = note;
        }
        if (p.name_cut) {
          e.note = e.note ? *e.note + "; " + kNameCutNote : std::string(kNameCutNote);
          if (e.confidence == Confidence::High) e.confidence = Confidence::Medium;
        }
        data.push_back(&e.data);
      }
      heads.assign(data.size(), FoundHead{});
      read_found_heads(ctx, data, heads);
      for (size_t k = from; k < to; ++k) ctx.emit_found(new_found(ctx, std::move(files_[k].entry), heads[k - from]));
    }
    files_.clear();
  }

 private:
  struct Pending {
    FsEntry entry;
    bool name_cut;
    size_t claim;
  };
  std::deque<Pending> files_;  // never moved once made
  fat::DeletedClaims claims_;
};

// Whether directory bytes hold a whole set whose checksum adds up.
bool holds_a_set(ByteSpan bytes) {
  const size_t entries = bytes.size() / kEntry;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t type = bytes[i * kEntry];
    if (!file_entry(type)) continue;
    const size_t n = size_t{bytes[i * kEntry + 1]} + 1;
    if (n > 1 && i + n <= entries && set_holds(bytes.subspan(i * kEntry, n * kEntry), nullptr)) return true;
  }
  return false;
}

class Walk {
 public:
  Walk(FsCtx& ctx, Volume& vol, WalkTrace& trace, GoneList& gone) : ctx_(ctx), vol_(vol), trace_(trace), gone_(gone) {
    trace_.entered.insert(vol.root_cluster());
  }

  // A set that runs past the bytes is left open for the search for lost
  // folders to finish: the clusters after those read may be unknown (a
  // deleted folder's chain is gone) or no longer the folder's (exfat-fuse
  // gives back a folder's clusters past its last live entry, and a deleted
  // set may run into them), so the length a directory's set gives is no
  // guide.
  void dir(ByteSpan bytes, const std::string& path, bool under_deleted, unsigned depth);

 private:
  void set(ByteSpan bytes, const std::string& path, bool under_deleted, unsigned depth);

  FsCtx& ctx_;
  Volume& vol_;
  WalkTrace& trace_;
  GoneList& gone_;
};

void Walk::dir(ByteSpan bytes, const std::string& path, bool under_deleted, unsigned depth) {
  if (depth > limits::kMaxExfatDepth) return;
  if (ctx_.stop()) return;
  const size_t entries = bytes.size() / kEntry;
  size_t i = 0;
  while (i < entries) {
    const uint8_t type = bytes[i * kEntry];
    if (type == kEndOfDir) return;
    if (!file_entry(type)) {
      ++i;
      continue;
    }
    const size_t secondaries = bytes[i * kEntry + 1];
    if (secondaries == 0) {
      ++i;
      continue;
    }
    // A live set in a live folder is whole where the folder's chain is.
    if (i + secondaries + 1 > entries && (type == kFileDeleted || under_deleted)) {
      trace_.open.push_back({Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i * kEntry), bytes.end()), path});
      return;
    }
    set(bytes.subspan(i * kEntry, std::min(secondaries + 1, entries - i) * kEntry), path, under_deleted, depth);
    i += secondaries + 1;
  }
}

void Walk::set(ByteSpan bytes, const std::string& path, bool under_deleted, unsigned depth) {
  const bool deleted = bytes[0] == kFileDeleted;
  // Deleted, or inside a deleted folder (where even a live-typed set is
  // what the deletion left).
  const bool gone = deleted || under_deleted;
  const EntrySet s = parse_set(bytes);
  if (!s.dir && !gone) return;  // a live file: its clusters are in the bitmap
  if (!s.has_stream) return;

  if (!s.dir) {
    gone_.add_file(vol_, s, path.empty() ? std::nullopt : std::optional<std::string>(path));
    return;
  }
  if (!vol_.valid(s.first)) return;
  const uint64_t cs = vol_.cluster_size();
  ClusterRuns runs;
  if (gone) {
    // What is certain of it and still free; nothing when its first cluster
    // belongs to something else now (reading it would list that one's
    // files here).
    runs = gone_dir_clusters(vol_, s);
    if (runs.empty()) return;
  } else if (s.no_chain) {
    runs = vol_.contiguous(s.first, std::max<uint64_t>(1, s.length / cs + (s.length % cs != 0 ? 1 : 0)));
  } else {
    // Followed only as far as the most directory bytes read.
    runs = vol_.chain(s.first, std::max<uint64_t>(1, (limits::kMaxExfatDirBytes + cs - 1) / cs));
  }
  if (depth + 1 > limits::kMaxExfatDepth) return;  // not read (its sets are left to the search)
  if (!trace_.entered.insert(s.first).second) return;
  for (const ClusterRun& r : runs)
    for (uint64_t k = 0; k < r.count; ++k) trace_.read.insert(static_cast<uint32_t>(r.first + k));
  const Bytes sub = vol_.read_clusters(runs, limits::kMaxExfatDirBytes);
  if (gone) {
    const bool still = holds_a_set(ByteSpan(sub).first(std::min<size_t>(sub.size(), vol_.cluster_size())));
    gone_.add_dir(runs, s, still);
  }
  const std::string name = set_name(s);
  dir(sub, path.empty() ? name : path + "/" + name, gone, depth + 1);
}

// The first entry of `type` anywhere in the root, past an end mark too.
std::optional<ByteSpan> root_entry(const Bytes& root, uint8_t type) {
  for (size_t off = 0; off + kEntry <= root.size(); off += kEntry)
    if (root[off] == type) return ByteSpan(root).subspan(off, kEntry);
  return std::nullopt;
}

// The up-case table the root names, when it can be read whole and adds up
// to its checksum.
std::optional<Upcase> read_upcase(const ByteSource& src, const Volume& vol, const Bytes& root) {
  const std::optional<ByteSpan> e = root_entry(root, kUpcase);
  if (!e) return std::nullopt;
  const uint32_t first = le32(*e, 20);
  const uint64_t length = le64(*e, 24);
  if (!vol.valid(first) || length == 0 || length > limits::kMaxExfatUpcaseBytes) return std::nullopt;
  const uint64_t at = vol.cluster_offset(first);
  if (at >= src.size() || src.size() - at < length) return std::nullopt;
  try {
    return Upcase::parse(read_range(src, at, length), le32(*e, 4));
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<int64_t> timestamp(uint32_t packed) {
  return fat::fat_time(static_cast<uint16_t>(packed >> 16), static_cast<uint16_t>(packed));
}

}  // namespace exfat

FsReport scan_exfat(FsCtx& ctx, uint64_t part_start) {
  FsReport report;
  std::optional<exfat::Boot> boot;
  if (ctx.source) {
    std::array<uint8_t, 512> sector{};
    try {
      if (read_full(*ctx.source, part_start, sector) == sector.size()) boot = exfat::parse_boot(sector);
    } catch (const CoreError&) {
    }
  }
  if (!boot) {
    report.warnings.emplace_back(kExfatBootWarning);
    return report;
  }

  exfat::Volume vol(*ctx.source, part_start, *boot);
  exfat::WalkTrace trace;
  // The root always follows the table.
  const exfat::ClusterRuns root_runs =
      vol.chain(vol.root_cluster(), (limits::kMaxExfatDirBytes + vol.cluster_size() - 1) / vol.cluster_size());
  for (const exfat::ClusterRun& r : root_runs)
    for (uint64_t k = 0; k < r.count; ++k) trace.read.insert(static_cast<uint32_t>(r.first + k));
  const Bytes root = vol.read_clusters(root_runs, limits::kMaxExfatDirBytes);

  const std::optional<ByteSpan> bitmap = exfat::root_entry(root, exfat::kBitmap);
  if (!bitmap) {
    report.warnings.emplace_back(kExfatNoBitmapWarning);
  } else {
    const uint32_t first = le32(*bitmap, 20);
    const uint64_t length = std::min(le64(*bitmap, 24), limits::kMaxExfatBitmapBytes);
    if (vol.valid(first) && length != 0) {
      const uint64_t at = vol.cluster_offset(first);
      const uint64_t size = ctx.source->size();
      try {
        vol.set_bitmap(read_range(*ctx.source, at, at < size ? std::min(length, size - at) : 0));
      } catch (const CoreError&) {
        // An unreadable bitmap is an empty one.
      }
    }
  }
  const std::optional<exfat::Upcase> upcase = exfat::read_upcase(*ctx.source, vol, root);

  exfat::GoneList gone;
  exfat::Walk walk(ctx, vol, trace, gone);
  walk.dir(root, "", false, 0);
  if (!ctx.stop()) {
    exfat::find_lost(
        ctx, vol, upcase ? &*upcase : nullptr, trace,
        [&](const exfat::EntrySet& set, const std::optional<std::string>& folder) { gone.add_file(vol, set, folder); },
        report.warnings);
  }
  gone.list(ctx);
  report.used = normalize_extents(vol.used_areas());
  return report;
}

}  // namespace zelto
