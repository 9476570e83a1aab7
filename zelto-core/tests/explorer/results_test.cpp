/*
 * Runs the result list code on small hand-made file lists and on long seeded ones. The table tests
 * send JSON query text through query_from_json and results_page, then check the ids on the page
 * and the total, first without a cache and then twice with one. The long ordering tests give
 * sort_results a list of positions into the files and compare it with std::stable_sort under a
 * plainly written rule, so ties are checked as well. The remaining tests call the row, filter and
 * name comparison functions directly. A view needs both the files and an index built from that
 * same list, so each test makes the files first, then the index, then the view.
 */
#include "explorer/results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "support/found_maker.hpp"
#include "text/lower.hpp"
#include "types/query.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using test::file;

// These four are midnight UTC, and the year and month cases depend on that: read in a zone west of
// UTC, 2024-06-01 00:00 would fall in May and the June cases would change.
constexpr int64_t kJun2023 = 1686355200;  // 2023-06-10
constexpr int64_t kJun2024 = 1717200000;  // 2024-06-01
constexpr int64_t kJan2024 = 1705276800;  // 2024-01-15
constexpr int64_t kJun2022 = 1656547200;  // 2022-06-30

// Keeps row order and repeated ids, so comparing the result also checks the sort. The at() call
// throws on a row without an id, which fails the test instead of shortening the list.
std::vector<uint64_t> results_ids_of(const Json& rows) {
  std::vector<uint64_t> ids;
  for (const Json& r : rows) ids.push_back(r.at("id").get<uint64_t>());
  return ids;
}

// The null pointer means no cache, so this is the plain answer that the cached ones are measured
// against. The index lasts only for the call, while the returned Json owns its values and can
// outlive it.
Json page(const std::vector<Found>& files, const std::string& query_json) {
  const FoundIndex index(files);
  return results_page(FoundView{files, index}, query_from_json(query_json), nullptr);
}

struct Case {
  const char* name;
  std::vector<Found> files;
  std::string query;
  std::vector<uint64_t> want;  // ids of the page, in order
  // Counts the files that pass the filter, not the rows on the page. The two agree in these tables
  // because no case comes near the default limit of 200 rows; LimitsAndOffsets has cases where
  // they differ.
  uint64_t total;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = page(c.files, c.query);
    EXPECT_EQ(results_ids_of(answer.at("items")), c.want);
    EXPECT_EQ(answer.at("total").get<uint64_t>(), c.total);
    // The same with a cache, twice: the second answer comes from it.
    const FoundIndex index(c.files);
    // A new cache for each case, so that no case can be answered from what an earlier one with
    // other files left behind. The query is parsed again in each round, so a hit can't depend on
    // getting the same query object.
    QueryCache cache;
    for (int round = 0; round < 2; ++round) {
      const Json cached = results_page(FoundView{c.files, index}, query_from_json(c.query), &cache);
      EXPECT_EQ(cached, answer) << "round " << round;
    }
  }
}

TEST(ResultFilter, FieldByField) {
  // The size of file 1 sits exactly on the bounds used below: min_size 5000 keeps 1 and 2,
  // max_size 5000 keeps 1 and 3. None of the three has a date, so reading "undated": false as
  // "dated files only" would leave an empty page.
  const std::vector<Found> mix = {
      file(1).cat(Category::Image).conf(Confidence::High).from(Origin::Ntfs).sized(5000),
      file(2).cat(Category::Document).conf(Confidence::Medium).from(Origin::Fat).sized(30720),
      file(3).cat(Category::Image).conf(Confidence::Low).carved().sized(100),
  };
  run({
      {"no query passes everything in found order", mix, "{}", {1, 2, 3}, 3},
      {"category", mix, R"({"category":"image"})", {1, 3}, 2},
      {"minimum confidence is at least", mix, R"({"min_confidence":"medium"})", {1, 2}, 2},
      {"minimum confidence low is everything", mix, R"({"min_confidence":"low"})", {1, 2, 3}, 3},
      {"origin", mix, R"({"origin":"fat"})", {2}, 1},
      {"origin carved", mix, R"({"origin":"carved"})", {3}, 1},
      {"minimum size inclusive", mix, R"({"min_size":5000})", {1, 2}, 2},
      {"maximum size inclusive", mix, R"({"max_size":5000})", {1, 3}, 2},
      {"contradicting sizes pass nothing", mix, R"({"min_size":6000,"max_size":5000})", {}, 0},
      {"fields combine with and", mix, R"({"category":"image","min_size":1000})", {1}, 1},
      {"has_gps false is absent", mix, R"({"has_gps":false})", {1, 2, 3}, 3},
      {"undated false is absent", mix, R"({"undated":false})", {1, 2, 3}, 3},
      {"dedupe false is absent", mix, R"({"dedupe":false})", {1, 2, 3}, 3},
  });
}

// Together the cases fix the text that is searched: the dir without its trailing slashes, a "/" if
// there is a dir at all, the name, a blank, then the camera, all lowered. The blank is there even
// without a camera, which is why a query of one blank finds every file.
TEST(ResultFilter, TextLooksAtFolderNameAndCameraInAnyCase) {
  // File 2 is searched as "fotos/árvores/a.jpg " and file 5 as "dir/d.jpg nikon". The dir of file
  // 6 shrinks to nothing but still adds its slash, giving "/e.jpg ", while file 3 has no dir and
  // so no slash.
  const std::vector<Found> files = {
      file(1).named("árvore.jpg").in("x"),
      file(2).named("a.jpg").in("fotos/ÁRVORES/"),
      file(3).named("b.jpg").camera("Câmera Árvore"),
      file(4).named("c.jpg").in("outra"),
      file(5).named("d.jpg").in("dir").camera("Nikon"),
      file(6).named("e.jpg").in("/"),
  };
  run({
      {"accented capitals find small letters everywhere", files, R"({"query":"ÁRVORE"})", {1, 2, 3}, 3},
      {"one blank matches every file", files, R"({"query":" "})", {1, 2, 3, 4, 5, 6}, 6},
      {"empty text is no test", files, R"({"query":""})", {1, 2, 3, 4, 5, 6}, 6},
      {"across folder and name", files, R"({"query":"outra/C.JPG"})", {4}, 1},
      {"trailing slash of the dir is not in the path", files, R"({"query":"árvores/a.jpg"})", {2}, 1},
      {"across name and camera", files, R"({"query":"jpg nik"})", {5}, 1},
      {"name then blank without camera", files, R"({"query":"c.jpg "})", {4}, 1},
      {"a dir of slashes gives a leading slash", files, R"({"query":"/e.jpg"})", {6}, 1},
      {"no dir gives no slash", files, R"({"query":"/b.jpg"})", {}, 0},
      {"text is not trimmed", files, R"({"query":" nikon"})", {5}, 1},
      {"no match", files, R"({"query":"zzz"})", {}, 0},
  });
}

// A folder takes in its subfolders, but the match must end at a "/" or at the end of the dir, or
// "a" would also take "ab". The names starting with "@" are special: @raiz leaves out file 6,
// which has no dir but is carved, and @carved takes file 7 although it also lies in "a".
TEST(ResultFilter, FolderFilter) {
  const std::vector<Found> files = {
      file(1).in("a"),
      file(2).in("a/b"),
      file(3).in("ab"),
      file(4).in(""),
      file(5),
      file(6).carved(),
      file(7).carved().in("a"),
      file(8).in("a/"),
      file(9).in("/a/c"),
      file(10).in("/"),
  };
  // Folders are compared without their leading and trailing "/": the dir
  // "/a/c" an ext4 or XFS reader gives lies in the folder "a" the facets name.
  run({
      {"a holds a and a/b, not ab", files, R"({"folder":"a"})", {1, 2, 7, 8, 9}, 5},
      {"a/ is the folder a", files, R"({"folder":"a/"})", {1, 2, 7, 8, 9}, 5},
      {"/a/c is the folder a/c", files, R"({"folder":"/a/c"})", {9}, 1},
      {"@raiz: empty, only slashes or no dir, never carved", files, R"({"folder":"@raiz"})", {4, 5, 10}, 3},
      {"@carved: carved files whatever their dir", files, R"({"folder":"@carved"})", {6, 7}, 2},
      {"a carved file with a dir is tested like others", files, R"({"folder":"a","origin":"carved"})", {7}, 1},
      {"unknown folder", files, R"({"folder":"zzz"})", {}, 0},
  });
}

TEST(ResultFilter, DatesCamerasPixelsGps) {
  // File 1 has a taken time in 2023 and a modified time in 2024, so it shows which of them counts.
  // A time of -1 is a real date one second before 1970 and not a mark for "no date"; its day must
  // be rounded down, since rounding toward zero would give 1970-01-01.
  const std::vector<Found> files = {
      file(1).taken(kJun2023).modified(kJan2024),
      file(2).modified(kJun2024),
      file(3).created(kJan2024),
      file(4).accessed(kJun2024),
      file(5).created(kJun2022),
      file(6).taken(-1),
  };
  // Modified or created stands in when there is no taken time, but accessed does not, so file 4
  // counts as undated. An impossible month is still applied as a test and passes nothing; it is
  // not ignored.
  run({
      {"year uses taken first", files, R"({"year":2023})", {1}, 1},
      {"year 2024", files, R"({"year":2024})", {2, 3}, 2},
      {"month 6 without year: every June", files, R"({"month":6})", {1, 2, 5}, 3},
      {"year and month", files, R"({"year":2024,"month":6})", {2}, 1},
      {"negative time is 1969-12-31", files, R"({"year":1969,"month":12})", {6}, 1},
      {"accessed alone is undated", files, R"({"undated":true})", {4}, 1},
      {"year with undated passes nothing", files, R"({"year":2024,"undated":true})", {}, 0},
      {"month 13 passes nothing", files, R"({"month":13})", {}, 0},
  });
  // Files 1 and 2 lie on either side of one megapixel: 1000 x 1000 is 1000000 pixels and 999 x
  // 1001 is 999999. File 3 has a camera that is an empty text and file 4 has none, and the camera
  // filter must keep these apart.
  const std::vector<Found> photos = {
      file(1).px(1000, 1000).camera("Canon").gps(),
      file(2).px(999, 1001).camera("canon"),
      file(3).camera(""),
      file(4),
  };
  // A bound of 0 still counts as given, so files without a pixel size drop out. The camera filter
  // compares exactly, unlike the text search, which ignores case.
  run({
      {"min_mp 0 still needs a pixel size", photos, R"({"min_mp":0})", {1, 2}, 2},
      {"1000 x 1000 is one megapixel, 999 x 1001 is not", photos, R"({"min_mp":1})", {1}, 1},
      {"fractional megapixels", photos, R"({"min_mp":0.999999})", {1, 2}, 2},
      {"camera exact, case counts", photos, R"({"camera":"Canon"})", {1}, 1},
      {"empty camera is a camera", photos, R"({"camera":""})", {3}, 1},
      {"unknown camera", photos, R"({"camera":"Nikon"})", {}, 0},
      {"gps", photos, R"({"has_gps":true})", {1}, 1},
  });
}

// Files are duplicates when both signature and size agree: file 4 shares signature 7 but has 11
// bytes, so it stays. Files 5 and 6 have equal sizes but no signature, and are not merged.
TEST(ResultFilter, DedupeKeepsTheFirstInFoundOrder) {
  const std::vector<Found> files = {
      file(1).sig(7).sized(10).modified(100),
      file(2).sig(7).sized(10).modified(300),
      file(3).sig(7).sized(10).modified(200),
      file(4).sig(7).sized(11),
      file(5).sized(10),
      file(6).sized(10),
  };
  // The order of steps is filter, dedupe, sort. If dedupe came after the sort, file 2 (date 300)
  // would replace file 1 in the second case; if it came before the filter, file 1 would push out
  // file 3 in the third case and the page would be empty.
  run({
      {"three equal: the first stays", files, R"({"dedupe":true})", {1, 4, 5, 6}, 4},
      {"also when date puts a later one first", files, R"({"dedupe":true,"sort":"date"})", {1, 4, 5, 6}, 4},
      {"the first that passes the filter stays", files, R"({"dedupe":true,"min_size":10,"year":1970,"query":"f3"})",
       {3}, 1},
      {"without dedupe all", files, R"({"sort":"date"})", {2, 3, 1, 4, 5, 6}, 6},
  });
}

TEST(ResultOrders, TheFiveSorts) {
  // The ids are out of sequence, so found order (5, 2, 9, 1, 3, 4) can't be taken for id order.
  // The lowered names put "a.jpg" before "ab" because "." is a smaller byte than "b", and "á.jpg"
  // last because its first byte is 0xc3.
  const std::vector<Found> files = {
      file(5).named("b.JPG").sized(10).conf(Confidence::Low).modified(200),
      file(2).named("Á.jpg").sized(30).conf(Confidence::High),
      file(9).named("a.jpg").sized(30).conf(Confidence::High).modified(200),
      file(1).named("B.jpg").sized(20).conf(Confidence::Medium).modified(100),
      file(3).named("ab").sized(10).conf(Confidence::High).taken(300),
      file(4).named("a").sized(5).conf(Confidence::Low),
  };
  run({
      {"name: lowered, byte by byte, prefix first, ties in found order", files, R"({"sort":"name"})",
       {4, 9, 3, 5, 1, 2}, 6},
      {"size: largest first, ties in found order", files, R"({"sort":"size"})", {2, 9, 1, 5, 3, 4}, 6},
      {"date: newest first, equal dates by id, undated by id at the end", files, R"({"sort":"date"})",
       {3, 5, 9, 1, 2, 4}, 6},
      {"date_asc: oldest first, undated still last", files, R"({"sort":"date_asc"})", {1, 5, 9, 3, 2, 4}, 6},
      {"confidence: highest first, then largest", files, R"({"sort":"confidence"})", {2, 9, 3, 1, 5, 4}, 6},
      {"a sort text differing in case keeps found order", files, R"({"sort":"Name"})", {5, 2, 9, 1, 3, 4}, 6},
      {"unknown sort keeps found order", files, R"({"sort":"random"})", {5, 2, 9, 1, 3, 4}, 6},
  });
}

TEST(ResultPages, LimitsAndOffsets) {
  std::vector<Found> files;
  // Each id is its position plus one, so the first row at offset 5990 must have id 5991.
  for (uint64_t i = 1; i <= 6000; ++i) files.push_back(file(i));
  struct PageCase {
    const char* name;
    std::string query;
    size_t rows;
    // Id of the first row; for an empty page it is a filler that isn't compared.
    uint64_t first;
  };
  // The limit is held between 1 and 5000. The largest 64-bit number tests for overflow: 5999 plus
  // that limit wraps round to 5998, an end before the start, yet the one remaining row must still
  // come out.
  const PageCase cases[] = {
      {"absent limit: 200", "{}", 200, 1},
      {"limit 0: one row", R"({"limit":0})", 1, 1},
      {"limit 10000: 5000 rows", R"({"limit":10000})", 5000, 1},
      {"offset", R"({"offset":5990,"limit":50})", 10, 5991},
      {"offset at the end", R"({"offset":6000})", 0, 0},
      {"offset far beyond", R"({"offset":18446744073709551615})", 0, 0},
      {"huge limit after an offset", R"({"offset":5999,"limit":18446744073709551615})", 1, 6000},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = page(files, c.query);
    EXPECT_EQ(answer.at("total").get<uint64_t>(), 6000u);
    // This must be an ASSERT, because the const operator[] below doesn't check its range. A wrong
    // row count ends the test here instead of reading past the end of the items.
    ASSERT_EQ(answer.at("items").size(), c.rows);
    if (c.rows) {
      EXPECT_EQ(answer.at("items")[0].at("id").get<uint64_t>(), c.first);
    }
  }
}

// The rows are compared as text, which works because nlohmann::json keeps object keys sorted by
// name, whatever order they were set in. A new key in the row therefore has to be added to both
// texts at its alphabetical place.
TEST(ResultRows, KeysAndNulls) {
  const Found full = file(42)
                         .named("IMG.JPG")
                         .in("DCIM")
                         .cat(Category::Image)
                         .sized(1234)
                         .from(Origin::Exfat)
                         .conf(Confidence::Medium)
                         .modified(10)
                         .created(5)
                         .accessed(20)
                         .taken(-3)
                         .camera("Canon")
                         .px(640, 480)
                         .gps()
                         .sig(99)
                         .note("parcial");
  // "when" is the date the filters go by: taken, -3, wins over the modified and created times.
  // "ext" stays empty although the name ends in ".JPG", so it isn't worked out from the name, and
  // the signature has no key in the row.
  EXPECT_EQ(found_to_row(full).dump(),
            R"({"accessed":20,"camera":"Canon","category":"image","confidence":"medium","created":5,"dir":"DCIM",)"
            R"("ext":"","gps":true,"id":42,"modified":10,"name":"IMG.JPG","note":"parcial","origin":"exfat",)"
            R"("px":[640,480],"size":1234,"taken":-3,"when":-3})");
  // Optional fields that aren't set become null, while gps becomes false and ext an empty text.
  // With only a created time, "when" takes that.
  EXPECT_EQ(found_to_row(file(1).created(7)).dump(),
            R"({"accessed":null,"camera":null,"category":"image","confidence":"low","created":7,"dir":null,)"
            R"("ext":"","gps":false,"id":1,"modified":null,"name":"f1","note":null,"origin":"ntfs","px":null,)"
            R"("size":100,"taken":null,"when":7})");
  // An empty dir stays empty, not null.
  EXPECT_EQ(found_to_row(file(1).in("")).at("dir"), Json(""));
}

// Whole orders of lists long enough for the radix passes, against a
// comparison sort of the rules: names drawn from few letters so that many
// share long beginnings (and differ right after 8 or 16 bytes), repeated
// sizes, dates and ids.
TEST(ResultOrders, LongListsMatchAComparisonSort) {
  // The fixed seed gives the same files on every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  const char* const letters[] = {"a", "A", "b", "\u00e1", "\u00c1", ".", "\u03a3"};
  std::vector<Found> files;
  for (uint64_t i = 0; i < 6000; ++i) {
    std::string name;
    const size_t len = rng() % 24;
    // The first 16 letters are one byte each, so k is also a byte offset there; two-byte letters
    // start at 16. Once lowered, the first 8 bytes are all "a" and only bytes 8 to 11 vary, so the
    // names of 16 letters or more (about a third) fall into just 16 different beginnings.
    for (size_t k = 0; k < len; ++k) {
      // Case only in the first 8 bytes and in the 4 after the first 12, so
      // runs of names sharing 8 and 16 lowered bytes are long.
      const bool case_only = k < 8 || (k >= 12 && k < 16);
      name += case_only ? letters[rng() % 2] : k < 16 ? (rng() % 2 ? "a" : "b") : letters[rng() % 7];
    }
    // With 6000 files and only 3000 possible ids, ids must repeat, so two files can agree in both
    // date and id and be left to their list order. Dates run from -3 to 3, which checks that
    // negative keys sort below zero, and about a quarter of the files get none.
    auto m = file(rng() % 3000).named(name).sized(rng() % 5).conf(static_cast<Confidence>(rng() % 3));
    if (rng() % 4) m.modified(static_cast<int64_t>(rng() % 7) - 3);
    files.push_back(m);
  }
  const FoundIndex index(files);
  const FoundView view{files, index};
  // Having a date is compared before the dates themselves, so undated files come last in both
  // directions, and equal dates go by rising id in both. Looking at modified alone is enough only
  // because these files get no other date.
  const auto date_less = [&](bool newest) {
    // The flag is captured by value because the returned lambda outlives the call that holds the
    // parameter.
    return [&files, newest](uint32_t a, uint32_t b) {
      const auto da = files[a].modified, db = files[b].modified;
      if (da.has_value() != db.has_value()) return da.has_value();
      if (da && *da != *db) return newest ? *da > *db : *da < *db;
      return files[a].id < files[b].id;
    };
  };
  struct Order {
    const char* sort;
    std::function<bool(uint32_t, uint32_t)> less;
  };
  // Name, size and confidence have no rule for ties here: stable_sort leaves equal files in list
  // order, which is what sort_results must do too. The names are compared by std::string, which
  // orders bytes as unsigned, so "á" comes after "z".
  const Order orders[] = {
      {"name", [&](uint32_t a, uint32_t b) { return unicode_lower(files[a].name) < unicode_lower(files[b].name); }},
      {"size", [&](uint32_t a, uint32_t b) { return files[a].size > files[b].size; }},
      {"date", date_less(true)},
      {"date_asc", date_less(false)},
      {"confidence",
       [&](uint32_t a, uint32_t b) {
         // Relies on the values of Confidence rising from low to high.
         if (files[a].confidence != files[b].confidence) return files[a].confidence > files[b].confidence;
         return files[a].size > files[b].size;
       }},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.sort);
    // The list length may decide which way of sorting is taken, so the same rules are checked on a
    // long, a middling and a short list.
    for (size_t n : {size_t{6000}, size_t{700}, size_t{63}}) {
      Positions got, want;
      // 7 and 6000 share no factor, so no position comes twice. A length of 6000 covers every
      // file, while 700 gives every seventh position up to 4893, a list with gaps.
      for (uint32_t p = 0; p < n; ++p) got.push_back(p * 7 % 6000);
      // Puts the positions back in found order, so that ties kept in list order are also ties in
      // found order.
      std::sort(got.begin(), got.end());
      want = got;
      sort_results(view, got, std::string(o.sort));
      std::stable_sort(want.begin(), want.end(), o.less);
      EXPECT_EQ(got, want) << n;
    }
  }
}

// Found files mostly arrive in the order of some key (their id, a date, a
// size): keys already in order take a short way that must give the same
// order, ties included.
TEST(ResultOrders, KeysAlreadyInOrderMatchAComparisonSort) {
  std::vector<Found> files;
  // Each key rises with the position but stays equal over a run: 100 files share a size and 10
  // share a date.
  for (uint64_t i = 0; i < 3000; ++i)
    files.push_back(file(i + 1).named("f" + std::to_string(i / 3)).sized(i / 100).modified(static_cast<int64_t>(i / 10)));
  const FoundIndex index(files);
  const FoundView view{files, index};
  const std::pair<const char*, std::function<bool(uint32_t, uint32_t)>> orders[] = {
      {"size", [&](uint32_t a, uint32_t b) { return files[a].size > files[b].size; }},
      {"date", [&](uint32_t a, uint32_t b) {
         return *files[a].modified != *files[b].modified ? *files[a].modified > *files[b].modified
                                                         : files[a].id < files[b].id;
       }},
      {"date_asc", [&](uint32_t a, uint32_t b) {
         return *files[a].modified != *files[b].modified ? *files[a].modified < *files[b].modified
                                                         : files[a].id < files[b].id;
       }},
      {"confidence", [&](uint32_t a, uint32_t b) { return files[a].size > files[b].size; }},
  };
  for (const auto& [sort, less] : orders) {
    SCOPED_TRACE(sort);
    // Both directions are needed, since a rising list suits date_asc and a falling one suits size
    // and date. In the falling list the dates are already newest first, yet ids must still rise
    // within a date: positions 2999 to 2990 have to come out as 2990 to 2999. For size, the same
    // run of ties keeps its falling order.
    for (bool reversed : {false, true}) {
      Positions got(files.size());
      for (uint32_t p = 0; p < got.size(); ++p) got[p] = reversed ? static_cast<uint32_t>(got.size() - 1 - p) : p;
      Positions want = got;
      sort_results(view, got, std::string(sort));
      std::stable_sort(want.begin(), want.end(), less);
      EXPECT_EQ(got, want) << reversed;
    }
  }
}

TEST(ResultOrders, NameComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"a", "B", true}, {"B", "a", false}, {"ab", "AB", false}, {"a", "ab", true},
      {"Z", "á", true},  // by bytes of the lowered names: "z" < "\xc3\xa1"
      {"\u0130", "i", false}, {"i", "\u0130", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(cmp_name_folded(file(1).named(c.a), file(2).named(c.b)), c.less);
  }
}

// Names the sort by name reads in several rounds: ones that share 8, 16 or
// more than 256 bytes, that end where a round ends, that hold zero bytes
// (sorting before their own padding), and equal names (kept in the list's
// order); lists in found order, dense and sparse, and lists in any order.
TEST(ResultOrders, NamesSharingLongBeginnings) {
  std::mt19937_64 rng(3);
  const std::string long_start(300, 'x');
  // Stems with zero bytes need an explicit length, because building from a plain literal would
  // stop at the first zero. "abcdefgh" and "abcdefgh" with zeros behind it look the same once
  // padded, so only their lengths can put the shorter one first.
  const std::string stems[] = {"", "abcdefgh", "abcdefghijklmnop", long_start, std::string("ab\0", 3),
                               std::string("abcdefgh\0\0", 10), std::string("abcdefgh") + std::string(8, '\0'),
                               "ABCDEFGH"};
  const char* const tails[] = {"", "a", "b", "\u00c1", "zz", "aaaaaaaab", "aaaaaaaa"};
  std::vector<Found> files;
  for (uint64_t i = 0; i < 3000; ++i) {
    std::string name = stems[rng() % std::size(stems)];
    // Adds up to two tails. That makes at most 8 x 57 = 456 different names for 3000 files, so
    // many are bound to be equal.
    for (size_t k = rng() % 3; k > 0; --k) name += tails[rng() % std::size(tails)];
    files.push_back(file(i + 1).named(name));
  }
  const FoundIndex index(files);
  const FoundView view{files, index};
  const auto less = [&](uint32_t a, uint32_t b) { return unicode_lower(files[a].name) < unicode_lower(files[b].name); };
  std::vector<Positions> lists;
  Positions dense(files.size());
  for (uint32_t p = 0; p < dense.size(); ++p) dense[p] = p;
  lists.push_back(dense);
  Positions sparse;
  for (uint32_t p = 0; p < files.size(); p += 5) sparse.push_back(p);
  lists.push_back(sparse);
  Positions shuffled = dense;
  // std::shuffle may give another order with another standard library. That does no harm, as both
  // sorts start from the same list. Equal names must now keep this shuffled order and not go back
  // to found order.
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  lists.push_back(shuffled);
  lists.push_back(Positions(shuffled.begin(), shuffled.begin() + 50));  // a comparison sort's length
  for (const Positions& list : lists) {
    Positions got = list, want = list;
    sort_results(view, got, std::string("name"));
    std::stable_sort(want.begin(), want.end(), less);
    EXPECT_EQ(got, want) << list.size();
  }
}

// The text to search for comes from the third argument, already lowered, and not from the query:
// "{}" has no text, yet "nikon" fails. No value means no text test, and an empty text passes too.
TEST(ResultFilter, MatchesQueryOnItsOwn) {
  const Found f = file(1).named("Foto.JPG").in("Viagem").camera("Canon").sized(10);
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> lowered;
    bool want;
  };
  const Case cases[] = {
      {"text given lowered", "{}", "viagem/foto", true},
      {"text absent", R"({"min_size":10})", std::nullopt, true},
      {"empty text", "{}", "", true},
      {"text missing", "{}", "nikon", false},
      {"other field fails first", R"({"max_size":9})", "foto", false},
      {"folder", R"({"folder":"Viagem"})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches_query(query_from_json(c.query), f, c.lowered), c.want);
  }
}

// The sort in the query is ignored: by size the file of 500 bytes would come first. The results
// point into the caller's vector, as the address checks show, so they hold only while that vector
// lives and its elements stay in place.
TEST(ResultFilter, FilterFoundGivesReferencesInFoundOrder) {
  const std::vector<Found> files = {file(3).sized(5), file(1).sized(50), file(2).sized(500)};
  const auto kept = filter_found(query_from_json(R"({"min_size":50,"sort":"size"})"), files);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], &files[1]);
  EXPECT_EQ(kept[1], &files[2]);
}

}  // namespace
}  // namespace zelto
