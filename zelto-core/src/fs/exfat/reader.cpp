#include "fs/exfat/reader.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include "fs/exfat/volume.hpp"
#include "fs/fat/names.hpp"
#include "fs/found.hpp"
#include "limits.hpp"
#include "text/utf8.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace exfat {
namespace {

constexpr size_t kEntry = 32;
constexpr uint8_t kEndOfDir = 0x00;
constexpr uint8_t kBitmap = 0x81;
constexpr uint8_t kFileLive = 0x85;
constexpr uint8_t kFileDeleted = 0x05;
constexpr uint8_t kStream = 0x40;  // with the in-use bit cleared
constexpr uint8_t kName = 0x41;
constexpr uint8_t kAttrDir = 0x10;
constexpr uint8_t kNoFatChain = 0x02;
// The secondary entries of one set examined: a file, its stream and 17 name
// entries (255 characters) is the largest set there is.
constexpr unsigned kMaxSecondaries = 19;

// The name a set spells: NameLength counts UTF-16 code units (a character
// outside the basic plane takes two, and its pair may be split over two name
// entries), so the first `units` units of the name entries' text are decoded
// together; an unpaired surrogate (one cut by a damaged length) is one
// U+FFFD. The text stops at a unit 0, which no name may hold, so that a
// damaged set never carries a NUL into a path.
std::string set_name(ByteSpan name_bytes, size_t units) {
  return utf16le_lossy(name_bytes.first(std::min(name_bytes.size(), units * 2)), true);
}

class Walk {
 public:
  Walk(FsCtx& ctx, Volume& vol) : ctx_(ctx), vol_(vol) { visited_.insert(vol.root_cluster()); }

  void dir(ByteSpan bytes, const std::string& path, bool under_deleted, unsigned depth);

 private:
  void set(ByteSpan bytes, size_t index, size_t secondaries, const std::string& path, bool under_deleted,
           unsigned depth);

  FsCtx& ctx_;
  Volume& vol_;
  std::unordered_set<uint32_t> visited_;  // first clusters of the directories read
};

void Walk::dir(ByteSpan bytes, const std::string& path, bool under_deleted, unsigned depth) {
  if (depth > limits::kMaxExfatDepth) return;
  if (ctx_.stop()) return;
  const size_t entries = bytes.size() / kEntry;
  size_t i = 0;
  while (i < entries) {
    const uint8_t type = bytes[i * kEntry];
    if (type == kEndOfDir) return;
    if (type != kFileLive && type != kFileDeleted) {
      ++i;
      continue;
    }
    const size_t secondaries = bytes[i * kEntry + 1];
    if (secondaries == 0) {
      ++i;
      continue;
    }
    set(bytes, i, secondaries, path, under_deleted, depth);
    i += secondaries + 1;
  }
}

void Walk::set(ByteSpan bytes, size_t index, size_t secondaries, const std::string& path, bool under_deleted,
               unsigned depth) {
  const size_t entries = bytes.size() / kEntry;
  const ByteSpan file = bytes.subspan(index * kEntry, kEntry);
  const bool deleted = file[0] == kFileDeleted;
  const bool is_dir = (file[4] & kAttrDir) != 0;
  if (!is_dir && !(deleted || under_deleted)) return;  // a live file: its clusters are in the bitmap

  std::optional<ByteSpan> stream;
  Bytes name_units;
  const size_t last = std::min(index + std::min<size_t>(secondaries, kMaxSecondaries), entries - 1);
  for (size_t k = index + 1; k <= last; ++k) {
    const ByteSpan e = bytes.subspan(k * kEntry, kEntry);
    const uint8_t t = e[0] & 0x7F;
    if (t == kStream) stream = e;
    else if (t == kName) name_units.insert(name_units.end(), e.begin() + 2, e.end());
  }
  if (!stream) return;

  const std::string name = set_name(name_units, (*stream)[3]);
  const std::string child = path.empty() ? name : path + "/" + name;
  const uint32_t first = le32(*stream, 20);
  const uint64_t length = le64(*stream, 24);
  if (!vol_.valid(first)) return;  // empty files are never listed

  // Counted in 64 bits: a damaged length asks for more clusters than the
  // volume has, and such a file cannot be placed.
  const uint64_t cs = vol_.cluster_size();
  const uint64_t needed = length / cs + (length % cs != 0 ? 1 : 0);
  const bool no_chain = ((*stream)[1] & kNoFatChain) != 0;
  // A chain is followed only as far as its use: the file's clusters, or the
  // clusters that hold the most directory bytes read.
  const uint64_t want = is_dir ? std::max<uint64_t>(1, (limits::kMaxExfatDirBytes + cs - 1) / cs)
                               : std::max<uint64_t>(needed, 1);
  if (!is_dir && needed > vol_.cluster_count()) return;

  ClusterRuns runs;
  if (!no_chain) {
    runs = vol_.chain(first, want);
    // A deleted set's chain counts only when it still covers the length; a
    // freed chain reads as a single cluster.
    if (deleted && fat::cluster_total(runs) < std::max<uint64_t>(needed, 1)) runs.clear();
  }
  if (no_chain || (deleted && runs.empty())) runs = vol_.contiguous(first, std::max<uint64_t>(needed, 1));

  if (is_dir) {
    if (!visited_.insert(first).second) return;
    const Bytes sub = vol_.read_clusters(runs, limits::kMaxExfatDirBytes);
    dir(sub, child, under_deleted || deleted, depth + 1);
    return;
  }

  if (length == 0 || fat::cluster_total(runs) < needed) return;
  // The first `needed` clusters of the list.
  ClusterRuns take;
  uint64_t left = needed;
  for (const ClusterRun& r : runs) {
    if (left == 0) break;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(r.count, left));
    take.push_back({r.first, n});
    left -= n;
  }

  FsEntry entry;
  entry.name = sanitize_name(name);
  if (!path.empty()) entry.dir = path;
  entry.size = length;
  entry.data = DataLoc{DataLoc::Extents{clip_extents(normalize_extents(vol_.extents(take)), length)}};
  entry.created = timestamp(le32(file, 8));
  entry.modified = timestamp(le32(file, 12));
  entry.accessed = timestamp(le32(file, 16));
  entry.origin = Origin::Exfat;
  if (!vol_.has_bitmap()) {
    // Whether the clusters were taken again cannot be told.
    entry.confidence = Confidence::Medium;
  } else if (vol_.any_in_use(take)) {
    entry.confidence = Confidence::Low;
    entry.note = kExfatReusedNote;
  } else {
    entry.confidence = Confidence::High;
  }
  ctx_.emit_found(new_found(ctx_, std::move(entry)));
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
  // The root always follows the table.
  const Bytes root = vol.read_clusters(
      vol.chain(vol.root_cluster(), (limits::kMaxExfatDirBytes + vol.cluster_size() - 1) / vol.cluster_size()),
      limits::kMaxExfatDirBytes);

  // The first bitmap entry anywhere in the root, past an end mark too.
  std::optional<size_t> bitmap_at;
  for (size_t off = 0; off + exfat::kEntry <= root.size(); off += exfat::kEntry) {
    if (root[off] == exfat::kBitmap) {
      bitmap_at = off;
      break;
    }
  }
  if (!bitmap_at) {
    report.warnings.emplace_back(kExfatNoBitmapWarning);
  } else {
    const ByteSpan e = ByteSpan(root).subspan(*bitmap_at, exfat::kEntry);
    const uint32_t first = le32(e, 20);
    const uint64_t length = std::min(le64(e, 24), limits::kMaxExfatBitmapBytes);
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

  exfat::Walk walk(ctx, vol);
  walk.dir(root, "", false, 0);
  report.used = normalize_extents(vol.used_areas());
  return report;
}

}  // namespace zelto
