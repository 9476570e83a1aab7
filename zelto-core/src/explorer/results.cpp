#include "explorer/results.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <span>

#include "explorer/dates.hpp"
#include "explorer/folders.hpp"
#include "explorer/big_buffer.hpp"
#include "text/lower.hpp"

namespace zelto {

using Json = nlohmann::json;

// ---- the test of one file ----

QueryTest::QueryTest(const Query& query, const IndexView& view) : q_(&query), view_(&view) {
  if (query.query) text_ = unicode_lower(*query.query);
  text_in_parts_ = text_.find_first_of("/ ") == std::string::npos;
  if (query.folder) {
    if (*query.folder == kRootFilter) folder_ = FolderTest::Root;
    else if (*query.folder == kCarvedFolder) folder_ = FolderTest::Carved;
    else folder_ = FolderTest::Path;
  }
  dates_ = query.year || query.month;
  if (query.camera) camera_memo_.assign(view.camera_count(), -1);
  if (query.min_mp) min_mp_ = *query.min_mp;
  if (folder_ == FolderTest::Path) folder_memo_.assign(view.folder_count(), -1);
  passes_all_ = !query.category && !query.min_confidence && !query.origin && !query.min_size && !query.max_size &&
                text_.empty() && folder_ == FolderTest::None && !dates_ && !(query.undated && *query.undated) &&
                !query.camera && !query.min_mp && !(query.has_gps && *query.has_gps);
  if (!text_.empty()) {
    dir_text_memo_.assign(view.folder_count(), -1);
    camera_text_memo_.assign(view.camera_count(), -1);
  }
}

bool QueryTest::folder_matches(const FileKeys& k) const {
  switch (folder_) {
    case FolderTest::None: return true;
    case FolderTest::Root:
      return k.origin != Origin::Carved && (k.folder == kNoEntry || view_->folder(k.folder).trimmed.empty());
    case FolderTest::Carved: return k.origin == Origin::Carved;
    case FolderTest::Path:
      if (k.folder == kNoEntry) return false;
      int8_t& m = folder_memo_[k.folder];
      if (m < 0) m = in_folder(trim_slashes(*q_->folder), view_->folder(k.folder).trimmed) ? 1 : 0;
      return m == 1;
  }
  return false;
}

bool QueryTest::camera_matches(const FileKeys& k) const {
  if (k.camera == kNoEntry) return false;
  int8_t& m = camera_memo_[k.camera];
  if (m < 0) m = view_->camera(k.camera).text == *q_->camera ? 1 : 0;
  return m == 1;
}

// The search text is the lowered dir without its trailing "/" and a "/"
// (when the dir is not empty), the lowered name, a blank and the lowered
// camera. Lowering the parts one by one gives the lowering of the whole: "/"
// and the blank neither change case nor let a case rule see across them.
bool QueryTest::text_matches(const FileKeys& k) const {
  const std::string_view name = view_->lowered_name(k);
  const bool has_dir = k.folder != kNoEntry && !view_->folder(k.folder).text.empty();
  if (text_in_parts_) {
    if (name.find(text_) != std::string_view::npos) return true;
    if (has_dir) {
      int8_t& m = dir_text_memo_[k.folder];
      if (m < 0) m = view_->folder(k.folder).lowered.find(text_) != std::string::npos ? 1 : 0;
      if (m == 1) return true;
    }
    if (k.camera != kNoEntry) {
      int8_t& m = camera_text_memo_[k.camera];
      if (m < 0) m = view_->camera(k.camera).lowered.find(text_) != std::string::npos ? 1 : 0;
      if (m == 1) return true;
    }
    return false;
  }
  scratch_.clear();
  if (has_dir) scratch_.append(view_->folder(k.folder).lowered).push_back('/');
  scratch_.append(name).push_back(' ');
  if (k.camera != kNoEntry) scratch_.append(view_->camera(k.camera).lowered);
  return scratch_.find(text_) != std::string::npos;
}

bool QueryTest::matches(const FileKeys& k) const {
  const Query& q = *q_;
  if (q.category && k.category != *q.category) return false;
  if (q.min_confidence && k.confidence < *q.min_confidence) return false;
  if (q.origin && k.origin != *q.origin) return false;
  if (q.min_size && k.size < *q.min_size) return false;
  if (q.max_size && k.size > *q.max_size) return false;
  if (!folder_matches(k)) return false;
  if (dates_) {
    if (!k.dated()) return false;
    const CivilDate day = civil_from_unix(k.date);
    if (q.year && day.year != *q.year) return false;
    if (q.month && day.month != *q.month) return false;
  }
  if (q.undated && *q.undated && k.dated()) return false;
  if (q.camera && !camera_matches(k)) return false;
  if (q.min_mp) {
    if (!k.has_px()) return false;
    if (static_cast<double>(k.px_w) * static_cast<double>(k.px_h) / 1000000.0 < min_mp_) return false;
  }
  if (q.has_gps && *q.has_gps && !k.gps()) return false;
  // The costliest test last.
  return text_.empty() || text_matches(k);
}

bool matches_query(const Query& query, const Found& f, const std::optional<std::string>& lowered) {
  Query q = query;
  q.query.reset();
  const FoundIndex index(std::span<const Found>(&f, 1));
  const IndexView view = index.view();
  if (!QueryTest(q, view).matches(view.keys(0))) return false;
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

// The parts a range of `n` items is cut into for `threads` threads: a few
// per thread, so that one slow thread does not hold up the rest.
constexpr size_t kMaxParts = 64;
size_t parts_for(size_t n, unsigned threads) {
  return threads <= 1 ? 1 : std::min<size_t>({n, size_t{threads} * 4, kMaxParts});
}

// Joins lists made part by part, in part order.
Positions joined(std::vector<Positions>& parts) {
  size_t total = 0;
  for (const Positions& p : parts) total += p.size();
  if (parts.size() == 1) return std::move(parts[0]);
  Positions out;
  out.reserve(total);
  for (Positions& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    Positions().swap(p);
  }
  return out;
}

}  // namespace

Positions pass_range(const IndexView& view, const Query& query, bool dedupe, std::vector<uint64_t>& seen_groups,
                     size_t from, size_t to, unsigned threads) {
  const QueryTest test(query, view);
  const bool all = test.passes_all();
  const size_t parts = parts_for(to - from, threads);
  std::vector<Positions> found(parts);
  run_parts(threads, parts, [&](size_t part) {
    const QueryTest mine = test;
    const size_t begin = from + cut(to - from, parts, part), end = from + cut(to - from, parts, part + 1);
    Positions& out = found[part];
    if (all) {
      out.resize(end - begin);
      for (size_t pos = begin; pos < end; ++pos) out[pos - begin] = static_cast<uint32_t>(pos);
      return;
    }
    for (size_t pos = begin; pos < end; ++pos)
      if (mine.matches(view.keys(pos))) out.push_back(static_cast<uint32_t>(pos));
  });
  Positions out = joined(found);
  if (dedupe) {
    // In found order: the first passing file of each group stays.
    seen_groups.resize((view.group_count() + 63) / 64, 0);
    size_t kept = 0;
    for (uint32_t pos : out) {
      const uint32_t group = view.keys(pos).group;
      if (group != kNoEntry) {
        if (get_bit(seen_groups, group)) continue;
        set_bit(seen_groups, group);
      }
      out[kept++] = pos;
    }
    out.resize(kept);
  }
  return out;
}

Positions filter_positions(const Query& query, FoundView view) {
  std::vector<uint64_t> seen;
  const IndexView v = view.index.view();
  return pass_range(v, query, query.dedupe.value_or(false), seen, 0, v.size(), 1);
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
  uint32_t len;  // the sorts by name: the lowered name's length
};

// A buffer of n T, left uninitialised.
template <class T>
struct BigDeleter {
  size_t n;
  void operator()(T* p) const noexcept { BigAllocator<T>().deallocate(p, n); }
};
template <class T>
using BigArray = std::unique_ptr<T[], BigDeleter<T>>;
template <class T>
BigArray<T> big_array(size_t n) {
  return BigArray<T>(BigAllocator<T>().allocate(n), BigDeleter<T>{n});
}
using KeyBufferDeleter = BigDeleter<KeyPos>;
BigArray<KeyPos> key_buffer(size_t n) { return big_array<KeyPos>(n); }

// Stable ascending sort of a[0, n) by key, one byte per pass, skipping bytes
// that all keys share; keys already in order are left as they are (found
// files often come in the order of a key, their id above all). `tmp` holds n
// more; the answer is the buffer that holds the sorted keys (a or tmp).
// Each pass is spread over `threads`: every thread counts its slice, and
// writes it where the counts of the slices before it say.
KeyPos* radix_sort(KeyPos* a, KeyPos* tmp, size_t n, unsigned threads) {
  if (n < 2) return a;
  bool in_order = true;
  uint64_t differ = 0;
  for (size_t i = 1; i < n; ++i) {
    in_order = in_order && a[i - 1].key <= a[i].key;
    differ |= a[i].key ^ a[0].key;
  }
  if (in_order) return a;
  const size_t parts = parts_for(n, threads);
  std::vector<std::array<size_t, 256>> counts(parts);
  for (unsigned b = 0; b < 8; ++b) {
    const unsigned shift = 8 * b;
    if (((differ >> shift) & 0xff) == 0) continue;
    run_parts(threads, parts, [&](size_t part) {
      auto& c = counts[part];
      c.fill(0);
      for (size_t i = cut(n, parts, part), end = cut(n, parts, part + 1); i < end; ++i) ++c[(a[i].key >> shift) & 0xff];
    });
    size_t sum = 0;
    for (size_t bucket = 0; bucket < 256; ++bucket)
      for (size_t part = 0; part < parts; ++part) {
        const size_t here = counts[part][bucket];
        counts[part][bucket] = sum;
        sum += here;
      }
    run_parts(threads, parts, [&](size_t part) {
      auto& c = counts[part];
      for (size_t i = cut(n, parts, part), end = cut(n, parts, part + 1); i < end; ++i)
        tmp[c[(a[i].key >> shift) & 0xff]++] = a[i];
    });
    std::swap(a, tmp);
  }
  return a;
}

uint64_t ordered(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

// Fills keyed[i] = {key_of(list[i]), list[i]} over `threads`.
template <class KeyOf>
void fill_keys(KeyPos* keyed, std::span<const uint32_t> list, unsigned threads, KeyOf key_of) {
  const size_t parts = parts_for(list.size(), threads);
  run_parts(threads, parts, [&](size_t part) {
    for (size_t i = cut(list.size(), parts, part), end = cut(list.size(), parts, part + 1); i < end; ++i)
      keyed[i] = KeyPos{key_of(list[i]), list[i], 0};
  });
}

// Sorts by one key after another, the last key first: each pass is stable, so
// the earlier keys decide ties of the later ones.
template <class... KeyOf>
void sort_by_keys(std::span<uint32_t> list, unsigned threads, KeyOf... key_of) {
  const size_t n = list.size();
  auto a = key_buffer(n), b = key_buffer(n);
  KeyPos* keyed = a.get();
  KeyPos* spare = b.get();
  bool first = true;
  const auto pass = [&](auto key) {
    if (first) {
      fill_keys(keyed, list, threads, key);
      first = false;
    } else {
      const size_t parts = parts_for(n, threads);
      run_parts(threads, parts, [&](size_t part) {
        for (size_t i = cut(n, parts, part), end = cut(n, parts, part + 1); i < end; ++i) keyed[i].key = key(keyed[i].pos);
      });
    }
    KeyPos* sorted = radix_sort(keyed, spare, n, threads);
    if (sorted != keyed) std::swap(keyed, spare);
  };
  (pass(key_of), ...);
  for (size_t i = 0; i < n; ++i) list[i] = keyed[i].pos;
}

// Below this many files a comparison sort is quicker than the radix passes.
constexpr size_t kSmallSort = 64;

// Eight bytes of a lowered name from `at` on, big-endian, zero-padded.
uint64_t name_slice(std::string_view name, size_t at) {
  if (at + 8 <= name.size()) {
    uint64_t v;
    std::memcpy(&v, name.data() + at, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  unsigned char bytes[8] = {};
  if (at < name.size()) std::memcpy(bytes, name.data() + at, name.size() - at);
  uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// Deeper than this (names sharing 256 bytes) a comparison sort finishes.
constexpr unsigned kMaxNameLevel = 32;

uint32_t clamp32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

// Up to this many keys an insertion sort is quicker than a radix pass.
constexpr size_t kInsertionSort = 32;
// From this many keys a radix pass over them is spread over the threads.
constexpr size_t kParallelPass = size_t{1} << 16;

void insertion_sort(KeyPos* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const KeyPos x = a[i];
    size_t j = i;
    for (; j > 0 && a[j - 1].key > x.key; --j) a[j] = a[j - 1];
    a[j] = x;
  }
}

// Stable ascending sort of a[0, n) by key, most significant byte first
// (from byte `byte`, 7 the highest, down): each pass splits the keys by one
// byte into 256 buckets, and each bucket goes on with the next byte alone.
// Keys that agree on their first bytes (the names of one camera, of one
// folder of reports) leave one bucket and cost one count. tmp holds n more.
void msd_pass(KeyPos* a, KeyPos* tmp, size_t n, int byte) {
  if (n > kInsertionSort) {
    // Straight to the first byte that differs between the keys.
    uint64_t differ = 0;
    for (size_t i = 1; i < n; ++i) differ |= a[i].key ^ a[0].key;
    if (differ == 0) return;
    while (((differ >> (8 * byte)) & 0xff) == 0) --byte;
    const unsigned shift = 8 * static_cast<unsigned>(byte);
    std::array<size_t, 257> at{};
    for (size_t i = 0; i < n; ++i) ++at[((a[i].key >> shift) & 0xff) + 1];
    for (size_t bucket = 1; bucket < 257; ++bucket) at[bucket] += at[bucket - 1];
    std::array<size_t, 256> next;
    std::copy(at.begin(), at.end() - 1, next.begin());
    for (size_t i = 0; i < n; ++i) tmp[next[(a[i].key >> shift) & 0xff]++] = a[i];
    std::memcpy(a, tmp, n * sizeof(KeyPos));
    if (byte == 0) return;
    for (size_t bucket = 0; bucket < 256; ++bucket)
      if (at[bucket + 1] - at[bucket] > 1) msd_pass(a + at[bucket], tmp + at[bucket], at[bucket + 1] - at[bucket], byte - 1);
    return;
  }
  if (n > 1) insertion_sort(a, n);
}

// The scratch of a sort by name of n files: keys, as many for the radix
// passes, and one slot per file.
struct NameScratch {
  KeyPos* keys;     // one per file of the list
  KeyPos* tmp;      // as many
  uint32_t* slot;   // one per key index (see sort_names)
  uint64_t* next;   // as many: each file's second 8 bytes, read with its first
};

// Sorts `list` by lowered name, 8 bytes at a time: first every file by its
// first 8 bytes (radix, stable); then, level by level, the files of the runs
// that still agree take their next 8 bytes, and each run is sorted by them.
// The names of a level are read in the order of the list (the order of the
// name store when the list is in found order, as every list the explorer
// sorts is), not run by run: a run's files lie anywhere in the store, and
// reading them in turn would wait for memory at every name. Zero padding
// makes a name sort before the same name with more bytes: in a run, the
// names that end within the current 8 bytes are each a beginning of the
// others, so they come first, shortest first, and only the longer ones go
// on. Ties keep the order of the list.
//
// A key's `pos` is a key index: with `base`, the file's position less base
// (a list in found order, where that order is the list's own); without, its
// index in the list. The slot and next arrays have one entry per key index.
void sort_names(const IndexView& v, std::span<uint32_t> list, const NameScratch& scratch,
                std::optional<uint32_t> base) {
  const size_t n = list.size();
  if (n < 2) return;
  KeyPos* const a = scratch.keys;
  KeyPos* const b = scratch.tmp;
  const auto name_of = [&](uint32_t k) { return v.lowered_name(base ? *base + k : list[k]); };
  const size_t indexes = base ? list.back() - *base + 1 : n;
  struct Run {
    size_t from, count;
  };
  // Sorts the run by its keys, then finds the runs in it that go on.
  const auto split = [&](const Run& r, size_t at, std::vector<Run>& next) {
    msd_pass(a + r.from, b + r.from, r.count, 7);
    const size_t end_of_slice = at + 8;
    const auto order = [&](const KeyPos& k) { return k.len <= end_of_slice ? k.len : UINT32_MAX; };
    for (size_t i = r.from, end = r.from + r.count; i < end;) {
      size_t j = i + 1, ended = a[i].len <= end_of_slice;
      for (; j < end && a[j].key == a[i].key; ++j) ended += a[j].len <= end_of_slice;
      if (ended > 0 && j - i > 1) {
        if (j - i <= kInsertionSort) {
          for (size_t x = i + 1; x < j; ++x) {
            const KeyPos k = a[x];
            size_t y = x;
            for (; y > i && order(a[y - 1]) > order(k); --y) a[y] = a[y - 1];
            a[y] = k;
          }
        } else {
          std::stable_sort(a + i, a + j, [&](const KeyPos& x, const KeyPos& y) { return order(x) < order(y); });
        }
      }
      if (j - i - ended > 1) next.push_back(Run{i + ended, j - i - ended});
      i = j;
    }
  };
  // The second 8 bytes are read with the first, while the name is at hand:
  // most names that agree on 8 bytes differ in the next 8.
  for (size_t i = 0; i < n; ++i) {
    const auto k = static_cast<uint32_t>(base ? list[i] - *base : i);
    const std::string_view name = name_of(k);
    a[i] = KeyPos{name_slice(name, 0), k, clamp32(name.size())};
    scratch.next[k] = name.size() > 8 ? name_slice(name, 8) : 0;
  }
  std::vector<Run> runs, next;
  split(Run{0, n}, 0, runs);
  if (!runs.empty()) {
    for (const Run& r : runs)
      for (size_t s = r.from; s < r.from + r.count; ++s) a[s].key = scratch.next[a[s].pos];
    for (const Run& r : runs) split(r, 8, next);
    runs.swap(next);
  }
  std::vector<uint64_t> wanted;
  unsigned level = 2;
  for (; !runs.empty() && level < kMaxNameLevel; ++level) {
    const size_t at = size_t{8} * level;
    wanted.assign((indexes + 63) / 64, 0);
    for (const Run& r : runs)
      for (size_t s = r.from; s < r.from + r.count; ++s) {
        scratch.slot[a[s].pos] = static_cast<uint32_t>(s);
        set_bit(wanted, a[s].pos);
      }
    for (size_t w = 0; w < wanted.size(); ++w)
      for (uint64_t bits = wanted[w]; bits; bits &= bits - 1) {
        const auto k = static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
        a[scratch.slot[k]].key = name_slice(name_of(k), at);
      }
    next.clear();
    for (const Run& r : runs) split(r, at, next);
    runs.swap(next);
  }
  // Names that agree on their first 256 bytes: compared whole.
  const size_t at = size_t{8} * level;
  for (const Run& r : runs)
    std::stable_sort(a + r.from, a + r.from + r.count, [&](const KeyPos& x, const KeyPos& y) {
      const std::string_view nx = name_of(x.pos), ny = name_of(y.pos);
      return nx.substr(std::min(at, nx.size())) < ny.substr(std::min(at, ny.size()));
    });
  if (base) {
    for (size_t s = 0; s < n; ++s) list[s] = *base + a[s].pos;
  } else {
    uint32_t* const out = scratch.slot;
    for (size_t s = 0; s < n; ++s) out[s] = list[a[s].pos];
    std::memcpy(list.data(), out, n * sizeof(uint32_t));
  }
}

// The scratch for n files with `indexes` key indexes.
struct NameScratchBuffers {
  std::unique_ptr<KeyPos[], KeyBufferDeleter> keys, tmp;
  BigArray<uint32_t> slot;
  BigArray<uint64_t> next;
  NameScratchBuffers(size_t n, size_t indexes)
      : keys(key_buffer(n)), tmp(key_buffer(n)), slot(big_array<uint32_t>(std::max(n, indexes))),
        next(big_array<uint64_t>(indexes)) {}
  NameScratch at(size_t offset) {
    return NameScratch{keys.get() + offset, tmp.get() + offset, slot.get() + offset, next.get() + offset};
  }
};

void sort_names(const IndexView& v, std::span<uint32_t> list) {
  // Key indexes by position when the list is in found order and not much
  // sparser than the found list: no look-up of the list per name.
  const bool ascending = std::adjacent_find(list.begin(), list.end(), std::greater_equal<uint32_t>()) == list.end();
  const size_t range = list.empty() ? 0 : size_t{list.back()} - list.front() + 1;
  std::optional<uint32_t> base;
  if (!list.empty() && ascending && range <= 2 * list.size()) base = list.front();
  NameScratchBuffers scratch(list.size(), base ? range : list.size());
  sort_names(v, list, scratch.at(0), base);
}


// The order as a comparison of two positions; equal files compare equal (the
// callers keep the list's order for them).
struct Less {
  const IndexView* view;
  ResultOrder order;
  bool operator()(uint32_t a, uint32_t b) const {
    const FileKeys& ka = view->keys(a);
    const FileKeys& kb = view->keys(b);
    switch (order) {
      case ResultOrder::Found: return false;
      case ResultOrder::Name: return view->lowered_name(ka) < view->lowered_name(kb);
      case ResultOrder::Size: return ka.size > kb.size;
      case ResultOrder::Date:
      case ResultOrder::DateAsc:
        if (ka.dated() != kb.dated()) return ka.dated();
        if (ka.dated() && ka.date != kb.date) return order == ResultOrder::Date ? ka.date > kb.date : ka.date < kb.date;
        return ka.id < kb.id;
      case ResultOrder::Confidence:
        if (ka.confidence != kb.confidence) return ka.confidence > kb.confidence;
        return ka.size > kb.size;
    }
    return false;
  }
};

}  // namespace

namespace {

// Spreading a sort over threads: the list is cut by a few values of its own
// order (splitters, drawn from an even sample of it) into buckets, one pass
// that the threads share; then each bucket is sorted whole by one thread,
// buckets side by side. Two meeting points in all, so that threads the
// system puts aside for a while on a busy machine hold up little: a radix
// pass shared between threads waits for the slowest at every byte.
constexpr size_t kBucketsPerThread = 8;
constexpr size_t kSamplesPerBucket = 32;

// An even sample of `list`, `count` long.
template <class T, class KeyOf>
std::vector<T> sample(std::span<const uint32_t> list, size_t count, KeyOf key_of) {
  std::vector<T> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(key_of(list[i * list.size() / count]));
  return out;
}

// The bucket limits of a sorted sample: buckets - 1 splitters.
template <class T>
std::vector<T> splitters(std::vector<T> sorted, size_t buckets) {
  std::vector<T> out;
  for (size_t b = 1; b < buckets; ++b) out.push_back(std::move(sorted[b * sorted.size() / buckets]));
  return out;
}

// Puts the files of `list` bucket by bucket (bucket_of: a non-decreasing
// function of the order, below `buckets`), keeping their order within a
// bucket, then sorts each bucket with sort_bucket(span, its offset in the
// list) on one thread.
template <class BucketOf, class SortBucket>
void bucket_sort(std::span<uint32_t> list, size_t buckets, unsigned threads, BucketOf bucket_of,
                 SortBucket sort_bucket) {
  const size_t n = list.size();
  const size_t parts = parts_for(n, threads);
  std::vector<uint16_t> ids(n);
  std::vector<std::vector<size_t>> counts(parts);
  run_parts(threads, parts, [&](size_t part) {
    std::vector<size_t>& c = counts[part];
    c.assign(buckets, 0);
    for (size_t i = cut(n, parts, part), end = cut(n, parts, part + 1); i < end; ++i) {
      const size_t b = bucket_of(list[i]);
      ids[i] = static_cast<uint16_t>(b);
      ++c[b];
    }
  });
  std::vector<size_t> bucket_at(buckets + 1, 0);
  for (size_t b = 0; b < buckets; ++b) {
    size_t at = bucket_at[b];
    for (size_t part = 0; part < parts; ++part) {
      const size_t here = counts[part][b];
      counts[part][b] = at;
      at += here;
    }
    bucket_at[b + 1] = at;
  }
  Positions out(n);
  run_parts(threads, parts, [&](size_t part) {
    std::vector<size_t>& c = counts[part];
    for (size_t i = cut(n, parts, part), end = cut(n, parts, part + 1); i < end; ++i) out[c[ids[i]]++] = list[i];
  });
  std::vector<uint16_t>().swap(ids);
  // The buckets, longest first: a long one left to the end would keep its
  // thread busy after the others are done.
  std::vector<size_t> by_length(buckets);
  for (size_t b = 0; b < buckets; ++b) by_length[b] = b;
  std::stable_sort(by_length.begin(), by_length.end(), [&](size_t x, size_t y) {
    return bucket_at[x + 1] - bucket_at[x] > bucket_at[y + 1] - bucket_at[y];
  });
  run_parts(threads, buckets, [&](size_t k) {
    const size_t b = by_length[k];
    std::span<uint32_t> bucket(out.data() + bucket_at[b], bucket_at[b + 1] - bucket_at[b]);
    sort_bucket(bucket, bucket_at[b]);
    std::memcpy(list.data() + bucket_at[b], bucket.data(), bucket.size() * sizeof(uint32_t));
  });
}

size_t buckets_for(unsigned threads) { return size_t{threads} * kBucketsPerThread; }

// A sort by one 64-bit key (`key_of`, ascending), exactly: `sort_bucket`
// sorts a part of the list on one thread. With threads, the list is cut by
// `bucket_key` (a non-decreasing function of the order) first.
template <class BucketKey, class SortBucket>
void spread_sort(std::span<uint32_t> list, unsigned threads, BucketKey bucket_key, SortBucket sort_bucket) {
  if (threads <= 1 || list.size() < kParallelPass) {
    sort_bucket(list, 0);
    return;
  }
  const size_t buckets = buckets_for(threads);
  std::vector<uint64_t> s = sample<uint64_t>(list, buckets * kSamplesPerBucket, bucket_key);
  std::sort(s.begin(), s.end());
  const std::vector<uint64_t> limits = splitters(std::move(s), buckets);
  bucket_sort(
      list, buckets, threads,
      [&](uint32_t p) {
        return static_cast<size_t>(std::upper_bound(limits.begin(), limits.end(), bucket_key(p)) - limits.begin());
      },
      sort_bucket);
}

}  // namespace

void sort_positions(const IndexView& view, Positions& list, ResultOrder order, unsigned threads) {
  if (order == ResultOrder::Found || list.size() < 2) return;
  if (list.size() < kSmallSort) {
    std::stable_sort(list.begin(), list.end(), Less{&view, order});
    return;
  }
  const IndexView& ix = view;
  std::span<uint32_t> all(list);
  if (list.size() < kParallelPass) threads = 1;
  switch (order) {
    case ResultOrder::Found: return;
    case ResultOrder::Name: {
      if (threads <= 1) {
        sort_names(ix, all);
        return;
      }
      const size_t buckets = buckets_for(threads);
      const auto name_of = [&](uint32_t p) { return ix.lowered_name(p); };
      std::vector<std::string_view> s = sample<std::string_view>(all, buckets * kSamplesPerBucket, name_of);
      std::sort(s.begin(), s.end());
      const std::vector<std::string_view> limits = splitters(std::move(s), buckets);
      NameScratchBuffers scratch(all.size(), all.size());
      bucket_sort(
          all, buckets, threads,
          [&](uint32_t p) {
            return static_cast<size_t>(std::upper_bound(limits.begin(), limits.end(), name_of(p)) - limits.begin());
          },
          [&](std::span<uint32_t> bucket, size_t offset) {
            sort_names(ix, bucket, scratch.at(offset), std::nullopt);
          });
      return;
    }
    case ResultOrder::Size: {
      const auto key = [&](uint32_t p) { return ~ix.keys(p).size; };
      spread_sort(all, threads, key, [&](std::span<uint32_t> part, size_t) { sort_by_keys(part, 1, key); });
      return;
    }
    case ResultOrder::Confidence: {
      const auto size_key = [&](uint32_t p) { return ~ix.keys(p).size; };
      const auto confidence_key = [&](uint32_t p) { return uint64_t{2} - static_cast<uint64_t>(ix.keys(p).confidence); };
      spread_sort(
          all, threads, [&](uint32_t p) { return confidence_key(p) << 62 | size_key(p) >> 2; },
          [&](std::span<uint32_t> part, size_t) { sort_by_keys(part, 1, size_key, confidence_key); });
      return;
    }
    case ResultOrder::Date:
    case ResultOrder::DateAsc: {
      const bool newest_first = order == ResultOrder::Date;
      const auto undated = std::stable_partition(list.begin(), list.end(), [&](uint32_t p) { return ix.keys(p).dated(); });
      const auto dated_count = static_cast<size_t>(undated - list.begin());
      const auto id_key = [&](uint32_t p) { return ix.keys(p).id; };
      const auto date_key = [&](uint32_t p) {
        const uint64_t d = ordered(ix.keys(p).date);
        return newest_first ? ~d : d;
      };
      spread_sort(all.first(dated_count), threads, date_key,
                  [&](std::span<uint32_t> part, size_t) { sort_by_keys(part, 1, id_key, date_key); });
      spread_sort(all.subspan(dated_count), threads, id_key,
                  [&](std::span<uint32_t> part, size_t) { sort_by_keys(part, 1, id_key); });
      return;
    }
  }
}

void sort_results(FoundView view, Positions& list, const std::optional<std::string>& sort) {
  sort_positions(view.index.view(), list, result_order(sort));
}

namespace {

// Merges `fresh` (sorted, every position after those of `sorted`) into
// `sorted`. Ties take the earlier list first: its files come first in found
// order.
void merge_into(const IndexView& view, Positions& sorted, Positions fresh, ResultOrder order) {
  if (fresh.empty()) return;
  if (sorted.empty()) {
    sorted = std::move(fresh);
    return;
  }
  if (order == ResultOrder::Found) {
    sorted.insert(sorted.end(), fresh.begin(), fresh.end());
    return;
  }
  Positions merged;
  merged.reserve(sorted.size() + fresh.size());
  const Less less{&view, order};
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

bool name_order_fits(const NameOrder& o, const ListStamp& now) {
  return o.order && o.stamp.list == now.list && o.stamp.renames == now.renames && o.stamp.size <= now.size;
}

// The list-wide name order of every file of the view: the one at hand
// extended with the files added since, or made afresh; kept in names->made.
const Positions& current_name_order(const IndexView& view, NameOrders& names, unsigned threads) {
  const ListStamp now = view.stamp();
  const NameOrder* base = name_order_fits(names.made, now)      ? &names.made
                          : name_order_fits(names.at_hand, now) ? &names.at_hand
                                                                : nullptr;
  if (base && base->stamp.size == now.size) return *base->order;
  const size_t from = base ? base->stamp.size : 0;
  Positions fresh(now.size - from);
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<uint32_t>(from + i);
  sort_positions(view, fresh, ResultOrder::Name, threads);
  Positions merged = base ? *base->order : Positions{};
  merge_into(view, merged, std::move(fresh), ResultOrder::Name);
  names.made = NameOrder{std::make_shared<const Positions>(std::move(merged)), now};
  return *names.made.order;
}

// Puts `list` in `order`. A long list by name is picked out of the list-wide
// name order: when that order is at hand (for a list of at least 1/16 of the
// files), or when the list holds half the files or more (sorting it costs
// about what making the order costs).
void sort_fresh(const IndexView& view, Positions& list, ResultOrder order, NameOrders* names, unsigned threads) {
  const size_t n = view.size();
  if (order != ResultOrder::Name || !names || list.size() < kNameOrderFrom) {
    sort_positions(view, list, order, threads);
    return;
  }
  const bool at_hand = name_order_fits(names->made, view.stamp()) || name_order_fits(names->at_hand, view.stamp());
  if (!(at_hand && list.size() * 16 >= n) && list.size() * 2 < n) {
    sort_positions(view, list, order, threads);
    return;
  }
  const Positions& all = current_name_order(view, *names, threads);
  if (list.size() == all.size()) {
    list = all;  // every file: the order itself
    return;
  }
  std::vector<uint64_t> wanted((n + 63) / 64, 0);
  for (uint32_t pos : list) set_bit(wanted, pos);
  // Each part of the order gives its wanted files; the parts are joined in order.
  const size_t parts = parts_for(all.size(), threads);
  std::vector<Positions> picked(parts);
  run_parts(threads, parts, [&](size_t part) {
    for (size_t i = cut(all.size(), parts, part), end = cut(all.size(), parts, part + 1); i < end; ++i)
      if (get_bit(wanted, all[i])) picked[part].push_back(all[i]);
  });
  list = joined(picked);
}

// The files of an even sample of a list whose names' first 8 bytes set the
// limit of a head.
constexpr size_t kHeadSample = 4096;

// Puts the first files of `list` (in found order) by name, at least `want`
// of them, in their places at its front, and leaves the rest behind them in
// found order; answers how many are in their places. The files whose names'
// first 8 bytes are at most a limit drawn from a sample are picked in one
// pass and sorted: a name whose first 8 bytes are below another's sorts
// before it (zero padding puts a name before its own continuations), so they
// come before every file left out. Answers 0, the list unchanged, when the
// pick holds half the list or more (names that share their beginnings):
// sorting it all then costs little more.
size_t sort_name_head(const IndexView& view, Positions& list, size_t want, unsigned threads) {
  const size_t n = list.size();
  if (want == 0 || want >= n / 2) return 0;
  const size_t m = std::min(n, kHeadSample);
  std::vector<uint64_t> sampled(m);
  for (size_t i = 0; i < m; ++i) sampled[i] = name_slice(view.lowered_name(list[i * (n / m)]), 0);
  std::sort(sampled.begin(), sampled.end());
  // Aimed at about twice the files wanted; four times further while short.
  size_t rank = std::min(m - 1, 2 * want * m / n + 1);
  const size_t parts = parts_for(n, threads);
  Positions picked;
  while (true) {
    const uint64_t limit = sampled[rank];
    std::vector<Positions> found(parts);
    run_parts(threads, parts, [&](size_t part) {
      Positions& out = found[part];
      for (size_t i = cut(n, parts, part), end = cut(n, parts, part + 1); i < end; ++i)
        if (name_slice(view.lowered_name(list[i]), 0) <= limit) out.push_back(list[i]);
    });
    picked = joined(found);
    if (picked.size() * 2 >= n) return 0;
    if (picked.size() >= want) break;
    if (rank == m - 1) return 0;  // the sample's largest is too small: rare, and sorting all is exact
    rank = std::min(m - 1, rank * 4);
  }
  // The rest, in found order, to the back (walking from the end: a file is
  // never written over before it is read).
  size_t w = n, j = picked.size();
  for (size_t i = n; i-- > 0;) {
    if (j > 0 && list[i] == picked[j - 1]) {
      --j;
      continue;
    }
    list[--w] = list[i];
  }
  sort_positions(view, picked, ResultOrder::Name, threads);
  std::copy(picked.begin(), picked.end(), list.begin());
  return picked.size();
}

// Puts the files after the head of `sorted` in their places.
void complete_order(const IndexView& view, Positions& sorted, size_t& head, ResultOrder order, NameOrders* names,
                    unsigned threads) {
  if (head == kWholeOrder) return;
  Positions rest(sorted.begin() + static_cast<std::ptrdiff_t>(head), sorted.end());
  sorted.resize(head);
  sort_fresh(view, rest, order, names, threads);
  sorted.insert(sorted.end(), rest.begin(), rest.end());
  head = kWholeOrder;
}

}  // namespace

void merge_sorted(const IndexView& view, Positions& sorted, Positions fresh, ResultOrder order, NameOrders* names,
                  unsigned threads) {
  if (fresh.empty()) return;
  sort_fresh(view, fresh, order, names, threads);
  merge_into(view, sorted, std::move(fresh), order);
}

void merge_sorted(const IndexView& view, Positions& sorted, size_t& head, Positions fresh, ResultOrder order,
                  NameOrders* names, unsigned threads, size_t rows, const BuildLimits& limits) {
  if (head != kWholeOrder && (head == 0 || head >= sorted.size())) complete_order(view, sorted, head, order, names, threads);
  if (!fresh.empty()) {
    if (head == kWholeOrder) {
      const bool name_order_at_hand =
          names && (name_order_fits(names->made, view.stamp()) || name_order_fits(names->at_hand, view.stamp()));
      size_t got = 0;
      if (sorted.empty() && order == ResultOrder::Name && fresh.size() >= limits.head_from && rows < fresh.size() &&
          !name_order_at_hand)
        got = sort_name_head(view, fresh, std::max(rows, limits.head_rows), threads);
      if (got > 0) {
        sorted = std::move(fresh);
        head = got;
        // Room for the files a scan adds meanwhile, merged in later under
        // the lock: the rest then moves up in place, not to a new buffer of
        // millions of positions that the lock waits for.
        sorted.reserve(sorted.size() + sorted.size() / 16);
      } else {
        merge_sorted(view, sorted, std::move(fresh), order, names, threads);
      }
    } else {
      // The fresh files that sort before the last file of the head join the
      // head; the others (a tie included: they come later in found order)
      // go behind, in found order.
      const Less less{&view, order};
      const uint32_t last = sorted[head - 1];
      Positions early, late;
      for (uint32_t pos : fresh) (less(pos, last) ? early : late).push_back(pos);
      if (!early.empty()) {
        Positions front(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(head));
        sort_positions(view, early, order, threads);
        merge_into(view, front, std::move(early), order);
        // Room for the head's new files, the rest moved up behind it.
        sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(head), front.size() - head, 0);
        std::copy(front.begin(), front.end(), sorted.begin());
        head = front.size();
      }
      sorted.insert(sorted.end(), late.begin(), late.end());
    }
  }
  if (head != kWholeOrder && rows > head) complete_order(view, sorted, head, order, names, threads);
}

// ---- rows ----

namespace {

Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json found_to_row(const Found& f) {
  // Every row of every page goes through here: the keys are placed in their
  // sorted order, each at the end, with no search of the keys already there.
  Json::object_t row;
  const auto put = [&row](const char* key, Json value) { row.emplace_hint(row.end(), key, std::move(value)); };
  put("accessed", opt(f.accessed));
  put("camera", opt(f.camera));
  put("category", enum_name(f.category));
  put("confidence", enum_name(f.confidence));
  put("created", opt(f.created));
  put("dir", opt(f.dir));
  put("ext", f.ext);
  put("gps", f.gps);
  put("id", f.id);
  put("modified", opt(f.modified));
  put("name", f.name);
  put("note", opt(f.note));
  put("origin", enum_name(f.origin));
  put("px", f.px ? Json::array({f.px->first, f.px->second}) : Json(nullptr));
  put("size", f.size);
  put("taken", opt(f.taken));
  put("when", opt(found_date(f)));
  return Json(std::move(row));
}

Json collect_row_values(std::span<const Found> files, const Positions& list, uint64_t offset, uint64_t limit) {
  Json rows = Json::array();
  if (offset >= list.size()) return rows;
  const uint64_t end = list.size() - offset < limit ? list.size() : offset + limit;
  for (uint64_t i = offset; i < end; ++i) rows.push_back(found_to_row(files[list[i]]));
  return rows;
}

// ---- the results answer ----

bool depends_on_confidence(const Query& query, ResultOrder order) {
  return query.min_confidence.has_value() || order == ResultOrder::Confidence;
}

bool depends_on_retags(const Query& query, ResultOrder order) {
  return query.dedupe.value_or(false) || order == ResultOrder::Date || order == ResultOrder::DateAsc || query.year ||
         query.month || query.undated.value_or(false) || query.camera || (query.query && !query.query->empty()) ||
         query.min_mp || query.has_gps.value_or(false);
}

}  // namespace zelto
