// NTFS content checks of RAID discovery (content_kinds.hpp).
//
// Every MFT record carries its own number and an update sequence stamped on
// the end of each of its sectors; every index block of a folder carries its
// own position in the folder's index. Read through a wrong geometry a
// record or block comes from the wrong place: it names another number, or
// its sector ends disagree, or it is not a record at all. The MFT's own
// runs (from record 0) place the records, so the check reaches as far over
// the volume as the table does; the copy of the boot sector at the
// volume's very end reaches the rest.

#include <cstring>

#include "fs/ntfs/mft_record.hpp"
#include "fs/ntfs/reader.hpp"
#include "raid_detect/content_kinds.hpp"

namespace zelto::content {
namespace {

using limits::kRaidCheckFileBytes;
using limits::kRaidCheckFiles;
using limits::kRaidCheckNodes;

constexpr size_t kNtfsRecordNumber = 44;
constexpr size_t kNtfsIndexPosition = 16;
constexpr size_t kNtfsFirstAttribute = 20;
constexpr uint32_t kNtfsIndexAllocation = 0xA0;
constexpr uint32_t kNtfsAttributesEnd = 0xFFFFFFFF;
constexpr uint64_t kNtfsRootFolder = 5;
// Records before this one belong to the volume's own files.
constexpr uint64_t kNtfsFirstUserRecord = 16;
// The system records every volume has, checked one by one; then records
// spread evenly over the rest of the table.
constexpr uint64_t kNtfsSystemRecords = 16;
constexpr uint64_t kNtfsSpreadRecords = kRaidCheckNodes - kNtfsSystemRecords;
// Index blocks of the root folder a check reads.
constexpr uint64_t kNtfsIndexBlocks = 16;
// The update sequence protects every 512 bytes of a record whatever the
// sector size; some tools stamp a sector's end instead.
constexpr uint64_t kNtfsFixupStride = 512;

struct NtfsCheck {
  NtfsGeometry g;
  uint64_t start = 0;
  Bytes boot;
  Bytes record0;             // as read, before its fixup
  std::vector<DataRun> mft;  // the table's runs, from record 0
  uint64_t records = 0;      // as many as record 0's $DATA holds

  // Where byte `at` of a stream with these runs lies on the volume.
  std::optional<uint64_t> place(const std::vector<DataRun>& runs, uint64_t at) const {
    const uint64_t vcn = at / g.cluster_size;
    for (const DataRun& r : runs) {
      if (vcn < r.first_vcn || vcn - r.first_vcn >= r.length) continue;
      if (!r.has_cluster || r.cluster < 0) return std::nullopt;
      const auto lcn = checked_add(static_cast<uint64_t>(r.cluster), vcn - r.first_vcn);
      const auto bytes = lcn ? checked_mul(*lcn, g.cluster_size) : std::nullopt;
      const auto on = bytes ? checked_add(*bytes, at % g.cluster_size) : std::nullopt;
      return on ? checked_add(start, *on) : std::nullopt;
    }
    return std::nullopt;
  }
  std::optional<uint64_t> record_at(uint64_t k) const {
    const auto at = checked_mul(k, g.record_size);
    return at ? place(mft, *at) : std::nullopt;
  }
};

// Every 512 bytes (or every sector) of the block end with its update
// sequence number.
bool fixups_hold(ByteSpan b, uint64_t sector) {
  if (b.size() < 48) return false;
  const uint64_t usa = le16(b, 4), count = le16(b, 6);
  for (const uint64_t stride : {kNtfsFixupStride, sector}) {
    if (stride < 2 || b.size() % stride != 0 || count != b.size() / stride + 1 || usa + 2 * count > b.size()) continue;
    const uint16_t usn = le16(b, usa);
    bool all = true;
    for (uint64_t i = 1; i < count && all; ++i) all = le16(b, i * stride - 2) == usn;
    if (all) return true;
  }
  return false;
}

bool record_ok(ByteSpan b, uint64_t k, uint64_t sector) {
  return std::memcmp(b.data(), "FILE", 4) == 0 && fixups_hold(b, sector) &&
         le32(b, kNtfsRecordNumber) == static_cast<uint32_t>(k);
}

// The boot sector, and record 0 at the place it names with the table's
// runs. Record 0 itself is a structure of the check (when `t` is given).
std::optional<NtfsCheck> open_ntfs(const ByteSource& v, uint64_t start, ContentTally* t) {
  auto boot = grab(v, start, 512);
  if (!boot || std::memcmp(boot->data() + 3, "NTFS    ", 8) != 0) return std::nullopt;
  const std::optional<NtfsGeometry> g = ntfs_geometry(std::span<const uint8_t, 512>(boot->data(), 512));
  if (!g || g->bytes_per_sector < 256 || g->cluster_size > limits::kRaidCheckReadBytes) return std::nullopt;
  NtfsCheck x{*g, start, std::move(*boot), {}, {}, 0};
  const auto rel = checked_mul(g->mft_cluster, g->cluster_size);
  const auto at = rel ? checked_add(start, *rel) : std::nullopt;
  if (!at) return std::nullopt;
  auto rec = grab(v, *at, g->record_size);
  if (!rec || all_zero(*rec)) return std::nullopt;
  const bool ok = record_ok(*rec, 0, g->bytes_per_sector);
  if (t) t->see(ok, *at + g->record_size);
  if (!ok) return std::nullopt;
  x.record0 = *rec;
  const std::optional<MftRecord> parsed = parse_mft_record(*rec, g->bytes_per_sector);
  if (!parsed) return x;
  if (const auto* runs = std::get_if<MftRuns>(&parsed->data)) {
    x.mft = runs->runs;
    x.records = runs->real_size / g->record_size;
  }
  return x;
}

// The runs of a folder record's index allocation (fixed up already).
std::vector<DataRun> index_runs(ByteSpan rec) {
  uint64_t a = le16(rec, kNtfsFirstAttribute);
  for (int i = 0; i < 64 && bin::fits(rec.size(), a, 16); ++i) {
    const uint32_t type = le32(rec, a), len = le32(rec, a + 4);
    if (type == kNtfsAttributesEnd || len < 16 || !bin::fits(rec.size(), a, len)) break;
    if (type == kNtfsIndexAllocation && rec[a + 8] != 0 && len >= 64 && le64(rec, a + 16) == 0) {
      const uint64_t pairs = le16(rec, a + 32);
      if (pairs < len) return decode_data_runs(rec.subspan(a + pairs, len - pairs));
    }
    a += len;
  }
  return {};
}

// The bytes of an index block, from the boot sector's clusters-per-index
// byte (as the record size is given).
std::optional<uint64_t> index_block_size(const NtfsCheck& x) {
  const auto per = static_cast<int8_t>(x.boot[68]);
  if (per > 0) return checked_mul(static_cast<uint64_t>(per), x.g.cluster_size);
  if (per < -30) return std::nullopt;
  return uint64_t{1} << static_cast<unsigned>(-per);
}

void index_blocks(const ByteSource& v, const NtfsCheck& x, ContentTally& t) {
  const std::optional<uint64_t> at = x.record_at(kNtfsRootFolder);
  if (!at) return;
  auto rec = grab(v, *at, x.g.record_size);
  if (!rec || !parse_mft_record(*rec, x.g.bytes_per_sector)) return;  // fixed up in place
  const std::vector<DataRun> runs = index_runs(*rec);
  const std::optional<uint64_t> block = index_block_size(x);
  if (runs.empty() || !block || *block < 512 || *block > limits::kRaidCheckReadBytes) return;
  // Positions count clusters, or 512-byte units when a block is smaller.
  const uint64_t unit = *block >= x.g.cluster_size ? x.g.cluster_size : 512;
  for (uint64_t b = 0; b < kNtfsIndexBlocks; ++b) {
    const std::optional<uint64_t> on = x.place(runs, b * *block);
    if (!on) break;
    auto bytes = grab(v, *on, *block);
    if (!bytes || all_zero(*bytes)) continue;
    t.see(std::memcmp(bytes->data(), "INDX", 4) == 0 && fixups_hold(*bytes, x.g.bytes_per_sector) &&
              le64(*bytes, kNtfsIndexPosition) == b * *block / unit,
          *on + *block);
  }
}

}  // namespace

void ntfs_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  const std::optional<NtfsCheck> x = open_ntfs(v, start, &t);
  if (!x) return;
  const uint64_t rs = x->g.record_size;
  // Records never written hold zeros and are not counted.
  const auto record = [&](uint64_t k) {
    const std::optional<uint64_t> at = x->record_at(k);
    if (!at) return;
    auto rec = grab(v, *at, rs);
    if (!rec || all_zero(*rec)) return;
    // mkntfs formats the records it reserves without numbering them.
    if (std::memcmp(rec->data(), "FILE", 4) == 0 && le32(*rec, kNtfsRecordNumber) == 0 &&
        fixups_hold(*rec, x->g.bytes_per_sector))
      return;
    t.see(record_ok(*rec, k, x->g.bytes_per_sector), *at + rs);
  };
  for (uint64_t k = 1; k < std::min(x->records, kNtfsSystemRecords); ++k) record(k);
  if (x->records > kNtfsSystemRecords) {
    const uint64_t rest = x->records - kNtfsSystemRecords;
    for (uint64_t i = 1; i <= kNtfsSpreadRecords && i <= rest; ++i) record(kNtfsSystemRecords + rest * i / (kNtfsSpreadRecords + 1));
    record(x->records - 1);
  }
  // $MFTMirr holds a copy of record 0.
  const auto mirror_rel = checked_mul(x->g.mirror_cluster, x->g.cluster_size);
  if (const auto mirror = mirror_rel ? checked_add(start, *mirror_rel) : std::nullopt) {
    auto copy = grab(v, *mirror, rs);
    if (copy && !all_zero(*copy)) t.see(*copy == x->record0, *mirror + rs, false);
  }
  // The boot sector's copy in the volume's last sector.
  const auto last = checked_mul(le64(x->boot, 40), x->g.bytes_per_sector);
  if (const auto at = last ? checked_add(start, *last) : std::nullopt) {
    auto copy = grab(v, *at, 512);
    if (copy && !all_zero(*copy)) t.see(*copy == x->boot, *at + 512);
  }
  index_blocks(v, *x, t);
}

void ntfs_files(const ByteSource& v, uint64_t start, FileJudge& j) {
  const std::optional<NtfsCheck> x = open_ntfs(v, start, nullptr);
  if (!x) return;
  const uint64_t rs = x->g.record_size, cs = x->g.cluster_size;
  uint64_t files = 0;
  for (uint64_t k = kNtfsFirstUserRecord; k < std::min(x->records, limits::kRaidCheckMftRecords); ++k) {
    if (files >= kRaidCheckFiles || j.done()) return;
    const std::optional<uint64_t> at = x->record_at(k);
    if (!at) continue;
    auto rec = grab(v, *at, rs);
    if (!rec || all_zero(*rec)) continue;
    const std::optional<MftRecord> r = parse_mft_record(*rec, x->g.bytes_per_sector);
    if (!r || !r->in_use || r->directory || r->has_attribute_list) continue;
    const auto* runs = std::get_if<MftRuns>(&r->data);
    if (!runs || runs->compressed_or_encrypted || runs->real_size == 0 || runs->real_size > kRaidCheckFileBytes)
      continue;
    ++files;
    const uint64_t size = runs->real_size;
    const size_t from = j.trace->mark();
    Bytes bytes(static_cast<size_t>(size), 0);
    bool whole = true;
    for (const DataRun& run : runs->runs) {
      const auto first = checked_mul(run.first_vcn, cs);
      if (!first || *first >= size) continue;
      const auto run_bytes = checked_mul(run.length, cs);
      const uint64_t len = std::min(size - *first, run_bytes.value_or(UINT64_MAX));
      if (!run.has_cluster) continue;  // sparse: zeros
      const std::optional<uint64_t> on = x->place(runs->runs, *first);
      whole = on && read_into(v, *on, std::span(bytes.data() + *first, static_cast<size_t>(len)));
      if (!whole) break;
    }
    if (!whole) j.unreadable(*at + rs, from);
    else j.judge(std::move(bytes), *at + rs, from);
  }
}

}  // namespace zelto::content
