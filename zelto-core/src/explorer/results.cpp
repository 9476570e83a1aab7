#include "explorer/results.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "explorer/dates.hpp"
#include "explorer/folders.hpp"
#include "text/lower.hpp"

namespace zelto {

using Json = nlohmann::json;

// ---- the test of one file ----

QueryTest::QueryTest(const Query& query, const FoundIndex& index) : q_(query), index_(index) {
  if (q_.query) text_ = unicode_lower(*q_.query);
  text_in_parts_ = text_.find_first_of("/ ") == std::string::npos;
  if (q_.folder) {
    if (*q_.folder == kRootFilter) folder_ = FolderTest::Root;
    else if (*q_.folder == kCarvedFolder) folder_ = FolderTest::Carved;
    else folder_ = FolderTest::Path;
  }
  dates_ = q_.year || q_.month;
  if (q_.camera) {
    camera_ = true;
    camera_id_ = index_.find_camera(*q_.camera).value_or(kNoEntry);
  }
  if (q_.min_mp) min_mp_ = *q_.min_mp;
  if (folder_ == FolderTest::Path) folder_memo_.assign(index_.folder_count(), -1);
  passes_all_ = !q_.category && !q_.min_confidence && !q_.origin && !q_.min_size && !q_.max_size &&
                text_.empty() && folder_ == FolderTest::None && !dates_ && !(q_.undated && *q_.undated) &&
                !camera_ && !q_.min_mp && !(q_.has_gps && *q_.has_gps);
  if (!text_.empty()) {
    dir_text_memo_.assign(index_.folder_count(), -1);
    camera_text_memo_.assign(index_.camera_count(), -1);
  }
}

bool QueryTest::folder_matches(const Found& f, const FileKeys& k) const {
  switch (folder_) {
    case FolderTest::None: return true;
    case FolderTest::Root: return f.origin != Origin::Carved && (k.folder == kNoEntry || index_.folder(k.folder).text.empty());
    case FolderTest::Carved: return f.origin == Origin::Carved;
    case FolderTest::Path:
      if (k.folder == kNoEntry) return false;
      int8_t& m = folder_memo_[k.folder];
      if (m < 0) m = in_folder(*q_.folder, index_.folder(k.folder).text) ? 1 : 0;
      return m == 1;
  }
  return false;
}

// The search text is the lowered dir without its trailing "/" and a "/"
// (when the dir is not empty), the lowered name, a blank and the lowered
// camera. Lowering the parts one by one gives the lowering of the whole: "/"
// and the blank neither change case nor let a case rule see across them.
bool QueryTest::text_matches(const FileKeys& k) const {
  const std::string_view name = index_.lowered_name(k);
  const bool has_dir = k.folder != kNoEntry && !index_.folder(k.folder).text.empty();
  if (text_in_parts_) {
    if (name.find(text_) != std::string_view::npos) return true;
    if (has_dir) {
      int8_t& m = dir_text_memo_[k.folder];
      if (m < 0) m = index_.folder(k.folder).lowered.find(text_) != std::string::npos ? 1 : 0;
      if (m == 1) return true;
    }
    if (k.camera != kNoEntry) {
      int8_t& m = camera_text_memo_[k.camera];
      if (m < 0) m = index_.camera(k.camera).lowered.find(text_) != std::string::npos ? 1 : 0;
      if (m == 1) return true;
    }
    return false;
  }
  scratch_.clear();
  if (has_dir) scratch_.append(index_.folder(k.folder).lowered).push_back('/');
  scratch_.append(name).push_back(' ');
  if (k.camera != kNoEntry) scratch_.append(index_.camera(k.camera).lowered);
  return scratch_.find(text_) != std::string::npos;
}

bool QueryTest::matches(const Found& f, const FileKeys& k) const {
  const Query& q = q_;
  if (q.category && f.category != *q.category) return false;
  if (q.min_confidence && f.confidence < *q.min_confidence) return false;
  if (q.origin && f.origin != *q.origin) return false;
  if (q.min_size && f.size < *q.min_size) return false;
  if (q.max_size && f.size > *q.max_size) return false;
  if (!folder_matches(f, k)) return false;
  if (dates_) {
    if (!k.dated) return false;
    const CivilDate day = civil_from_unix(k.date);
    if (q.year && day.year != *q.year) return false;
    if (q.month && day.month != *q.month) return false;
  }
  if (q.undated && *q.undated && k.dated) return false;
  if (camera_ && (camera_id_ == kNoEntry || k.camera != camera_id_)) return false;
  if (q.min_mp) {
    if (!f.px) return false;
    if (static_cast<double>(f.px->first) * static_cast<double>(f.px->second) / 1000000.0 < min_mp_) return false;
  }
  if (q.has_gps && *q.has_gps && !f.gps) return false;
  // The costliest test last.
  return text_.empty() || text_matches(k);
}

bool matches_query(const Query& query, const Found& f, const std::optional<std::string>& lowered) {
  Query q = query;
  q.query.reset();
  const FoundIndex index(std::span<const Found>(&f, 1));
  if (!QueryTest(q, index).matches(f, index.keys(0))) return false;
  if (!lowered || lowered->empty()) return true;
  std::string search = unicode_lower(found_path(f));
  search += ' ';
  if (f.camera) unicode_lower_append(*f.camera, search);
  return search.find(*lowered) != std::string::npos;
}

// ---- filtering ----

namespace {

void set_bit(std::vector<uint64_t>& bits, uint32_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); }
bool get_bit(const std::vector<uint64_t>& bits, uint32_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }

}  // namespace

Positions pass_range(FoundView view, const QueryTest& test, bool dedupe, CachedAnswer& entry, size_t from,
                     size_t to) {
  Positions out;
  const bool all = test.passes_all();
  if (dedupe) entry.seen_groups.resize((view.index.group_count() + 63) / 64, 0);
  for (size_t pos = from; pos < to; ++pos) {
    const FileKeys& k = view.index.keys(pos);
    if (!all && !test.matches(view.files[pos], k)) continue;
    if (dedupe && k.group != kNoEntry) {
      if (get_bit(entry.seen_groups, k.group)) continue;
      set_bit(entry.seen_groups, k.group);
    }
    out.push_back(static_cast<uint32_t>(pos));
  }
  return out;
}

Positions filter_positions(const Query& query, FoundView view) {
  CachedAnswer scratch;
  scratch.query = query;
  const QueryTest test(query, view.index);
  return pass_range(view, test, query.dedupe.value_or(false), scratch, 0, view.files.size());
}

std::vector<const Found*> filter_found(const Query& query, FoundView view) {
  std::vector<const Found*> out;
  for (uint32_t pos : filter_positions(query, view)) out.push_back(&view.files[pos]);
  return out;
}

std::vector<const Found*> filter_found(const Query& query, std::span<const Found> files) {
  const FoundIndex index(files);
  return filter_found(query, FoundView{files, index});
}

// ---- orders ----

ResultOrder result_order(const std::optional<std::string>& sort) {
  if (!sort) return ResultOrder::Found;
  if (*sort == "name") return ResultOrder::Name;
  if (*sort == "size") return ResultOrder::Size;
  if (*sort == "date") return ResultOrder::Date;
  if (*sort == "date_asc") return ResultOrder::DateAsc;
  if (*sort == "confidence") return ResultOrder::Confidence;
  return ResultOrder::Found;
}

bool cmp_name_folded(const Found& a, const Found& b) { return unicode_lower(a.name) < unicode_lower(b.name); }

namespace {

struct KeyPos {
  uint64_t key;
  uint32_t pos;
};

// Stable ascending sort by key, one byte per pass, skipping bytes that all
// keys share; keys already in order are left as they are (found files often
// come in the order of a key, their id above all).
void radix_sort(std::vector<KeyPos>& a) {
  const size_t n = a.size();
  if (n < 2) return;
  bool in_order = true;
  for (size_t i = 1; i < n && in_order; ++i) in_order = a[i - 1].key <= a[i].key;
  if (in_order) return;
  std::vector<std::array<size_t, 256>> counts(8);
  for (const KeyPos& e : a)
    for (unsigned b = 0; b < 8; ++b) ++counts[b][(e.key >> (8 * b)) & 0xff];
  std::vector<KeyPos> tmp(n);
  for (unsigned b = 0; b < 8; ++b) {
    auto& c = counts[b];
    if (c[(a[0].key >> (8 * b)) & 0xff] == n) continue;
    size_t sum = 0;
    for (size_t& x : c) {
      const size_t here = x;
      x = sum;
      sum += here;
    }
    for (const KeyPos& e : a) tmp[c[(e.key >> (8 * b)) & 0xff]++] = e;
    a.swap(tmp);
  }
}

uint64_t ordered(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

// The order as a comparison of two positions; equal files compare equal (the
// callers keep the list's order for them).
struct Less {
  FoundView view;
  ResultOrder order;
  bool operator()(uint32_t a, uint32_t b) const {
    const Found& fa = view.files[a];
    const Found& fb = view.files[b];
    switch (order) {
      case ResultOrder::Found: return false;
      case ResultOrder::Name: {
        const FileKeys& ka = view.index.keys(a);
        const FileKeys& kb = view.index.keys(b);
        if (ka.name_prefix != kb.name_prefix) return ka.name_prefix < kb.name_prefix;
        return view.index.lowered_name(ka) < view.index.lowered_name(kb);
      }
      case ResultOrder::Size: return fa.size > fb.size;
      case ResultOrder::Date:
      case ResultOrder::DateAsc: {
        const FileKeys& ka = view.index.keys(a);
        const FileKeys& kb = view.index.keys(b);
        if (ka.dated != kb.dated) return ka.dated;
        if (ka.dated && ka.date != kb.date) return order == ResultOrder::Date ? ka.date > kb.date : ka.date < kb.date;
        return fa.id < fb.id;
      }
      case ResultOrder::Confidence:
        if (fa.confidence != fb.confidence) return fa.confidence > fb.confidence;
        return fa.size > fb.size;
    }
    return false;
  }
};

// Sorts by one key after another, the last key first: each pass is stable, so
// the earlier keys decide ties of the later ones.
template <class... KeyOf>
void sort_by_keys(Positions& list, KeyOf... key_of) {
  std::vector<KeyPos> keyed(list.size());
  for (size_t i = 0; i < list.size(); ++i) keyed[i].pos = list[i];
  const auto pass = [&](auto key) {
    for (KeyPos& e : keyed) e.key = key(e.pos);
    radix_sort(keyed);
  };
  (pass(key_of), ...);
  for (size_t i = 0; i < list.size(); ++i) list[i] = keyed[i].pos;
}

// Below this many files a comparison sort is quicker than the radix passes.
constexpr size_t kSmallSort = 64;

// Eight bytes of a lowered name from `at` on, big-endian, zero-padded.
uint64_t name_slice(std::string_view name, size_t at) {
  uint64_t v = 0;
  for (size_t i = at; i < at + 8; ++i) v = (v << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return v;
}

// Deeper than this (names sharing 256 bytes) a comparison sort finishes.
constexpr unsigned kMaxNameLevel = 32;

// Sorts files whose lowered names agree on their first 8 × `level` bytes:
// by the next 8 bytes (radix, stable), then each run that still agrees one
// level deeper. Zero padding makes a name sort before the same name with
// more bytes, and where padded slices tie the shorter name comes first.
void sort_names(const FoundIndex& ix, std::span<uint32_t> list, unsigned level) {
  const size_t at = size_t{8} * level;
  const auto rest_less = [&](uint32_t a, uint32_t b) {
    return ix.lowered_name(a).substr(std::min(at, ix.lowered_name(a).size())) <
           ix.lowered_name(b).substr(std::min(at, ix.lowered_name(b).size()));
  };
  if (list.size() < kSmallSort || level >= kMaxNameLevel) {
    std::stable_sort(list.begin(), list.end(), rest_less);
    return;
  }
  std::vector<KeyPos> keyed(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    keyed[i] = KeyPos{level == 0 ? ix.keys(list[i]).name_prefix : name_slice(ix.lowered_name(list[i]), at), list[i]};
  radix_sort(keyed);
  for (size_t i = 0; i < list.size(); ++i) list[i] = keyed[i].pos;
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i + 1;
    bool longer = ix.lowered_name(keyed[i].pos).size() > at + 8;
    for (; j < keyed.size() && keyed[j].key == keyed[i].key; ++j)
      longer = longer || ix.lowered_name(keyed[j].pos).size() > at + 8;
    if (j - i > 1) {
      std::span<uint32_t> run = list.subspan(i, j - i);
      if (longer) sort_names(ix, run, level + 1);
      else std::stable_sort(run.begin(), run.end(), rest_less);
    }
    i = j;
  }
}

}  // namespace

void sort_positions(FoundView view, Positions& list, ResultOrder order) {
  if (order == ResultOrder::Found || list.size() < 2) return;
  if (list.size() < kSmallSort) {
    std::stable_sort(list.begin(), list.end(), Less{view, order});
    return;
  }
  const FoundIndex& ix = view.index;
  const auto& files = view.files;
  switch (order) {
    case ResultOrder::Found: return;
    case ResultOrder::Name:
      sort_names(ix, std::span<uint32_t>(list), 0);
      return;
    case ResultOrder::Size:
      sort_by_keys(list, [&](uint32_t p) { return ~files[p].size; });
      return;
    case ResultOrder::Confidence:
      sort_by_keys(list, [&](uint32_t p) { return ~files[p].size; },
                   [&](uint32_t p) { return uint64_t{2} - static_cast<uint64_t>(files[p].confidence); });
      return;
    case ResultOrder::Date:
    case ResultOrder::DateAsc: {
      const bool newest_first = order == ResultOrder::Date;
      auto undated = std::stable_partition(list.begin(), list.end(), [&](uint32_t p) { return ix.keys(p).dated; });
      Positions dated(list.begin(), undated);
      Positions rest(undated, list.end());
      sort_by_keys(dated, [&](uint32_t p) { return files[p].id; },
                   [&](uint32_t p) {
                     const uint64_t d = ordered(ix.keys(p).date);
                     return newest_first ? ~d : d;
                   });
      sort_by_keys(rest, [&](uint32_t p) { return files[p].id; });
      std::copy(dated.begin(), dated.end(), list.begin());
      std::copy(rest.begin(), rest.end(), list.begin() + static_cast<ptrdiff_t>(dated.size()));
      return;
    }
  }
}

void sort_results(FoundView view, Positions& list, const std::optional<std::string>& sort) {
  sort_positions(view, list, result_order(sort));
}

namespace {

// Merges `fresh` (sorted, every position after those of `sorted`) into
// `sorted`. Ties take the earlier list first: its files come first in found
// order.
void merge_into(FoundView view, Positions& sorted, const Positions& fresh, ResultOrder order) {
  if (fresh.empty()) return;
  if (sorted.empty()) {
    sorted = fresh;
    return;
  }
  if (order == ResultOrder::Found) {
    sorted.insert(sorted.end(), fresh.begin(), fresh.end());
    return;
  }
  Positions merged;
  merged.reserve(sorted.size() + fresh.size());
  const Less less{view, order};
  if (fresh.size() * 32 < sorted.size()) {
    // A few new files into a long list (pages during a scan): find each
    // one's place by binary search and copy the runs between.
    auto from = sorted.begin();
    for (uint32_t pos : fresh) {
      const auto to = std::upper_bound(from, sorted.end(), pos, less);
      merged.insert(merged.end(), from, to);
      merged.push_back(pos);
      from = to;
    }
    merged.insert(merged.end(), from, sorted.end());
  } else {
    std::merge(sorted.begin(), sorted.end(), fresh.begin(), fresh.end(), std::back_inserter(merged), less);
  }
  sorted.swap(merged);
}

// Below this many files a list is sorted by name directly.
constexpr size_t kNameOrderFrom = 4096;

// Brings the cache's list-wide name order up to the list: extended with the
// files added since when no name changed, else made again.
const Positions& current_name_order(FoundView view, QueryCache& cache) {
  const ListStamp now = view.index.stamp();
  const size_t n = view.files.size();
  if (cache.name_stamp.renames != now.renames || cache.name_stamp.size > now.size) {
    cache.name_order.clear();
    cache.name_stamp = ListStamp{};
  }
  if (cache.name_stamp.size < n) {
    Positions fresh(n - cache.name_stamp.size);
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<uint32_t>(cache.name_stamp.size + i);
    sort_positions(view, fresh, ResultOrder::Name);
    merge_into(view, cache.name_order, fresh, ResultOrder::Name);
  }
  cache.name_stamp = now;
  return cache.name_order;
}

// Puts `list` in `order`. A long list by name is picked out of the cache's
// list-wide name order: when that order is at hand (for a list of at least
// 1/16 of the files), or when the list holds half the files or more (sorting
// it costs about what making the order costs).
void sort_fresh(FoundView view, Positions& list, ResultOrder order, QueryCache* cache) {
  const size_t n = view.files.size();
  if (order != ResultOrder::Name || !cache || list.size() < kNameOrderFrom) {
    sort_positions(view, list, order);
    return;
  }
  const bool at_hand = cache->name_stamp.size > 0 && cache->name_stamp.renames == view.index.stamp().renames &&
                       cache->name_stamp.size <= n;
  if (!(at_hand && list.size() * 16 >= n) && list.size() * 2 < n) {
    sort_positions(view, list, order);
    return;
  }
  const Positions& all = current_name_order(view, *cache);
  std::vector<uint64_t> wanted((n + 63) / 64, 0);
  for (uint32_t pos : list) set_bit(wanted, pos);
  size_t out = 0;
  for (uint32_t pos : all)
    if (get_bit(wanted, pos)) list[out++] = pos;
}

}  // namespace

void merge_sorted(FoundView view, Positions& sorted, Positions fresh, ResultOrder order, QueryCache* cache) {
  if (fresh.empty()) return;
  sort_fresh(view, fresh, order, cache);
  merge_into(view, sorted, fresh, order);
}

// ---- rows ----

namespace {

Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json found_to_row(const Found& f) {
  Json row = Json::object();
  row["id"] = f.id;
  row["name"] = f.name;
  row["dir"] = opt(f.dir);
  row["ext"] = f.ext;
  row["category"] = enum_name(f.category);
  row["size"] = f.size;
  row["origin"] = enum_name(f.origin);
  row["confidence"] = enum_name(f.confidence);
  row["modified"] = opt(f.modified);
  row["created"] = opt(f.created);
  row["accessed"] = opt(f.accessed);
  row["taken"] = opt(f.taken);
  row["when"] = opt(found_date(f));
  row["camera"] = opt(f.camera);
  row["px"] = f.px ? Json::array({f.px->first, f.px->second}) : Json(nullptr);
  row["gps"] = f.gps;
  row["note"] = opt(f.note);
  return row;
}

Json collect_row_values(FoundView view, const Positions& list, uint64_t offset, uint64_t limit) {
  Json rows = Json::array();
  if (offset >= list.size()) return rows;
  const uint64_t end = list.size() - offset < limit ? list.size() : offset + limit;
  for (uint64_t i = offset; i < end; ++i) rows.push_back(found_to_row(view.files[list[i]]));
  return rows;
}

// ---- the results answer ----

bool depends_on_confidence(const Query& query, ResultOrder order) {
  return query.min_confidence.has_value() || order == ResultOrder::Confidence;
}

Catchup catch_up(CachedAnswer& entry, const FoundIndex& index, bool confidence_matters) {
  const ListStamp now = index.stamp();
  const ListStamp was = entry.stamp;
  const bool grown_only = was.rewrites == now.rewrites && (was.raises == now.raises || !confidence_matters) &&
                          was.size <= now.size;
  size_t from = was.size;
  if (!grown_only) {
    Query query = std::move(entry.query);
    std::optional<std::string> folder = std::move(entry.folder);
    const uint64_t last_use = entry.last_use;
    entry = CachedAnswer{};
    entry.query = std::move(query);
    entry.folder = std::move(folder);
    entry.last_use = last_use;
    from = 0;
  }
  entry.stamp = now;
  return Catchup{from, now.size};
}

Json results_page(FoundView view, const Query& query, QueryCache* cache) {
  Query key = query;
  key.offset = 0;
  key.limit = 0;
  CachedAnswer local;
  CachedAnswer& entry = cache ? cache->entry(key, std::nullopt) : local;
  if (!cache) entry.query = key;
  const ResultOrder order = result_order(query.sort);
  const Catchup range = catch_up(entry, view.index, depends_on_confidence(query, order));
  if (range.from < range.to) {
    const QueryTest test(query, view.index);
    merge_sorted(view, entry.order, pass_range(view, test, query.dedupe.value_or(false), entry, range.from, range.to),
                 order, cache);
  }
  return Json{{"items", collect_row_values(view, entry.order, query.offset, clamp_limit(query.limit))},
              {"total", entry.order.size()}};
}

}  // namespace zelto
