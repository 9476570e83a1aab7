/*
 * Checks the service methods that answer questions about what a job has found, calling them
 * through dispatch with JSON as a client would. Each test fills a job's found list directly, with
 * no scan and a null source, then compares error texts, totals and folder counts. Additions to the
 * list are made under the job's mutex, which matters most in the last test, where a thread adds
 * files while requests run. selected_found is the exception: it is called directly on a list of
 * its own.
 */
#include "service/result_methods.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/dispatch.hpp"
#include "support/found_maker.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using test::file;

// The source can stay null because the requests made here work from the found list and never read
// file contents.
JobPtr filled_job(Service& s, const std::vector<Found>& files) {
  JobPtr job = s.new_job(JobKind::Scan, "/dev/sdz", nullptr);
  std::lock_guard lk(job->mutex);
  for (const Found& f : files) job->inner.found.add(f);
  return job;
}

TEST(ResultMethods, ParametersAndErrors) {
  Service s;
  JobPtr job = filled_job(s, {file(1).sized(10), file(2).sized(20).in("a")});
  const std::string id = job->id;
  struct Case {
    const char* name;
    const char* method;
    Json params;
    std::string error;  // empty: answers
  };
  // Error texts are compared whole, so a changed word fails. The two cases about reading order
  // leave out 'job' on purpose: if the job were looked up first, they would report the missing
  // parameter instead of the bad JSON.
  const Case cases[] = {
      {"results without job", "results", Json::object(), "parâmetro 'job' ausente"},
      {"results of an unknown job", "results", Json{{"job", "j9"}}, "job j9 não existe"},
      {"results: a null query fails", "results", Json{{"job", id}, {"query", nullptr}},
       "JSON inválido: invalid type: null, expected struct Query"},
      {"results: the query is read before the job", "results", Json{{"query", 5}},
       "JSON inválido: invalid type: integer `5`, expected struct Query"},
      {"results: a bad field", "results", Json{{"job", id}, {"query", {{"limit", nullptr}}}},
       "JSON inválido: invalid type: null, expected usize"},
      {"browse: a null query is absent", "browse", Json{{"job", id}, {"query", nullptr}}, ""},
      {"browse: path not text is the root", "browse", Json{{"job", id}, {"path", 3}}, ""},
      {"browse without job", "browse", Json{{"path", "a"}}, "parâmetro 'job' ausente"},
      {"facets of an unknown job", "facets", Json{{"job", "j0"}}, "job j0 não existe"},
      {"selection_count: a null selection fails", "selection_count", Json{{"job", id}, {"selection", nullptr}},
       "JSON inválido: invalid type: null, expected struct Selection"},
      {"selection_count: a bad selection", "selection_count", Json{{"job", id}, {"selection", {{"ids", nullptr}}}},
       "JSON inválido: invalid type: null, expected a sequence"},
      {"selection_count: selection read before the job", "selection_count", Json{{"selection", {{"ids", {-2}}}}},
       "JSON inválido: invalid value: integer `-2`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of([&] { (void)dispatch(s, c.method, c.params); }), c.error);
  }
  // No selection counts nothing, while the folder "" stands for the root and takes in everything
  // below it: 10 + 20 = 30 bytes.
  EXPECT_EQ(dispatch(s, "selection_count", Json{{"job", id}}), (Json{{"files", 0}, {"bytes", 0}}));
  EXPECT_EQ(dispatch(s, "selection_count", Json{{"job", id}, {"selection", {{"folders", {""}}}}}),
            (Json{{"files", 2}, {"bytes", 30}}));
  EXPECT_EQ(dispatch(s, "results", Json{{"job", id}}).at("total"), 2);
  EXPECT_EQ(dispatch(s, "browse", Json{{"job", id}, {"path", "/a/"}}).at("path"), "a");
}

// What the interface relies on: results, facets, browse and selection_count
// of one job agree with each other.
TEST(ResultMethods, AnswersAgreeWithEachOther) {
  Service s;
  std::vector<Found> files;
  // "DCIM" and "/DCIM/" differ only in slashes, "" is the root itself, and "DCIM/100CANON" gives a
  // second level to descend into.
  const char* dirs[] = {"DCIM", "DCIM/100CANON", "Documentos", "", "fotos (2)", "/DCIM/"};
  for (uint64_t i = 1; i <= 300; ++i) {
    auto m = file(i).sized(i * 37).cat(static_cast<Category>(i % 7));
    // Multiples of 5 are carved (60 of 300). Of the rest, multiples of 11 get no folder call at
    // all, so i = 11 keeps the maker's default, while i = 6 goes to dirs[0].
    if (i % 5 == 0) m.carved();
    else if (i % 11) m.in(dirs[i % 6]);
    files.push_back(m);
  }
  JobPtr job = filled_job(s, files);
  const Json params{{"job", job->id}};
  const Json facets = dispatch(s, "facets", params);
  const Json results = dispatch(s, "results", params);
  uint64_t by_category = 0;
  for (const auto& [name, n] : facets.at("categories").items()) by_category += n.get<uint64_t>();
  EXPECT_EQ(results.at("total").get<uint64_t>(), by_category);
  EXPECT_EQ(facets.at("total").get<uint64_t>(), 300u);

  const Json root = dispatch(s, "browse", params);
  // total_files covers only files lying directly in the folder, so adding each subfolder's count
  // must reach 300 with no file missed or counted twice.
  uint64_t listed = root.at("total_files").get<uint64_t>();
  for (const Json& sub : root.at("folders")) {
    listed += sub.at("files").get<uint64_t>();
    const Json count = dispatch(s, "selection_count", Json{{"job", job->id}, {"selection", {{"folders", {sub.at("path")}}}}});
    EXPECT_EQ(count.at("files"), sub.at("files")) << sub.dump();
    EXPECT_EQ(count.at("bytes"), sub.at("bytes")) << sub.dump();
    const Json inside = dispatch(s, "browse", Json{{"job", job->id}, {"path", sub.at("path")}});
    // The same sum one level down: direct files plus deeper folders must equal what the parent
    // listed for this folder.
    uint64_t below = inside.at("total_files").get<uint64_t>();
    for (const Json& deeper : inside.at("folders")) below += deeper.at("files").get<uint64_t>();
    EXPECT_EQ(below, sub.at("files").get<uint64_t>()) << sub.dump();
  }
  EXPECT_EQ(listed, 300u);
  EXPECT_EQ(dispatch(s, "selection_count", Json{{"job", job->id}, {"selection", {{"folders", {""}}}}}).at("files"), 300);
  // Relies on the carved files' folder being listed last at the root.
  EXPECT_EQ(facets.at("carved"), root.at("folders").back().at("files"));
}

TEST(ResultMethods, SelectedFoundFollowsTheIds) {
  FoundList list;
  for (uint64_t id : {3, 7, 5}) list.add(file(id));
  std::vector<uint64_t> got;
  // The result follows the request, not the list: 99 is unknown and skipped, and 7 is asked for
  // twice and comes back twice.
  for (const Found& f : selected_found(list, {7, 99, 7, 3})) got.push_back(f.id);
  EXPECT_EQ(got, (std::vector<uint64_t>{7, 7, 3}));
  EXPECT_TRUE(selected_found(list, {}).empty());
}

// Requests while a scan thread adds files: every answer is one state of the
// list, and later calls see more files.
TEST(ResultMethods, ConcurrentRequestsWhileAJobAddsFiles) {
  Service s;
  JobPtr job = s.new_job(JobKind::Scan, "/dev/sdz", nullptr);
  std::atomic<bool> done{false};
  constexpr uint64_t kFiles = 3000;
  std::thread scan([&] {
    for (uint64_t i = 1; i <= kFiles; ++i) {
      // Locked once per file rather than around the loop, so requests can get in between
      // additions.
      std::lock_guard lk(job->mutex);
      auto m = file(i).sized(i).in(i % 2 ? "a" : "b");
      if (i % 3 == 0) m.carved();
      job->inner.found.add(m);
      // Id i / 2 was added earlier (50 when i is 100), so this changes a file already in the list
      // while browse filters by confidence.
      if (i % 100 == 0) job->inner.found.raise_confidence(i / 2, Confidence::High);
    }
    done = true;
  });
  // The limit cuts the rows returned, not the total, which still reaches 3000 at the end.
  const Json params{{"job", job->id}, {"query", {{"sort", "name"}, {"limit", 5}}}};
  uint64_t last = 0;
  while (!done) {
    const Json r = dispatch(s, "results", params);
    const Json f = dispatch(s, "facets", Json{{"job", job->id}});
    const Json b = dispatch(s, "browse", Json{{"job", job->id}, {"query", {{"min_confidence", "high"}}}});
    const uint64_t total = r.at("total").get<uint64_t>();
    EXPECT_GE(total, last);
    // Holds only because facets is asked after results: the list may grow between the two calls
    // but never shrinks.
    EXPECT_GE(f.at("total").get<uint64_t>(), total);
    EXPECT_TRUE(b.at("folders").is_array());
    last = total;
  }
  // The loop may run few times or not at all if the thread finishes early; the exact counts below
  // are checked after the join, when the list is final.
  scan.join();
  EXPECT_EQ(dispatch(s, "results", params).at("total"), kFiles);
  EXPECT_EQ(dispatch(s, "selection_count", Json{{"job", job->id}, {"selection", {{"folders", {"@carved"}}}}}).at("files"),
            kFiles / 3);
}

}  // namespace
}  // namespace zelto
