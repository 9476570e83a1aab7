#include "fs/hfs/reader.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/found.hpp"
#include "fs/hfs/records.hpp"
#include "limits.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

using hfs::Fork;
using hfs::ForkExtent;

constexpr uint8_t kLeaf = 0xFF;
constexpr uint32_t kRootFolder = 2;
constexpr int64_t kMacEpochToUnix = 2082844800;
constexpr uint64_t kJournalChunk = 4ull << 20;
// The largest run of B-tree nodes read at once.
constexpr uint64_t kNodeWindow = 256 * 1024;
// The most deleted-record ids room is set aside for before a catalog is read.
constexpr uint64_t kMaxReservedIds = 1u << 22;
// Files whose heads are read together.
constexpr size_t kHeadBatch = 1024;

uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A whole read of `n` bytes at `at`, or no value.
std::optional<Bytes> read_exact(const ByteSource& src, uint64_t at, size_t n) {
  Bytes b(n);
  try {
    if (read_full(src, at, b) != n) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  return b;
}

std::optional<int64_t> mac_time(uint32_t v) {
  if (v == 0) return std::nullopt;
  return int64_t{v} - kMacEpochToUnix;
}

// B-tree nodes read through a window of consecutive nodes: a walk that runs
// forward through the file (as a catalog's leaf chain mostly does) costs one
// large read per window rather than one per node. The window halves whenever
// most of it went unused or it could not be read (the node is then read
// alone, as it would have been without a window), and grows back while it is
// used, so a chain that jumps about or a bad sector costs little more than
// reading node by node.
class NodeWindow {
 public:
  NodeWindow(const hfs::Geometry& g, const Fork& fork, uint64_t node_size) : g_(g), fork_(fork), ns_(node_size) {
    for (const ForkExtent& e : fork.extents) covered_ = sat_add(covered_, uint64_t{e.count} * g.block_size);
    max_ = std::max<uint64_t>(1, kNodeWindow / node_size);
    want_ = max_;
  }

  // Node n's bytes, valid until the next call; none when it cannot be read.
  std::optional<ByteSpan> node(uint64_t n) {
    if (n >= first_ && n - first_ < count_) {
      ++served_;
      return ByteSpan(buf_).subspan((n - first_) * ns_, ns_);
    }
    if (count_ > 0 && n == first_ + count_) want_ = std::min(max_, want_ * 2);
    else if (served_ * 2 < count_) want_ = std::max<uint64_t>(1, want_ / 2);
    count_ = 0;
    served_ = 1;
    if (n > UINT64_MAX / ns_) return std::nullopt;
    const uint64_t at = n * ns_;
    const uint64_t fit = at < covered_ ? (covered_ - at) / ns_ : 0;
    const uint64_t m = std::min(want_, fit);
    if (m > 1) {
      buf_.resize(m * ns_);
      if (hfs::read_fork(g_, fork_, at, buf_)) {
        first_ = n;
        count_ = m;
        return ByteSpan(buf_).first(ns_);
      }
      want_ = std::max<uint64_t>(1, want_ / 2);
    }
    buf_.resize(ns_);
    if (!hfs::read_fork(g_, fork_, at, buf_)) return std::nullopt;
    first_ = n;
    count_ = 1;
    return ByteSpan(buf_);
  }

 private:
  const hfs::Geometry& g_;
  const Fork& fork_;
  uint64_t ns_;
  uint64_t covered_ = 0;  // bytes the fork's extents cover
  uint64_t max_ = 1, want_ = 1;
  Bytes buf_;
  uint64_t first_ = 0, count_ = 0, served_ = 0;
};

// The extents overflow file's data-fork records, read once per volume on
// first need: file id → (start block, descriptors) in the order of the nodes.
struct OverflowRecord {
  uint32_t start = 0;
  std::vector<ForkExtent> extents;
};
using Overflow = std::unordered_map<uint32_t, std::vector<OverflowRecord>>;

Overflow read_overflow(const hfs::Geometry& g, const Fork& fork) {
  Overflow out;
  const std::optional<Bytes> head = hfs::read_fork(g, fork, 0, 64);
  if (!head) return out;
  const uint64_t node_size = be16(*head, 32);
  if (node_size < 512) return out;
  const uint64_t nodes = std::min(fork.logical_size / node_size, limits::kMaxHfsOverflowNodes);
  NodeWindow window(g, fork, node_size);
  for (uint64_t n = 1; n < nodes; ++n) {
    const std::optional<ByteSpan> node = window.node(n);
    if (!node || (*node)[8] != kLeaf) continue;
    for (const hfs::RecordSpan& r : hfs::node_records(*node)) {
      const ByteSpan rec = node->subspan(r.begin, r.end - r.begin);
      if (rec.size() < 76 || be16(rec, 0) != 10 || rec[2] != 0) continue;
      OverflowRecord o;
      o.start = be32(rec, 8);
      for (size_t i = 0; i < 8; ++i) {
        const uint32_t count = be32(rec, 16 + 8 * i);
        if (count != 0) o.extents.push_back({be32(rec, 12 + 8 * i), count});
      }
      out[be32(rec, 4)].push_back(std::move(o));
    }
  }
  return out;
}

// The free runs of the allocation bitmap (most significant bit first; blocks
// past the bytes read are in use).
std::vector<Extent> free_areas(const Bytes& bitmap, uint64_t total_blocks, uint64_t vol, uint64_t bs) {
  std::vector<Extent> out;
  const uint64_t blocks = std::min<uint64_t>(total_blocks, uint64_t{bitmap.size()} * 8);
  const auto used = [&](uint64_t k) { return (bitmap[k / 8] >> (7 - k % 8) & 1) != 0; };
  uint64_t k = 0;
  while (k < blocks) {
    if (k % 8 == 0 && bitmap[k / 8] == 0xFF) {
      k += 8;
      continue;
    }
    if (used(k)) {
      ++k;
      continue;
    }
    const uint64_t first = k;
    while (k < blocks) {
      if (k % 8 == 0 && k + 8 <= blocks && bitmap[k / 8] == 0) k += 8;
      else if (!used(k)) ++k;
      else break;
    }
    out.push_back({sat_add(vol, first * bs), (k - first) * bs, false});
  }
  return normalize_extents(std::move(out));
}

// Whether the run lies wholly inside one of the (sorted, apart) areas.
bool inside_one(const std::vector<Extent>& areas, const Extent& run) {
  auto it = std::upper_bound(areas.begin(), areas.end(), run.offset,
                             [](uint64_t off, const Extent& a) { return off < a.offset; });
  if (it == areas.begin()) return false;
  --it;
  return run.offset >= it->offset && run.offset - it->offset <= it->len && run.len <= it->len - (run.offset - it->offset);
}

class Reader {
 public:
  Reader(FsCtx& ctx, uint64_t vol, ByteSpan header) : ctx_(ctx) {
    g_.source = ctx.source.get();
    g_.offset = vol;
    g_.block_size = be32(header, 40);
    total_blocks_ = be32(header, 44);
    journal_block_ = be32(header, 12);
    const uint32_t next_id = be32(header, 64);
    bound_ = next_id < 17 ? 16 : next_id;
    allocation_ = hfs::fork_extents(header, 112);
    extents_ = hfs::fork_extents(header, 192);
    catalog_ = hfs::fork_extents(header, 272);
  }

  FsReport run() {
    FsReport report;
    read_bitmap(report);
    const std::optional<Bytes> head = hfs::read_fork(g_, catalog_, 0, 64);
    node_size_ = head && head->size() >= 34 ? be16(*head, 32) : 0;
    if (node_size_ < 512) {
      report.warnings.emplace_back(kHfsCatalogWarning);
      return report;
    }
    const std::optional<Bytes> header_node = hfs::read_fork(g_, catalog_, 0, node_size_);
    if (!header_node) return report;
    window_.emplace(g_, catalog_, node_size_);
    // Two walks over the same nodes. The first gathers the live ids and the
    // thread records, and notes the ids of deleted records; the second
    // takes the deleted records as it meets them, when whether each is
    // live is known. No deleted record is held between the walks: reading
    // the nodes again costs far less than keeping millions of records.
    hfs::Catalog& cat = catalog_records_;
    cat.on_deleted = [&](const hfs::FileRecord& f) {
      if (f.logical_size != 0 && f.extent_count != 0) deleted_ids_.push_back(f.file_id);
    };
    if (!live_chain(be32(*header_node, 24))) return report;
    journal();
    repeated_ids(std::move(deleted_ids_));
    if (!std::is_sorted(cat.live.begin(), cat.live.end())) std::sort(cat.live.begin(), cat.live.end());
    cat.gather = false;
    cat.on_deleted = [&](const hfs::FileRecord& f) { offer(f, report); };
    again();
    flush();
    return report;
  }

 private:
  void read_bitmap(FsReport& report);
  bool live_chain(uint32_t first);
  void journal();
  void again();
  void leaf(ByteSpan node, bool live_records);
  void repeated_ids(std::vector<uint32_t> ids);
  void offer(const hfs::FileRecord& f, const FsReport& report);
  void flush();
  std::string folder(uint32_t parent) const;
  bool place(const hfs::FileRecord& f, std::vector<Extent>& runs);

  FsCtx& ctx_;
  hfs::Geometry g_;
  uint64_t total_blocks_ = 0;
  uint32_t journal_block_ = 0;
  uint32_t bound_ = 16;
  Fork allocation_, extents_, catalog_;
  uint64_t node_size_ = 0;
  std::optional<NodeWindow> window_;
  hfs::Catalog catalog_records_;
  std::optional<Overflow> overflow_;
  std::vector<ForkExtent> extents_buf_;
  // The nodes of the first walk that hold deleted records with data, in its
  // order: leaf nodes of the chain, then the journal's leaf copies by their
  // place on the source. Only these are read again.
  std::vector<uint32_t> chain_;
  std::vector<uint64_t> copies_;
  // The ids of the deleted records the first walk met (those with data).
  std::vector<uint32_t> deleted_ids_;
  // Ids met on more than one deleted record (sorted), and for those the
  // first bytes already emitted: a record met twice (a node copied in free
  // space, the journal) gives one file, the first.
  std::vector<uint32_t> repeated_;
  std::set<std::pair<uint32_t, uint64_t>> emitted_;
  // Files wait in batches so that their heads are read in disk order, close
  // ones together, and still come out in catalog order.
  std::vector<FsEntry> batch_;
  std::vector<FoundHead> heads_;
  std::vector<const DataLoc*> data_;
  std::vector<Extent> runs_;
  // Many files share a folder: its path is built once.
  std::unordered_map<uint32_t, std::string> folders_;
  std::string name_;
};

void Reader::read_bitmap(FsReport& report) {
  const uint64_t want = total_blocks_ / 8 + 1;
  const uint64_t size = ctx_.source->size();
  Bytes bitmap;
  for (const ForkExtent& e : allocation_.extents) {
    if (bitmap.size() >= want) break;
    const uint64_t at = sat_add(g_.offset, uint64_t{e.start} * g_.block_size);
    // Nothing past the end of the source is asked for (nor allocated): such
    // a read would end early there anyway.
    const uint64_t n = std::min({want - bitmap.size(), uint64_t{e.count} * g_.block_size, at < size ? size - at : 0});
    const size_t before = bitmap.size();
    bitmap.resize(before + n);
    try {
      bitmap.resize(before + read_full(*ctx_.source, at, std::span(bitmap).subspan(before)));
    } catch (const CoreError&) {
      return;  // no free areas at all
    }
  }
  report.free = free_areas(bitmap, total_blocks_, g_.offset, g_.block_size);
}

// A leaf node's records (live ones in a catalog node, none taken as live in
// a journal copy) and the records left in its free space.
void Reader::leaf(ByteSpan node, bool live_records) {
  for (const hfs::RecordSpan& r : hfs::node_records(node))
    hfs::catalog_record(node.subspan(r.begin, r.end - r.begin), bound_, !live_records, catalog_records_);
  hfs::scan_slack(node, bound_, catalog_records_);
}

bool Reader::live_chain(uint32_t first) {
  // A node seen again ends the chain: a link back would add its records
  // once more on every lap, up to the cap.
  std::unordered_set<uint32_t> seen;
  // Room by what the catalog can really hold: its size as the header says,
  // but never more than its extents cover on the source.
  uint64_t covered = 0;
  for (const ForkExtent& e : catalog_.extents) covered = sat_add(covered, uint64_t{e.count} * g_.block_size);
  const uint64_t bytes = std::min({catalog_.logical_size, covered, ctx_.source->size()});
  catalog_records_.reserve(bytes);
  // A file record takes at least 256 bytes of its node.
  deleted_ids_.reserve(static_cast<size_t>(std::min<uint64_t>(bytes / 256, kMaxReservedIds)));
  uint32_t n = first;
  for (uint64_t steps = 0; n != 0 && steps < limits::kMaxHfsLeafNodes; ++steps) {
    if (ctx_.stop()) return false;
    if (!seen.insert(n).second) break;
    const std::optional<ByteSpan> node = window_->node(n);
    if (!node || (*node)[8] != kLeaf) break;
    const size_t before = deleted_ids_.size();
    leaf(*node, true);
    if (deleted_ids_.size() != before) chain_.push_back(n);
    n = be32(*node, 0);
  }
  return true;
}

void Reader::journal() {
  if (journal_block_ == 0) return;
  const std::optional<Bytes> info =
      read_exact(*ctx_.source, sat_add(g_.offset, uint64_t{journal_block_} * g_.block_size), 52);
  if (!info) return;
  const uint64_t size = be64(*info, 44);
  const uint64_t start = sat_add(g_.offset, be64(*info, 36));
  if (size < 1 || size > limits::kMaxHfsJournalBytes || ctx_.source->size() < start ||
      ctx_.source->size() - start < size)
    return;
  const size_t ns = node_size_;
  for (uint64_t pos = 0; pos < size; pos += kJournalChunk) {
    if (ctx_.stop()) return;
    const uint64_t span = std::min(size - pos, kJournalChunk);
    Bytes chunk;
    try {
      chunk = read_range(*ctx_.source, start + pos, span + ns);
    } catch (const CoreError&) {
      return;
    }
    for (size_t at = 0; at < span && at + ns <= chunk.size(); at += 512) {
      const ByteSpan node = ByteSpan(chunk).subspan(at, ns);
      const size_t count = be16(node, 10);
      if (node[8] != kLeaf || node[9] != 1 || count < 1 || count >= ns / 8 || be16(node, ns - 2) != 14) continue;
      const size_t table = ns - 2 - 2 * count;
      const size_t free_at = be16(node, table);
      if (free_at <= 14 || free_at > table) continue;
      const size_t before = deleted_ids_.size();
      leaf(node, false);
      if (deleted_ids_.size() != before) copies_.push_back(start + pos + at);
    }
  }
}

// The second walk: the nodes of the first that hold deleted records with
// data, in the same order (a live catalog is not read twice).
void Reader::again() {
  for (const uint32_t n : chain_) {
    if (ctx_.stop()) return;
    if (const std::optional<ByteSpan> node = window_->node(n)) leaf(*node, true);
  }
  Bytes node(node_size_);
  for (const uint64_t at : copies_) {
    if (ctx_.stop()) return;
    try {
      if (read_full(*ctx_.source, at, node) == node.size()) leaf(node, false);
    } catch (const CoreError&) {
    }
  }
}

void Reader::repeated_ids(std::vector<uint32_t> ids) {
  // Records come mostly in id order, each id once.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  for (size_t k = 1; k < ids.size(); ++k)
    if (ids[k] == ids[k - 1] && (repeated_.empty() || repeated_.back() != ids[k])) repeated_.push_back(ids[k]);
}

std::string Reader::folder(uint32_t parent) const {
  std::vector<hfs::NameRef> names;
  uint32_t id = parent;
  while (id > kRootFolder && names.size() < limits::kMaxHfsFolderDepth) {
    const hfs::Thread* t = catalog_records_.thread(id);
    if (!t) break;
    names.push_back(t->name);
    id = t->parent;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '/';
    out += catalog_records_.name(*it);
  }
  return out.empty() ? "/" : out;
}

// The file's runs on the source (its record's extents, then those of the
// overflow records that continue it), normalised; false when they do not
// cover its size or leave the volume.
bool Reader::place(const hfs::FileRecord& f, std::vector<Extent>& runs) {
  runs.clear();
  const std::span<const ForkExtent> own = catalog_records_.extents(f);
  uint64_t gathered = 0;
  for (const ForkExtent& e : own) gathered += e.count;
  std::span<const ForkExtent> extents = own;
  if (gathered < f.total_blocks) {
    // The overflow file is read once per volume, whatever the number of
    // fragmented files.
    if (!overflow_) overflow_ = read_overflow(g_, extents_);
    if (const auto it = overflow_->find(f.file_id); it != overflow_->end()) {
      extents_buf_.assign(own.begin(), own.end());
      for (const OverflowRecord& o : it->second) {
        if (o.start != gathered) continue;
        for (const ForkExtent& e : o.extents) {
          extents_buf_.push_back(e);
          gathered += e.count;
        }
      }
      extents = extents_buf_;
    }
  }
  bool in_order = true;  // ascending and apart: already normalised
  for (const ForkExtent& e : extents) {
    const Extent r{sat_add(g_.offset, uint64_t{e.start} * g_.block_size), uint64_t{e.count} * g_.block_size, false};
    if (!runs.empty() && (r.offset <= runs.back().offset || r.offset - runs.back().offset <= runs.back().len))
      in_order = false;
    runs.push_back(r);
  }
  if (!in_order) runs = normalize_extents(std::move(runs));
  const uint64_t vol_end = sat_add(g_.offset, total_blocks_ * g_.block_size);
  uint64_t total = 0;
  for (const Extent& r : runs) {
    total = sat_add(total, r.len);
    if (r.offset > vol_end || r.len > vol_end - r.offset) return false;
  }
  return total >= f.logical_size && !runs.empty();
}

// A deleted record as the second walk meets it: a file when it is not live,
// can be placed and was not emitted already from an earlier copy.
void Reader::offer(const hfs::FileRecord& f, const FsReport& report) {
  const hfs::Catalog& cat = catalog_records_;
  if (f.logical_size == 0 || f.extent_count == 0) return;
  if (std::binary_search(cat.live.begin(), cat.live.end(), f.file_id)) return;
  std::vector<Extent>& runs = runs_;
  if (!place(f, runs)) return;
  if (std::binary_search(repeated_.begin(), repeated_.end(), f.file_id) &&
      !emitted_.emplace(f.file_id, runs.front().offset).second)
    return;
  // Cut to the file's size.
  uint64_t remaining = f.logical_size;
  size_t keep = 0;
  while (keep < runs.size() && remaining > 0) {
    runs[keep].len = std::min(runs[keep].len, remaining);
    remaining -= runs[keep].len;
    ++keep;
  }
  runs.resize(keep);

  bool still_free = report.free.has_value();
  for (const Extent& r : runs)
    if (still_free && !inside_one(*report.free, r)) still_free = false;

  if (batch_.capacity() == 0) batch_.reserve(kHeadBatch);
  FsEntry& entry = batch_.emplace_back();
  entry.modified = mac_time(f.modified);
  entry.created = mac_time(f.created);
  entry.accessed = mac_time(f.accessed);
  entry.data = DataLoc{DataLoc::Extents{runs}};
  hfs::name_of(cat.name_bytes(f.name), name_);
  entry.name = sanitize_name(name_);
  auto dir = folders_.find(f.parent);
  if (dir == folders_.end()) dir = folders_.emplace(f.parent, folder(f.parent)).first;
  entry.dir = dir->second;
  entry.size = f.logical_size;
  entry.note = still_free ? kHfsFreeNote : kHfsReusedNote;
  entry.confidence = still_free ? Confidence::High : Confidence::Low;
  entry.origin = Origin::Hfs;
  if (batch_.size() >= kHeadBatch) flush();
}

void Reader::flush() {
  heads_.assign(batch_.size(), FoundHead{});
  data_.resize(batch_.size());
  for (size_t i = 0; i < batch_.size(); ++i) data_[i] = &batch_[i].data;
  read_found_heads(ctx_, data_, heads_);
  for (size_t i = 0; i < batch_.size(); ++i) ctx_.emit_found(new_found(ctx_, std::move(batch_[i]), heads_[i]));
  batch_.clear();
}

}  // namespace

std::optional<uint64_t> hfs_wrapper_offset(const ByteSource& source, uint64_t start) {
  const std::optional<Bytes> h = read_exact(source, sat_add(start, 1024), 512);
  if (!h) return std::nullopt;
  const auto sig = [&](size_t at, const char* s) { return (*h)[at] == s[0] && (*h)[at + 1] == s[1]; };
  if (sig(0, "BD")) {
    if (!sig(124, "H+")) return std::nullopt;
    const uint64_t block = be32(*h, 20);
    return sat_add(start, block * be16(*h, 126) + uint64_t{be16(*h, 28)} * 512);
  }
  if (sig(0, "H+") || sig(0, "HX")) return start;
  return std::nullopt;
}

FsReport scan_hfsplus(FsCtx& ctx, uint64_t part_start) {
  if (!ctx.source) return {};
  const std::optional<uint64_t> vol = hfs_wrapper_offset(*ctx.source, part_start);
  if (!vol) return {};
  const std::optional<Bytes> header = read_exact(*ctx.source, sat_add(*vol, 1024), 512);
  if (!header) return {};
  const auto& h = *header;
  const bool sig = (h[0] == 'H' && (h[1] == '+' || h[1] == 'X'));
  const uint32_t bs = be32(h, 40);
  if (!sig || bs < 512 || (bs & (bs - 1)) != 0) return {};
  Reader reader(ctx, *vol, h);
  return reader.run();
}

}  // namespace zelto
