// The explorer's answers on a list that keeps changing (files added, replaced
// and raised in confidence, as a scan and the enrichment pass do), with the
// cached answers reused and extended between calls, compared with a plain
// reading of the rules over the list as it is at each call.

#include "explorer/query_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "explorer/browse.hpp"
#include "explorer/dates.hpp"
#include "explorer/facets.hpp"
#include "explorer/folders.hpp"
#include "explorer/requests.hpp"
#include "explorer/results.hpp"
#include "explorer/selection.hpp"
#include "service/service.hpp"
#include "support/found_maker.hpp"
#include "text/lower.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// ---- the rules read plainly ----

// unicode_lower of a text, remembered: the oracle lowers the same few names,
// folders and cameras over and over (once per file for every query, once per
// comparison when sorting), which would otherwise be most of its time.
const std::string& ref_lower(const std::string& text) {
  static std::unordered_map<std::string, std::string> memo;
  auto it = memo.find(text);
  if (it == memo.end()) it = memo.emplace(text, unicode_lower(text)).first;
  return it->second;
}

// The lowered text a query's words are looked for in (the file's path and
// camera), kept per file and made again only when the name, folder or camera
// it was made from changed: the oracle looks at every file of a growing list
// at every step, and building the text is most of what it costs.
const std::string& ref_search_text(const Found& f) {
  struct Made {
    std::string name;
    std::optional<std::string> dir, camera;
    std::string lowered;
  };
  static std::unordered_map<uint64_t, Made> memo;
  auto [it, fresh] = memo.try_emplace(f.id);
  Made& m = it->second;
  if (fresh || m.name != f.name || m.dir != f.dir || m.camera != f.camera) {
    m.name = f.name;
    m.dir = f.dir;
    m.camera = f.camera;
    m.lowered = unicode_lower(found_path(f) + " " + f.camera.value_or(""));
  }
  return m.lowered;
}

bool ref_matches(const Query& q, const Found& f, const std::string& text) {
  if (q.category && f.category != *q.category) return false;
  if (q.min_confidence && f.confidence < *q.min_confidence) return false;
  if (q.origin && f.origin != *q.origin) return false;
  if (q.min_size && f.size < *q.min_size) return false;
  if (q.max_size && f.size > *q.max_size) return false;
  if (q.folder) {
    const std::string& folder = *q.folder;
    if (folder == "@raiz") {
      if (f.origin == Origin::Carved || (f.dir && !trim_slashes(*f.dir).empty())) return false;
    } else if (folder == "@carved") {
      if (f.origin != Origin::Carved) return false;
    } else if (!f.dir || !in_folder(trim_slashes(folder), trim_slashes(*f.dir))) {
      return false;
    }
  }
  const auto date = found_date(f);
  if (q.year || q.month) {
    if (!date) return false;
    const CivilDate d = civil_from_unix(*date);
    if (q.year && d.year != *q.year) return false;
    if (q.month && d.month != *q.month) return false;
  }
  if (q.undated.value_or(false) && date) return false;
  if (q.camera && f.camera != q.camera) return false;
  if (q.min_mp && (!f.px || double(f.px->first) * double(f.px->second) / 1e6 < *q.min_mp)) return false;
  if (q.has_gps.value_or(false) && !f.gps) return false;
  // The text last: the dearest of the rules, looked at only for the files
  // the others let through.
  if (!text.empty()) {
    const std::string& search = ref_search_text(f);
    if (search.find(text) == std::string::npos) return false;
  }
  return true;
}

std::vector<const Found*> ref_filter(const Query& q, const std::vector<Found>& files) {
  const std::string text = q.query ? unicode_lower(*q.query) : "";
  std::vector<const Found*> out;
  for (const Found& f : files)
    if (ref_matches(q, f, text)) out.push_back(&f);
  if (q.dedupe.value_or(false)) {
    std::set<std::pair<uint64_t, uint64_t>> seen;
    std::erase_if(out, [&](const Found* f) { return f->sig && !seen.insert({*f->sig, f->size}).second; });
  }
  return out;
}

void ref_sort(std::vector<const Found*>& list, const std::optional<std::string>& sort) {
  if (!sort) return;
  const std::string& s = *sort;
  auto by_date = [&](bool newest) {
    return [newest](const Found* a, const Found* b) {
      const auto da = found_date(*a), db = found_date(*b);
      if (da.has_value() != db.has_value()) return da.has_value();
      if (da && *da != *db) return newest ? *da > *db : *da < *db;
      return a->id < b->id;
    };
  };
  if (s == "name") {
    // Each file's lowered name looked up once, not at every comparison.
    std::vector<std::pair<const std::string*, const Found*>> keyed;
    keyed.reserve(list.size());
    for (const Found* f : list) keyed.emplace_back(&ref_lower(f->name), f);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].second;
  } else if (s == "size")
    std::stable_sort(list.begin(), list.end(), [](const Found* a, const Found* b) { return a->size > b->size; });
  else if (s == "date")
    std::stable_sort(list.begin(), list.end(), by_date(true));
  else if (s == "date_asc")
    std::stable_sort(list.begin(), list.end(), by_date(false));
  else if (s == "confidence")
    std::stable_sort(list.begin(), list.end(), [](const Found* a, const Found* b) {
      if (a->confidence != b->confidence) return a->confidence > b->confidence;
      return a->size > b->size;
    });
}

Json ref_rows(const std::vector<const Found*>& list, uint64_t offset, uint64_t limit) {
  Json rows = Json::array();
  for (uint64_t i = offset; i < list.size() && i - offset < clamp_limit(limit); ++i) rows.push_back(found_to_row(*list[i]));
  return rows;
}

// The files a query lists, in its order.
std::vector<const Found*> ref_list(const Query& q, const std::vector<Found>& files) {
  auto list = ref_filter(q, files);
  ref_sort(list, q.sort);
  return list;
}

Json ref_page(const std::vector<const Found*>& list, const Query& q) {
  return Json{{"items", ref_rows(list, q.offset, q.limit)}, {"total", list.size()}};
}

Json ref_results(const Query& q, const std::vector<Found>& files) { return ref_page(ref_list(q, files), q); }

// The row of a file, made once for each state of the file: long lists show
// the same files page after page.
const Json& ref_row(const Found& f) {
  static std::unordered_map<uint64_t, std::pair<Found, Json>> memo;
  auto [it, fresh] = memo.try_emplace(f.id);
  if (fresh || !(it->second.first == f)) it->second = {f, found_to_row(f)};
  return it->second.second;
}

// Whether `got` is the page ref_page(list, q) makes, compared row by row
// instead of being made whole.
testing::AssertionResult is_ref_page(const Json& got, const std::vector<const Found*>& list, const Query& q) {
  if (!got.is_object() || got.size() != 2 || !got.contains("items") || !got.contains("total"))
    return testing::AssertionFailure() << "not a page: " << got.dump();
  if (got.at("total") != Json(list.size()))
    return testing::AssertionFailure() << "total " << got.at("total").dump() << ", want " << list.size();
  const Json& items = got.at("items");
  uint64_t count = 0;
  for (uint64_t i = q.offset; i < list.size() && i - q.offset < clamp_limit(q.limit); ++i) ++count;
  if (!items.is_array() || items.size() != count)
    return testing::AssertionFailure() << "items " << items.dump().substr(0, 200) << "..., want " << count << " rows";
  for (uint64_t k = 0; k < count; ++k) {
    const Json& want = ref_row(*list[q.offset + k]);
    if (items[k] != want)
      return testing::AssertionFailure() << "row " << k << ": " << items[k].dump() << ", want " << want.dump();
  }
  return testing::AssertionSuccess();
}

Json ref_browse(const std::string& path, const Query& query, const std::vector<Found>& files) {
  const std::string listed(trim_slashes(path));
  Query q = query;
  q.folder.reset();
  std::map<std::string, std::pair<uint64_t, uint64_t>> subs;
  uint64_t carved = 0, carved_bytes = 0;
  std::vector<const Found*> here;
  const std::string below = listed + "/";
  for (const Found* f : ref_filter(q, files)) {
    if (f->origin == Origin::Carved) {
      if (listed.empty()) ++carved, carved_bytes += f->size;
      else if (listed == "@carved") here.push_back(f);
      continue;
    }
    const std::string_view d = trim_slashes(f->dir ? std::string_view(*f->dir) : std::string_view());
    if (d == listed) {
      here.push_back(f);
    } else if (listed.empty() || d.starts_with(below)) {
      const std::string_view rest = listed.empty() ? d : d.substr(listed.size() + 1);
      const size_t slash = rest.find('/');
      const std::string sub(d.substr(0, d.size() - rest.size() + (slash == std::string::npos ? rest.size() : slash)));
      ++subs[sub].first;
      subs[sub].second += f->size;
    }
  }
  Json folders = Json::array();
  for (const auto& [p, c] : subs)
    folders.push_back(Json{{"name", std::string(last_part(p))}, {"path", p}, {"files", c.first}, {"bytes", c.second}});
  if (listed.empty() && carved)
    folders.push_back(Json{{"name", "Por assinatura"}, {"path", "@carved"}, {"files", carved}, {"bytes", carved_bytes}});
  ref_sort(here, query.sort ? query.sort : std::optional<std::string>("name"));
  return Json{{"path", listed},
              {"folders", folders},
              {"files", ref_rows(here, query.offset, query.limit)},
              {"total_files", here.size()}};
}

Json ref_selection(const Selection& s, const std::vector<Found>& files) {
  const std::set<uint64_t> ids(s.ids.begin(), s.ids.end()), out(s.exclude.begin(), s.exclude.end());
  uint64_t count = 0, bytes = 0;
  for (const Found& f : files) {
    bool in = false;
    if (out.count(f.id)) {
      in = false;
    } else if (ids.count(f.id)) {
      in = true;
    } else {
      // The longest entry holding the file decides; a taken-out one at equal length.
      size_t best = 0;
      bool found = false;
      for (int include = 1; include >= 0; --include)
        for (const std::string& e : include ? s.folders : s.exclude_folders) {
          const std::string folder(trim_slashes(e));
          const std::string dir(trim_slashes(f.dir.value_or("")));
          const bool holds = folder.empty() || (f.origin == Origin::Carved ? folder == "@carved"
                                                                            : dir == folder || dir.starts_with(folder + "/"));
          if (holds && (!found || folder.size() > best || (folder.size() == best && in && !include))) {
            best = folder.size();
            found = true;
            in = include;
          }
        }
    }
    if (in) {
      ++count;
      bytes += f.size;
    }
  }
  return Json{{"files", count}, {"bytes", bytes}};
}

// ---- random lists and queries ----

const char* const kNames[] = {"IMG_0001.JPG", "img_0001.jpg", "Árvore.png", "árvore.PNG", "ΟΔΟΣ.txt", "οδος.txt",
                              "a",           "A.b",          "ab",         "\u0130stanbul.doc", "zz", "foto (2).jpg",
                              "photo_2023_long_common_prefix_a.jpg", "photo_2023_long_common_prefix_b.jpg", "",
                              // sharing 8 and 16 bytes, differing right after them
                              "abcdefghBa.txt", "abcdefghAb.txt", "ABCDEFGH", "abcdefghA", "abcdefghijklmnop",
                              "abcdefghijklmnopZ", "abcdefghijklmnoP.a"};
const char* const kDirs[] = {"", "/", "a", "a/b", "/a/", "A/B", "fotos (2)", "Fotos/ÁRVORE", "a//b", "ab", "@carved"};
const char* const kCameras[] = {"Canon", "canon", "ΣΟΦΙΑ", ""};
const char* const kTexts[] = {"jpg", "ÁRVORE", " ", "", "a/b", "/", "ΟΔΟΣ", "0001.JPG ", "canon", "(2)", "i\u0307"};
const char* const kFolders[] = {"a", "a/", "@raiz", "@carved", "/a/", "fotos (2)", "", "A"};
const char* const kSorts[] = {"name", "size", "date", "date_asc", "confidence", "Name"};

struct Random {
  std::mt19937_64 rng;
  explicit Random(uint64_t seed) : rng(seed) {}
  uint64_t below(uint64_t n) { return rng() % n; }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <class T, size_t N>
  T pick(T const (&a)[N]) {
    return a[below(N)];
  }
};

Found random_found(Random& r, uint64_t id) {
  test::FoundMaker m = test::file(id).named(r.pick(kNames)).sized(r.below(4) * 1000);
  if (r.chance(80)) m.in(r.pick(kDirs));
  m.cat(static_cast<Category>(r.below(7))).conf(static_cast<Confidence>(r.below(3)));
  m.from(r.chance(25) ? Origin::Carved : static_cast<Origin>(r.below(3)));
  const int64_t days[] = {-1, 0, 19000, 19158, 19500, 19700};
  if (r.chance(30)) m.taken(days[r.below(6)] * 86400 + static_cast<int64_t>(r.below(86400)));
  if (r.chance(40)) m.modified(days[r.below(6)] * 86400);
  if (r.chance(30)) m.created(days[r.below(6)] * 86400);
  if (r.chance(20)) m.accessed(5);
  if (r.chance(40)) m.camera(r.pick(kCameras));
  if (r.chance(40)) m.px(static_cast<uint32_t>(999 + r.below(3)), static_cast<uint32_t>(999 + r.below(3)));
  if (r.chance(30)) m.gps();
  if (r.chance(60)) m.sig(r.below(4));
  return m;
}

Query random_query(Random& r) {
  Query q = default_query();
  if (r.chance(15)) q.category = static_cast<Category>(r.below(7));
  if (r.chance(15)) q.min_confidence = static_cast<Confidence>(r.below(3));
  if (r.chance(10)) q.origin = r.chance(50) ? Origin::Carved : Origin::Ntfs;
  if (r.chance(10)) q.min_size = r.below(4) * 1000;
  if (r.chance(10)) q.max_size = r.below(4) * 1000;
  if (r.chance(30)) q.query = r.pick(kTexts);
  if (r.chance(20)) q.folder = r.pick(kFolders);
  if (r.chance(10)) q.year = r.chance(50) ? 2022 : 1969;
  if (r.chance(10)) q.month = static_cast<uint32_t>(r.below(13));
  if (r.chance(10)) q.undated = r.chance(70);
  if (r.chance(10)) q.camera = r.pick(kCameras);
  if (r.chance(10)) q.min_mp = r.chance(50) ? 1.0 : 0.999;
  if (r.chance(10)) q.has_gps = r.chance(70);
  if (r.chance(40)) q.dedupe = r.chance(80);
  if (r.chance(80)) q.sort = r.pick(kSorts);
  q.offset = r.chance(50) ? 0 : r.below(30);
  q.limit = r.chance(20) ? 0 : 1 + r.below(40);
  return q;
}

// A few queries asked again and again, as the interface does with pages.
TEST(QueryCache, AnswersOnAChangingListMatchThePlainRules) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Random r(seed);
    FoundList list;
    std::vector<Query> queries;
    for (int i = 0; i < 6; ++i) queries.push_back(random_query(r));
    uint64_t next_id = 1;
    for (int step = 0; step < 300; ++step) {
      // Mostly additions, in batches large enough for the radix sorts.
      const uint64_t adds = r.chance(10) ? 80 + r.below(120) : r.below(6);
      for (uint64_t i = 0; i < adds; ++i) list.add(random_found(r, next_id++));
      if (list.size() && r.chance(15)) {
        Found f = list.files()[r.below(list.size())];
        Found g = random_found(r, f.id);
        if (r.chance(50)) g.name = f.name;
        if (g.name == f.name && r.chance(50)) {
          list.change(f.id, [&](Found& h) { h = g; });  // in place, as the enrichment pass writes
        } else {
          list.update(g);
        }
      }
      if (list.size() && r.chance(30))
        list.raise_confidence(list.files()[r.below(list.size())].id, static_cast<Confidence>(r.below(3)));
      Query q = queries[r.below(queries.size())];
      q.offset = r.chance(50) ? 0 : r.below(30);
      const std::vector<Found>& files = list.files();
      ASSERT_EQ(results_page(list.view(), q, &list.query_cache()), ref_results(q, files))
          << "step " << step << " query " << q.query.value_or("-") << " sort " << q.sort.value_or("-");
      const std::string path = r.chance(50) ? "" : r.pick(kDirs);
      ASSERT_EQ(browse_folder(list.view(), path, q, &list.query_cache()), ref_browse(path, q, files))
          << "step " << step << " path " << path;
      if (step % 25 == 0) {
        ASSERT_EQ(compute_facets(list.index()), compute_facets(files)) << "step " << step;
      }
    }
    EXPECT_LE(list.query_cache().size(), 4u);
  }
}

// Long lists by name come out of the list-wide name order, which is kept
// across queries, extended as files arrive and made again after a rename.
TEST(QueryCache, NameOrderKeptAcrossQueriesAndChanges) {
  Random r(9);
  FoundList list;
  uint64_t next_id = 1;
  const auto add = [&](int n) {
    for (int i = 0; i < n; ++i) list.add(random_found(r, next_id++));
  };
  const auto check = [&](const std::string& query_json, const char* step) {
    SCOPED_TRACE(std::string(step) + " " + query_json);
    Query q = query_from_json(query_json);
    q.limit = 5000;
    const Json first = results_page(list.view(), q, &list.query_cache());
    const uint64_t total = first.at("total").get<uint64_t>();
    // The list does not change between the pages: its plain reading is made once.
    const auto want = ref_list(q, list.files());
    for (q.offset = 0; q.offset < total; q.offset += 5000)
      ASSERT_TRUE(is_ref_page(results_page(list.view(), q, &list.query_cache()), want, q)) << q.offset;
  };
  add(12000);
  check(R"({"sort":"name"})", "every file");
  ASSERT_TRUE(list.query_cache().name_order.order);
  EXPECT_EQ(list.query_cache().name_order.order->size(), list.size());
  check(R"({"sort":"name","min_size":2000})", "half of them, order at hand");
  check(R"({"sort":"name","query":"a"})", "a text");
  check(R"({"sort":"name","category":"video"})", "a few, sorted directly");
  add(700);
  check(R"({"sort":"name"})", "after more files");
  check(R"({"sort":"name","dedupe":true,"max_size":1000})", "new query after more files");
  Found same = list.files()[17];
  same.size += 1;
  list.update(same);  // a change that keeps the name
  check(R"({"sort":"name","min_size":1000})", "after a change");
  Found renamed = list.files()[3];
  renamed.name = "\u0394 renamed";
  list.update(renamed);
  check(R"({"sort":"name","min_size":1000})", "after a rename");
  check(R"({"sort":"name"})", "every file after a rename");
  add(50);
  const Json listing = browse_folder(list.view(), "", query_from_json(R"({"limit":5000})"), &list.query_cache());
  EXPECT_EQ(listing, ref_browse("", query_from_json(R"({"limit":5000})"), list.files()));
}

TEST(QueryCache, CopiesStartEmptyAndAnswersStayCorrect) {
  FoundList list;
  for (uint64_t i = 1; i <= 10; ++i) list.add(test::file(i).sized(i));
  const Query q = query_from_json(R"({"sort":"size","limit":3})");
  (void)results_page(list.view(), q, &list.query_cache());
  EXPECT_EQ(list.query_cache().size(), 1u);
  FoundList copy = list;
  EXPECT_EQ(copy.query_cache().size(), 0u);
  copy.add(test::file(11).sized(100));
  EXPECT_EQ(results_page(copy.view(), q, &copy.query_cache()).at("items")[0].at("id"), 11);
  EXPECT_EQ(results_page(list.view(), q, &list.query_cache()).at("items")[0].at("id"), 10);
}

// ---- answers made from snapshots ----

// Limits that send every request of a small list through snapshots and
// spread its builds over threads.
constexpr BuildLimits kSnapshotLimits{3, 64, 0};

// Limits that put a first answer by name of a small list in order only as
// far as its page needs (10 files at least), from snapshots, over threads;
// up to 40 files added since are merged in under the lock.
constexpr BuildLimits kHeadLimits{3, 64, 40, 200, 10};

// Runs a request the way the service does, the mutex held for each step
// only; `locked` runs under the mutex just after the last step, and
// `between` after every step that leaves work.
template <class Request, class Locked>
Json run_steps(Request request, std::mutex& m, FoundList& list, Locked locked,
               const std::function<void()>& between = {}) {
  while (true) {
    {
      std::lock_guard lk(m);
      if (request.step_locked(FoundAccess{list.files(), list.index(), &list.query_cache(), true})) {
        locked();
        break;
      }
    }
    if (between) between();
    request.work();
  }
  return request.take_answer();
}

// A table of queries: the answer made from a snapshot (and built over
// threads) is the answer of the whole list read plainly.
TEST(QueryCache, SnapshotAnswersMatchTheWholeList) {
  Random r(21);
  FoundList list;
  for (uint64_t id = 1; id <= 1200; ++id) list.add(random_found(r, id));
  std::mutex m;
  const char* const queries[] = {
      R"({"sort":"name"})",
      R"({"sort":"size"})",
      R"({"sort":"date"})",
      R"({"sort":"date_asc"})",
      R"({"sort":"confidence"})",
      R"({})",
      R"({"sort":"name","query":"jpg"})",
      R"({"sort":"date","query":"ÁRVORE"})",
      R"({"sort":"name","folder":"a"})",
      R"({"sort":"size","folder":"@raiz"})",
      R"({"sort":"name","dedupe":true})",
      R"({"sort":"date","camera":"canon","dedupe":true})",
      R"({"sort":"confidence","min_confidence":"medium","has_gps":true})",
      R"({"sort":"name","year":2022,"min_mp":1})",
      R"({"sort":"size","undated":true,"origin":"carved"})",
  };
  for (const char* text : queries) {
    SCOPED_TRACE(text);
    Query q = query_from_json(text);
    q.limit = 5000;
    const Json want = ref_results(q, list.files());
    list.query_cache() = QueryCache{};
    EXPECT_EQ(run_steps(AnswerRequest::results(q, kSnapshotLimits), m, list, [] {}), want);
    EXPECT_EQ(results_page(list.view(), q, nullptr), want);
    for (const char* path : {"", "a", "@carved"}) {
      list.query_cache() = QueryCache{};
      EXPECT_EQ(run_steps(AnswerRequest::listing(path, q, kSnapshotLimits), m, list, [] {}), ref_browse(path, q, list.files()))
          << path;
    }
  }
  const Selection selections[] = {
      selection_from_value(Json::parse(R"({"folders":[""]})")),
      selection_from_value(Json::parse(R"({"folders":["a","@carved"],"exclude_folders":["a/b"],"ids":[1,2,3]})")),
      selection_from_value(Json::parse(R"({"folders":["/A/"],"exclude":[5,7]})")),
  };
  for (const Selection& s : selections) {
    EXPECT_EQ(run_steps(SelectionRequest(s, kSnapshotLimits), m, list, [] {}), ref_selection(s, list.files()));
    EXPECT_EQ(selection_totals(list.view(), s), ref_selection(s, list.files()));
  }
}

// Files the scan adds, and changes that a query does not look at, while an
// answer is made from a snapshot join it at the last step; a change it
// does look at makes it be made again. When such changes come after every
// snapshot, the answer is made under the lock: still that of the list as it
// stands at the last step.
TEST(QueryCache, ChangesBetweenSnapshotAndAnswerAreTakenIn) {
  Random r(5);
  FoundList list;
  uint64_t next_id = 1;
  for (; next_id <= 1000; ++next_id) list.add(random_found(r, next_id));
  std::mutex m;
  // The k-th file whose confidence can still be raised.
  const auto raisable = [&](int k) {
    for (const Found& f : list.files())
      if (f.confidence < Confidence::High && k-- == 0) return f.id;
    return uint64_t{0};
  };
  struct Case {
    const char* query;
    std::function<void(int)> change;  // the k-th change, made under the mutex between a snapshot and its work
  };
  const Case cases[] = {
      {R"({"sort":"name"})", [&](int) { for (int i = 0; i < 300; ++i) list.add(random_found(r, next_id++)); }},
      {R"({"sort":"name"})", [&](int k) { list.raise_confidence(raisable(k), Confidence::High); }},
      {R"({"sort":"size"})", [&](int k) {
         list.change(list.files()[11 + k].id, [k](Found& f) { f.camera = "Nova " + std::to_string(k); });
       }},
      {R"({"sort":"date"})", [&](int k) {
         list.change(list.files()[12 + k].id, [k](Found& f) { f.taken = 86400 * (20000 + k); });
       }},
      {R"({"sort":"confidence"})", [&](int k) { list.raise_confidence(raisable(k), Confidence::High); }},
      {R"({"sort":"name","query":"img"})", [&](int k) {
         Found g = list.files()[14 + k];
         g.name = "IMG renamed " + std::to_string(k) + ".jpg";
         list.update(g);
       }},
      {R"({"sort":"name","dedupe":true})", [&](int k) {
         list.change(list.files()[15 + k].id, [k](Found& f) { f.sig = 3 + k; });
       }},
  };
  for (const bool every_time : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.query) + (every_time ? " changed after every snapshot" : " changed once"));
      Query q = query_from_json(c.query);
      q.limit = 5000;
      list.query_cache() = QueryCache{};
      int changes = 0;
      std::vector<Found> at_answer;
      const Json got =
          run_steps(AnswerRequest::results(q, kSnapshotLimits), m, list, [&] { at_answer = list.files(); }, [&] {
            if (changes > 0 && !every_time) return;
            std::lock_guard lk(m);
            c.change(changes++);
          });
      EXPECT_GT(changes, 0);
      EXPECT_EQ(got, ref_results(q, at_answer));
    }
  // A selection count while files are replaced after every snapshot.
  const Selection s = selection_from_value(Json::parse(R"({"folders":["a"]})"));
  int k = 0;
  uint64_t at_answer_files = 0;
  std::vector<Found> at_answer;
  const Json got = run_steps(SelectionRequest(s, kSnapshotLimits), m, list, [&] { at_answer = list.files(); }, [&] {
    std::lock_guard lk(m);
    Found g = list.files()[20 + k];
    g.dir = k % 2 ? "a" : "b";
    g.size += 1000;
    list.update(g);
    list.add(random_found(r, next_id++));
    ++k;
  });
  at_answer_files = at_answer.size();
  EXPECT_GT(k, 0);
  EXPECT_EQ(got, ref_selection(s, at_answer)) << at_answer_files;
}

// The scan adds files the whole time requests are made (and raises
// confidences, which changes files already in snapshots): every answer
// holds every file of the list as it stood at its last step once, in order.
TEST(QueryCache, AnOrderBuiltWhileFilesArriveHoldsEveryFileOnceInOrder) {
  Random setup(8);
  FoundList list;
  std::mutex m;
  for (uint64_t id = 1; id <= 600; ++id) list.add(random_found(setup, id));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> changes{0};
  std::thread scan([&] {
    Random r(9);
    while (!stop) {
      {
        std::lock_guard lk(m);
        // No query below looks at confidences.
        if (list.size() < 2400) list.add(random_found(r, list.size() + 1));
        else list.raise_confidence(list.files()[r.below(list.size())].id, static_cast<Confidence>(r.below(3)));
      }
      ++changes;
      std::this_thread::yield();
    }
  });
  // Each build starts after the scan changed the list once more since its
  // snapshot (it goes on changing it while the build runs).
  const auto after_a_change = [&] {
    const uint64_t seen = changes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (changes == seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  const char* const queries[] = {R"({"sort":"name"})", R"({"sort":"date","query":"a"})", R"({"sort":"size"})",
                                 R"({"sort":"name","folder":"a","dedupe":true})", R"({})"};
  unsigned grown = 0;
  for (int round = 0; round < 4; ++round)
    for (const char* text : queries) {
      SCOPED_TRACE(text);
      Query q = query_from_json(text);
      // The last round asks for short pages, at the front and further on:
      // orders by name put in place only as far as a page needs.
      const bool heads = round == 3;
      const BuildLimits limits = heads ? kHeadLimits : kSnapshotLimits;
      q.limit = heads ? 9 : 5000;
      size_t before = 0;
      {
        std::lock_guard lk(m);
        before = list.size();
      }
      q.offset = heads ? before % 2 * 300 : 0;
      std::vector<Found> at_answer;
      const Json got = run_steps(AnswerRequest::results(q, limits), m, list,
                                 [&] { at_answer = list.files(); }, after_a_change);
      ASSERT_EQ(got, ref_results(q, at_answer)) << "round " << round;
      grown += at_answer.size() > before;
      const Json listing = run_steps(AnswerRequest::listing("", q, limits), m, list,
                                     [&] { at_answer = list.files(); }, after_a_change);
      ASSERT_EQ(listing, ref_browse("", q, at_answer)) << "round " << round;
    }
  stop = true;
  scan.join();
  EXPECT_GT(grown, 0u);
}

// Names of many kinds (few alike, and the test's names that tie, share long
// beginnings or differ only in case) so that a head holds ties and its limit
// falls inside runs of names that agree on their first 8 bytes.
Found varied_found(Random& r, uint64_t id) {
  Found f = random_found(r, id);
  if (r.chance(70)) f.name = (r.chance(50) ? "IMG_" : "Img_") + std::to_string(r.below(3000)) + ".jpg";
  return f;
}

// A first page by name of a long list puts only its first files in order;
// later pages put the rest in order when they reach past them, files added
// between pages join either part, and every page is that of the list read
// plainly.
TEST(QueryCache, AnOrderPutInPlaceOnlyAsFarAsThePagesNeedGivesTheSameRows) {
  Random r(31);
  FoundList list;
  uint64_t next_id = 1;
  for (; next_id <= 1500; ++next_id) list.add(varied_found(r, next_id));
  std::mutex m;
  const char* const queries[] = {
      R"({"sort":"name"})",
      R"({"sort":"name","min_size":1000})",
      R"({"sort":"name","query":"jpg","dedupe":true})",
      R"({"sort":"name","origin":"carved"})",
  };
  unsigned partial = 0;
  for (const char* text : queries)
    for (const char* path : {"-", "", "@carved"}) {
      const bool listing = std::string(path) != "-";
      SCOPED_TRACE(std::string(text) + " " + path);
      Query q = query_from_json(text);
      q.limit = 7;
      list.query_cache() = QueryCache{};
      const auto ask = [&](uint64_t offset) {
        q.offset = offset;
        std::vector<Found> at_answer;
        const auto keep = [&] { at_answer = list.files(); };
        const Json got = listing ? run_steps(AnswerRequest::listing(path, q, kHeadLimits), m, list, keep)
                                 : run_steps(AnswerRequest::results(q, kHeadLimits), m, list, keep);
        EXPECT_EQ(got, listing ? ref_browse(path, q, at_answer) : ref_results(q, at_answer)) << "offset " << offset;
      };
      ask(0);
      Query key = q;
      key.offset = 0;
      key.limit = 0;
      std::optional<std::string> folder;
      if (listing) {
        key.folder.reset();
        folder = path;
      }
      const CachedAnswer* kept = list.query_cache().peek(key, folder);
      ASSERT_NE(kept, nullptr);
      partial += kept->head != kWholeOrder;
      ask(3);
      // A few files, merged under the lock into the head or behind it.
      for (int i = 0; i < 25; ++i) list.add(varied_found(r, next_id++));
      ask(0);
      ask(5);
      // More than the lock takes: from a snapshot.
      for (int i = 0; i < 300; ++i) list.add(varied_found(r, next_id++));
      ask(2);
      ask(400);  // past the head: the rest is put in order
      ask(0);
    }
  // Most of these first pages were put in order only part of the way.
  EXPECT_GE(partial, 6u);
}

// A snapshot reads the list as it was taken, whatever happens to the list
// after: added files, replaced and renamed ones, retags, raised
// confidences, even a list taken over whole.
TEST(FoundIndex, ASnapshotKeepsTheListItWasTakenFrom) {
  FoundList list;
  for (uint64_t id = 1; id <= 5000; ++id) list.add(test::file(id).named("f" + std::to_string(id)).sized(id));
  const IndexSnapshot snap = list.index().snapshot();
  Found renamed = list.files()[4100];
  renamed.name = "Renamed";
  renamed.size = 1;
  list.update(renamed);
  list.change(4102, [](Found& f) { f.taken = 86400; });
  list.raise_confidence(4103, Confidence::High);
  for (uint64_t id = 5001; id <= 9000; ++id) list.add(test::file(id).in("novo"));
  const IndexView& v = snap.view();
  ASSERT_EQ(v.size(), 5000u);
  EXPECT_EQ(v.lowered_name(4100), "f4101");
  EXPECT_EQ(v.keys(4100).size, 4101u);
  EXPECT_FALSE(v.keys(4101).dated());
  EXPECT_EQ(v.keys(4102).confidence, Confidence::Low);
  EXPECT_EQ(v.folder_count(), 0u);
  EXPECT_EQ(list.index().lowered_name(4100), "renamed");
  EXPECT_TRUE(list.index().keys(4101).dated());
  EXPECT_EQ(list.index().keys(4102).confidence, Confidence::High);
  list.assign({});
  EXPECT_EQ(snap.view().lowered_name(4999), "f5000");
}

}  // namespace
}  // namespace zelto
