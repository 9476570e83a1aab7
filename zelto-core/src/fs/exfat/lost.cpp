#include "fs/exfat/lost.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>

#include "fs/exfat/place.hpp"
#include "limits.hpp"

namespace zelto::exfat {
namespace {

// Entries at the head of a cluster kept for finishing a set: the most a set
// of a file entry, a stream and 17 name entries can still need.
constexpr size_t kHeadEntries = kMaxSecondaries + 1;
// Free clusters of up to kWholeProbeBytes are read whole, kProbeChunk bytes
// at a time (a buffer that stays in the processor's cache: the copy from
// the page cache is most of the search's cost); larger ones by their first
// sector, and whole only when it begins like a directory cluster.
constexpr uint64_t kWholeProbeBytes = 64 << 10;
constexpr uint64_t kProbeChunk = 256 << 10;
constexpr uint64_t kProbeHead = 512;
constexpr uint64_t kLargeProbeRun = 64;

// A secondary entry as writers make it, in use or not: a stream (its
// reserved byte 0, no flags but the two low ones), a name (no flags) or a
// vendor entry (no flags but the two low ones). Text and most data fail it.
bool plausible_secondary(ByteSpan e) {
  switch (e[0] & 0x7F) {
    case kStream:
      return e[2] == 0 && (e[1] & 0xFC) == 0;
    case kName:
      return e[1] == 0;
    case 0x60:
    case 0x61:
      return (e[1] & 0xFC) == 0;
    default:
      return false;
  }
}

// Whether the entries from a file entry to the end of the bytes could be
// the start of a set that goes on past them, as a writer leaves one: its
// secondaries so far plausible, all in its in-use state, and few enough
// still wanted that the first entries of another cluster can finish it.
bool plausible_open(ByteSpan rest) {
  const size_t held = rest.size() / kEntry;
  if (held == 0 || size_t{rest[1]} + 1 <= held || size_t{rest[1]} + 1 - held > kHeadEntries) return false;
  for (size_t j = 1; j < held; ++j) {
    const ByteSpan e = rest.subspan(j * kEntry, kEntry);
    if (!plausible_secondary(e) || (e[0] & kInUse) != (rest[0] & kInUse)) return false;
  }
  return true;
}

// The sets that hold from slot `from` on, each handed to `f`; answers the
// slot of a set that runs past the end of the bytes, if one plausibly does.
// A 0x00 entry ends the directory; a file entry whose set does not hold is
// stepped over alone (a later set may have been written over part of it).
template <class F>
std::optional<size_t> each_set(ByteSpan bytes, size_t from, const Upcase* upcase, F&& f) {
  const size_t slots = bytes.size() / kEntry;
  size_t i = from;
  while (i < slots) {
    const uint8_t t = bytes[i * kEntry];
    if (t == kEndOfDir) return std::nullopt;
    const size_t sc = bytes[i * kEntry + 1];
    if (!file_entry(t) || sc == 0) {
      ++i;
      continue;
    }
    if (i + sc + 1 > slots) {
      if (plausible_open(bytes.subspan(i * kEntry))) return i;
      ++i;
      continue;
    }
    const ByteSpan set = bytes.subspan(i * kEntry, (sc + 1) * kEntry);
    if (set_holds(set, upcase)) {
      f(set);
      i += sc + 1;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// A free cluster that looks like part of a directory.
struct Cand {
  uint32_t cluster = 0;
  uint32_t lead = 0;  // secondaries it begins with (at most kHeadEntries counted)
  bool sets = false;  // holds at least one whole set
  Bytes head;         // those leading entries
  Bytes tail;         // the entries held here of a set that runs past its end
  std::optional<size_t> tail_slot;
};

// A set that runs past where its bytes end: a walk's open set or a
// candidate's tail.
struct Opening {
  ByteSpan entries;
  std::optional<size_t> open;  // index of the walk's open set
  std::optional<size_t> cand;  // index of the candidate whose tail it is
  std::optional<size_t> next;  // the candidate that finishes it
  std::optional<Bytes> rest;   // or the entries that finish it, where several clusters begin with them
};

// A folder set whose own sets lie in lost clusters.
struct LostDir {
  EntrySet set;
  std::string name;
  std::optional<size_t> parent_cand;  // the candidate holding its set, or
  std::string parent_path;            // the walked folder it lies in
};

std::string join_path(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

class Search {
 public:
  Search(FsCtx& ctx, Volume& vol, const Upcase* upcase, const WalkTrace& trace, const LostFileSink& sink,
         std::vector<std::string>& warnings)
      : ctx_(ctx), vol_(vol), upcase_(upcase), trace_(trace), sink_(sink), warnings_(warnings) {}

  void run() {
    if (vol_.has_bitmap()) probe();
    if (stopped_) return;
    openings();
    if (upcase_) join();
    if (stopped_) return;
    claim();
    place();
    list();
  }

 private:
  // What the examination of a run of free clusters found: the candidates
  // in cluster order, and the folder sets among their sets (each naming its
  // candidate by its index here).
  struct Finds {
    std::vector<Cand> cands;
    std::vector<LostDir> dirs;
  };
  void probe();
  void probe_run(uint64_t first, uint64_t count, Finds& out);
  void examine(uint32_t c, ByteSpan bytes, Finds& out) const;
  void openings();
  void join();
  void claim();
  void place();
  void list();
  std::string folder_of(size_t ci, unsigned level);
  // The set a candidate begins with past its file entry (its stream and
  // name entries), when they hold together.
  std::optional<EntrySet> headless(const Cand& k) const;
  std::optional<size_t> cand_at(uint64_t cluster) const;
  Bytes finished(const Opening& o) const;
  void hand_on(const EntrySet& set, const std::string& folder) const;
  void cut_short() {
    if (!cut_) warnings_.emplace_back(kExfatLostSearchCutWarning);
    cut_ = true;
  }

  FsCtx& ctx_;
  Volume& vol_;
  const Upcase* upcase_;
  const WalkTrace& trace_;
  const LostFileSink& sink_;
  std::vector<std::string>& warnings_;

  Bytes buf_;                  // the run of free clusters being examined
  std::vector<uint64_t> read_;  // the clusters the walk read, in order
  std::vector<Cand> cands_;  // in ascending cluster order
  std::vector<LostDir> dirs_;
  std::vector<Opening> openings_;
  std::vector<std::optional<size_t>> prev_;    // per candidate: the opening it finishes
  std::vector<std::optional<size_t>> tail_of_; // per candidate: the opening of its tail
  std::vector<bool> joined_;                   // per candidate: finishes an opening
  std::vector<bool> headless_dir_;             // per candidate: begins with a folder's stream
  std::vector<std::optional<size_t>> claim_;   // per candidate: the lost folder whose cluster it is
  std::vector<bool> disputed_;                 // claimed by two folders
  std::vector<size_t> start_;                  // per candidate: the first cluster of its joined run
  std::vector<std::optional<std::string>> folder_;  // per run start
  std::vector<bool> resolving_;
  uint64_t probed_ = 0;
  bool stopped_ = false;
  bool cut_ = false;
};

void Search::probe() {
  read_.assign(trace_.read.begin(), trace_.read.end());
  std::sort(read_.begin(), read_.end());
  const uint64_t cs = vol_.cluster_size();
  const uint64_t run_max = cs <= kWholeProbeBytes ? std::max<uint64_t>(1, kProbeChunk / cs) : kLargeProbeRun;
  uint64_t c = 2;
  while (!cut_) {
    if (ctx_.stop()) {
      stopped_ = true;
      return;
    }
    // Only clusters whose bit was read: past the bitmap read, a cluster is
    // free by default only.
    const std::optional<uint64_t> next = vol_.next_free(c);
    if (!next || *next >= vol_.mapped_end() || vol_.cluster_offset(*next) >= ctx_.source->size()) return;
    const uint64_t n = vol_.free_run(*next, std::min(run_max, vol_.mapped_end() - *next));
    if (probed_ + n > limits::kMaxExfatLostProbeClusters) {
      cut_short();
      return;
    }
    probed_ += n;
    Finds f;
    probe_run(*next, n, f);
    // Taken in as far as the caps allow.
    const size_t base = cands_.size();
    if (base + f.cands.size() > limits::kMaxExfatLostDirClusters) {
      cut_short();
      return;
    }
    for (LostDir& d : f.dirs) {
      if (dirs_.size() >= limits::kMaxExfatLostDirClusters) break;
      *d.parent_cand += base;
      dirs_.push_back(std::move(d));
    }
    std::move(f.cands.begin(), f.cands.end(), std::back_inserter(cands_));
    c = *next + n;
  }
}

void Search::probe_run(uint64_t first, uint64_t count, Finds& out) {
  const ByteSource& src = *ctx_.source;
  const uint64_t cs = vol_.cluster_size();
  const uint64_t end = src.size();
  // The clusters the walk read, met in order.
  auto read_it = std::lower_bound(read_.begin(), read_.end(), first);
  const auto wanted = [&](uint64_t k) {
    while (read_it != read_.end() && *read_it < k) ++read_it;
    return read_it == read_.end() || *read_it != k;
  };
  if (cs > kWholeProbeBytes) {
    for (uint64_t k = first; k < first + count; ++k) {
      const uint64_t at = vol_.cluster_offset(k);
      if (at >= end || !wanted(k)) continue;
      try {
        uint8_t head[kProbeHead];
        if (read_full(src, at, std::span<uint8_t>(head, std::min(kProbeHead, end - at))) < kEntry) continue;
        if (!file_entry(head[0]) && !plausible_secondary(ByteSpan(head, kEntry))) continue;
        const Bytes whole = read_range(src, at, std::min(cs, end - at));
        examine(static_cast<uint32_t>(k), whole, out);
      } catch (const CoreError&) {
        // An unreadable free cluster holds nothing to list.
      }
    }
    return;
  }
  const uint64_t at = vol_.cluster_offset(first);
  // One buffer for every run, not cleared before it is read into.
  const size_t len = static_cast<size_t>(std::min(count * cs, end - at));
  if (buf_.size() < len) buf_.resize(len);
  size_t got = 0;
  try {
    got = read_full(src, at, std::span<uint8_t>(buf_.data(), len));
  } catch (const CoreError&) {
    // Somewhere in the run a read fails: cluster by cluster, leaving out
    // those that cannot be read.
    for (uint64_t k = first; k < first + count; ++k) {
      const uint64_t off = vol_.cluster_offset(k);
      if (off >= end || !wanted(k)) continue;
      try {
        examine(static_cast<uint32_t>(k), read_range(src, off, std::min(cs, end - off)), out);
      } catch (const CoreError&) {
      }
    }
    return;
  }
  for (uint64_t i = 0; i < count && i * cs < got; ++i) {
    if (!wanted(first + i)) continue;
    examine(static_cast<uint32_t>(first + i), ByteSpan(buf_.data() + i * cs, std::min<uint64_t>(cs, got - i * cs)), out);
  }
}

void Search::examine(uint32_t c, ByteSpan bytes, Finds& out) const {
  if (bytes.size() < kEntry) return;
  if (!file_entry(bytes[0]) && !plausible_secondary(bytes.first(kEntry))) return;
  Cand k;
  k.cluster = c;
  const size_t slots = bytes.size() / kEntry;
  const uint8_t in_use = bytes[0] & kInUse;
  while (k.lead < slots && k.lead < kHeadEntries) {
    const ByteSpan e = bytes.subspan(k.lead * kEntry, kEntry);
    if (!plausible_secondary(e) || (e[0] & kInUse) != in_use) break;
    ++k.lead;
  }
  k.head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(k.lead * kEntry));
  const size_t index = out.cands.size();
  const std::optional<size_t> open = each_set(bytes, k.lead, upcase_, [&](ByteSpan set) {
    k.sets = true;
    EntrySet s = parse_set(set);
    if (!s.dir) return;
    std::string name = set_name(s);
    out.dirs.push_back({std::move(s), std::move(name), index, {}});
  });
  if (!k.sets && k.lead == 0) return;
  if (open) {
    const ByteSpan rest = bytes.subspan(*open * kEntry);
    k.tail_slot = *open;
    k.tail.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(rest.size() / kEntry * kEntry));
  }
  out.cands.push_back(std::move(k));
}

void Search::openings() {
  for (size_t i = 0; i < trace_.open.size(); ++i) {
    if (trace_.open[i].entries.size() >= kEntry) openings_.push_back({trace_.open[i].entries, i, {}, {}, {}});
  }
  tail_of_.assign(cands_.size(), std::nullopt);
  for (size_t ci = 0; ci < cands_.size(); ++ci) {
    if (!cands_[ci].tail_slot) continue;
    tail_of_[ci] = openings_.size();
    openings_.push_back({cands_[ci].tail, {}, ci, {}, {}});
  }
  prev_.assign(cands_.size(), std::nullopt);
  joined_.assign(cands_.size(), false);
}

void Search::join() {
  // The clusters that begin with name entries, by the name text they hold:
  // its units up to the first 0 (no name holds one), and for the lookup of
  // a set whose name lies wholly there, their name hash too.
  std::vector<std::vector<uint16_t>> head_units(cands_.size());
  std::unordered_map<uint32_t, std::vector<size_t>> by_hash;  // units << 16 | hash
  std::unordered_map<size_t, std::vector<size_t>> by_units;
  for (size_t ci = 0; ci < cands_.size(); ++ci) {
    const Bytes& head = cands_[ci].head;
    std::vector<uint16_t> units;
    for (size_t k = 0; k < cands_[ci].lead && (head[k * kEntry] & 0x7F) == kName; ++k)
      for (size_t u = 0; u < kUnitsPerName; ++u) units.push_back(le16(head, k * kEntry + 2 + 2 * u));
    const size_t len = static_cast<size_t>(std::find(units.begin(), units.end(), 0) - units.begin());
    if (len == 0 || len > 255) continue;
    units.resize(len);
    by_hash[static_cast<uint32_t>(len << 16 | name_hash(units, len, *upcase_))].push_back(ci);
    by_units[len].push_back(ci);
    head_units[ci] = std::move(units);
  }
  uint64_t tests = 0;
  Bytes whole;
  std::vector<unsigned> finishing(cands_.size(), 0);  // openings each candidate finishes
  for (Opening& o : openings_) {
    if (tests > limits::kMaxExfatLinkTests) break;  // the rest stay open
    if (ctx_.stop()) {
      stopped_ = true;
      return;
    }
    // A set is joined to a cluster only on the name hash and the set
    // checksum both: its stream must lie before the boundary and some of
    // its name after it. (With the file entry alone before it, the checksum
    // would be all the proof, and one cluster in 65536 would pass.)
    const size_t held = o.entries.size() / kEntry;
    const size_t total = size_t{o.entries[1]} + 1;
    if (held < 2 || total <= held || total - held > kHeadEntries) continue;
    const size_t need = total - held;
    const ByteSpan stream = o.entries.subspan(kEntry, kEntry);
    if ((stream[0] & 0x7F) != kStream) continue;
    const size_t name_length = stream[3];
    const uint16_t hash = le16(stream, 4);
    const size_t tail_names = held - 2;
    if (tail_names * kUnitsPerName >= name_length) continue;
    const size_t rest = name_length - tail_names * kUnitsPerName;
    std::vector<uint16_t> tail_units;
    for (size_t k = 2; k < held; ++k)
      for (size_t u = 0; u < kUnitsPerName; ++u) tail_units.push_back(le16(o.entries, k * kEntry + 2 + 2 * u));
    const uint16_t tail_hash = name_hash(tail_units, tail_units.size(), *upcase_);
    const std::vector<size_t>* heads = nullptr;
    if (tail_names == 0) {
      if (const auto it = by_hash.find(static_cast<uint32_t>(rest << 16 | hash)); it != by_hash.end()) heads = &it->second;
    } else if (const auto it = by_units.find(rest); it != by_units.end()) {
      heads = &it->second;
    }
    if (!heads) continue;
    const uint8_t in_use = o.entries[0] & kInUse;
    std::optional<size_t> found;
    unsigned matches = 0;
    bool same = true;  // every cluster that finishes it begins with the same entries
    for (const size_t ci : *heads) {
      if (++tests > limits::kMaxExfatLinkTests) break;
      const Cand& k = cands_[ci];
      if (o.cand == ci || k.lead < need || (k.head[0] & kInUse) != in_use) continue;
      if (tail_names != 0 && name_hash(head_units[ci], rest, *upcase_, tail_hash) != hash) continue;
      whole.assign(o.entries.begin(), o.entries.end());
      whole.insert(whole.end(), k.head.begin(), k.head.begin() + static_cast<std::ptrdiff_t>(need * kEntry));
      if (!set_holds(whole, upcase_)) continue;
      if (found)
        same = same && std::equal(k.head.begin(), k.head.begin() + static_cast<std::ptrdiff_t>(need * kEntry),
                                  cands_[*found].head.begin());
      if (!found) found = ci;
      ++matches;
      if (!same) break;
    }
    if (tests > limits::kMaxExfatLinkTests || matches == 0 || !same) continue;
    if (matches == 1) {
      o.next = found;
      ++finishing[*found];
    } else {
      // Folders of files with the same names: the set is whole whichever
      // cluster finishes it, but which one does is not known, so none is
      // joined.
      const Bytes& head = cands_[*found].head;
      o.rest.emplace(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(need * kEntry));
    }
  }
  // A cluster two sets claim to finish proves neither.
  for (size_t oi = 0; oi < openings_.size(); ++oi) {
    Opening& o = openings_[oi];
    if (!o.next) continue;
    if (finishing[*o.next] != 1) {
      o.next.reset();
      continue;
    }
    prev_[*o.next] = oi;
    joined_[*o.next] = true;
  }
}

std::optional<EntrySet> Search::headless(const Cand& k) const {
  // Only with the name hash to check: nothing else ties the entries
  // together.
  if (!upcase_ || k.lead < 2 || (k.head[0] & 0x7F) != kStream) return std::nullopt;
  const ByteSpan head(k.head);
  const size_t name_length = head[3];
  const size_t names = (name_length + kUnitsPerName - 1) / kUnitsPerName;
  if (name_length == 0 || 1 + names > k.lead) return std::nullopt;
  EntrySet s;
  s.live = (head[0] & kInUse) != 0;
  s.secondaries = static_cast<uint8_t>(1 + names);
  s.has_stream = true;
  s.no_chain = (head[1] & kNoFatChain) != 0;
  s.name_length = static_cast<uint8_t>(name_length);
  s.first = le32(head, 20);
  s.length = le64(head, 24);
  for (size_t n = 1; n <= names; ++n) {
    if ((head[n * kEntry] & 0x7F) != kName) return std::nullopt;
    for (size_t u = 0; u < kUnitsPerName; ++u) s.units.push_back(le16(head, n * kEntry + 2 + 2 * u));
  }
  for (size_t i = 0; i < s.units.size(); ++i)
    if ((s.units[i] == 0) != (i >= name_length)) return std::nullopt;  // as writers pad a name: with zeros
  if (name_hash(s.units, name_length, *upcase_) != le16(head, 4)) return std::nullopt;
  return s;
}

Bytes Search::finished(const Opening& o) const {
  Bytes whole(o.entries.begin(), o.entries.end());
  if (o.next) {
    const size_t need = size_t{o.entries[1]} + 1 - o.entries.size() / kEntry;
    const Bytes& head = cands_[*o.next].head;
    whole.insert(whole.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(need * kEntry));
  } else if (o.rest) {
    whole.insert(whole.end(), o.rest->begin(), o.rest->end());
  }
  return whole;
}

std::optional<size_t> Search::cand_at(uint64_t cluster) const {
  const auto it = std::lower_bound(cands_.begin(), cands_.end(), cluster,
                                   [](const Cand& k, uint64_t c) { return k.cluster < c; });
  if (it == cands_.end() || it->cluster != cluster) return std::nullopt;
  return static_cast<size_t>(it - cands_.begin());
}

void Search::claim() {
  // Folder sets the openings hold, once finished (or whole already).
  for (const Opening& o : openings_) {
    if (dirs_.size() >= limits::kMaxExfatLostDirClusters) break;
    const Bytes whole = finished(o);
    EntrySet s = parse_set(whole);
    if (!s.dir || !s.has_stream || !name_whole(s)) continue;
    if (o.cand && !o.next && !o.rest) continue;  // a candidate's tail proves nothing unfinished
    std::string name = set_name(s);
    if (o.open) dirs_.push_back({std::move(s), std::move(name), std::nullopt, trace_.open[*o.open].folder});
    else dirs_.push_back({std::move(s), std::move(name), o.cand, {}});
  }
  // Sets whose file entry lay before a boundary nothing joins: what the
  // next cluster begins with still gives the name and the data (not the
  // times). A folder among them is known by its first cluster, which holds
  // sets of its own.
  headless_dir_.assign(cands_.size(), false);
  for (size_t ci = 0; ci < cands_.size() && dirs_.size() < limits::kMaxExfatLostDirClusters; ++ci) {
    if (joined_[ci]) continue;
    std::optional<EntrySet> h = headless(cands_[ci]);
    if (!h) continue;
    const std::optional<size_t> first = cand_at(h->first);
    if (!first || cands_[*first].lead != 0 || !cands_[*first].sets) continue;
    h->dir = true;
    headless_dir_[ci] = true;
    std::string name = set_name(*h);
    dirs_.push_back({std::move(*h), std::move(name), ci, {}});
  }
  claim_.assign(cands_.size(), std::nullopt);
  disputed_.assign(cands_.size(), false);
  for (size_t di = 0; di < dirs_.size(); ++di) {
    const EntrySet& s = dirs_[di].set;
    if (trace_.entered.contains(s.first)) continue;  // the walk read it
    bool first = true;
    for (const ClusterRun& r : gone_dir_clusters(vol_, s)) {
      bool go_on = true;
      for (uint64_t k = r.first; k < uint64_t{r.first} + r.count && go_on; ++k) {
        const std::optional<size_t> ci = cand_at(k);
        // A folder's first cluster begins with a set of its own.
        if (!ci || (first && cands_[*ci].lead != 0)) {
          go_on = false;
          break;
        }
        first = false;
        if (!claim_[*ci]) claim_[*ci] = di;
        else if (*claim_[*ci] != di) disputed_[*ci] = true;
      }
      if (!go_on) break;
    }
  }
}

void Search::place() {
  // Each joined run from its first cluster on; candidates in a loop of
  // joins (only damage makes one) each start their own.
  start_.assign(cands_.size(), SIZE_MAX);
  for (size_t ci = 0; ci < cands_.size(); ++ci) {
    if (prev_[ci] && openings_[*prev_[ci]].cand) continue;  // follows another candidate
    size_t k = ci;
    for (size_t steps = 0; steps <= cands_.size(); ++steps) {
      start_[k] = ci;
      const std::optional<size_t> next = tail_of_[k] ? openings_[*tail_of_[k]].next : std::nullopt;
      if (!next || start_[*next] != SIZE_MAX) break;
      k = *next;
    }
  }
  for (size_t ci = 0; ci < cands_.size(); ++ci) {
    if (start_[ci] == SIZE_MAX) {
      start_[ci] = ci;
      prev_[ci].reset();
    }
  }
  folder_.assign(cands_.size(), std::nullopt);
  resolving_.assign(cands_.size(), false);
}

std::string Search::folder_of(size_t ci, unsigned level) {
  const size_t s = start_[ci];
  if (folder_[s]) return *folder_[s];
  std::string path;
  if (resolving_[s] || level > limits::kMaxExfatDepth) {
    path = lost_folder(cands_[s].cluster);  // a loop of folders, or too deep
  } else {
    resolving_[s] = true;
    if (prev_[s] && openings_[*prev_[s]].open) {
      path = trace_.open[*openings_[*prev_[s]].open].folder;
    } else if (claim_[s] && !disputed_[s]) {
      const LostDir& d = dirs_[*claim_[s]];
      const std::string parent = d.parent_cand ? folder_of(*d.parent_cand, level + 1) : d.parent_path;
      path = join_path(parent, d.name);
    } else {
      path = lost_folder(cands_[s].cluster);
    }
    resolving_[s] = false;
  }
  folder_[s] = path;
  return path;
}

void Search::hand_on(const EntrySet& set, const std::string& folder) const {
  if (set.dir) return;
  sink_(set, folder.empty() ? std::nullopt : std::optional<std::string>(folder));
}

void Search::list() {
  const uint64_t cs = vol_.cluster_size();
  const uint64_t end = ctx_.source->size();
  for (size_t ci = 0; ci < cands_.size(); ++ci) {
    if (ci % 256 == 0 && ctx_.stop()) return;
    const Cand& k = cands_[ci];
    const std::string folder = folder_of(ci, 0);
    if (k.sets) {
      const uint64_t at = vol_.cluster_offset(k.cluster);
      Bytes bytes;
      try {
        bytes = read_range(*ctx_.source, at, at < end ? std::min(cs, end - at) : 0);
      } catch (const CoreError&) {
        bytes.clear();
      }
      each_set(bytes, k.lead, upcase_, [&](ByteSpan set) { hand_on(parse_set(set), folder); });
    }
    if (!joined_[ci] && !headless_dir_[ci]) {
      if (const std::optional<EntrySet> h = headless(k)) hand_on(*h, folder);
    }
  }
  for (const Opening& o : openings_) {
    if (o.cand) {
      // A candidate's tail is listed only when a cluster finishes it.
      if (!o.next && !o.rest) continue;
      hand_on(parse_set(finished(o)), folder_of(*o.cand, 0));
    } else {
      // The walk's own: its folder is known, and what it holds of its set
      // is listed even when nothing finishes it.
      hand_on(parse_set(finished(o)), trace_.open[*o.open].folder);
    }
  }
}

}  // namespace

std::string lost_folder(uint32_t cluster) { return "[pasta perdida " + std::to_string(cluster) + "]"; }

void find_lost(FsCtx& ctx, Volume& vol, const Upcase* upcase, const WalkTrace& trace, const LostFileSink& sink,
               std::vector<std::string>& warnings) {
  Search(ctx, vol, upcase, trace, sink, warnings).run();
}

}  // namespace zelto::exfat
