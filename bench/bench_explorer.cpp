// The results explorer over a job of 5,000,000 found files, through the
// request methods the page calls. Beside each call's time, a second thread
// asks for the job's status over and over while the call runs, as the page
// does during a scan: status_max_ms is its longest answer, the longest time
// the call kept the job's mutex (meanwhile the scan cannot add a file either).
//
//   first_page/<sort>[/text][/folder]  a first page, nothing cached: every
//                        file (or those of one folder, or those whose path
//                        holds "img_1") by name, date or size (target: under
//                        1 s, the mutex held under 50 ms)
//   new_query_by_name    another query by name once the list-wide name order
//                        exists
//   next_pages           the following pages of the same query
//   while_adding         the same query after 1,000 more files arrived, as
//                        during a scan (the cached order is extended)
//   facets, status
//   browse/<folder>      a folder listing, nothing cached (target: under
//                        100 ms, the mutex held under 50 ms)
//   browse_cached        pages of the "Por assinatura" folder after the first
//   selection_count      two chosen folders, one taken out, three ids (target
//                        as browse)
//   add_found            what the scan pays per added file under the mutex
//   index_upkeep         the explorer's index part of it
//   index_memory         the explorer's index of the 5,000,000 files: bytes
//                        held once built (steady_mb) and the most held while
//                        it was built (peak_mb); and the answers: what the
//                        first pages above left cached (answers_mb) and the
//                        most held beyond the index while one was made
//                        (answer_peak_mb)
//
// The list: made_found.hpp.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "made_found.hpp"
#include "service/result_methods.hpp"
#include "service/service.hpp"
#include "types/query.hpp"
#include "heap_count.hpp"

namespace {

using namespace zelto;
using bench::make_found;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr uint64_t kFiles = 5'000'000;

double mb(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

struct Fixture {
  Service service;
  JobPtr job;
  std::mt19937_64 rng{42};
  uint64_t next_id = 1;
  int64_t index_steady = 0;  // the index's bytes once built
  int64_t index_peak = 0;    // the most it held while built

  Fixture() {
    job = service.new_job(JobKind::Scan, "/dev/sdz", nullptr);
    std::vector<Found> files;
    files.reserve(kFiles);
    for (; next_id <= kFiles; ++next_id) files.push_back(make_found(next_id, rng));
    // The index alone, built the way the list builds it, file by file.
    {
      const int64_t before = heap_count::live.load();
      heap_count::peak.store(before);
      auto index = std::make_unique<FoundIndex>();
      for (const Found& f : files) index->added(f);
      index_steady = heap_count::live.load() - before;
      index_peak = heap_count::peak.load() - before;
    }
    std::lock_guard lk(job->mutex);
    for (Found& f : files) job->inner.found.add(std::move(f));
  }
  void forget_answers() {
    std::lock_guard lk(job->mutex);
    job->inner.found.query_cache() = QueryCache{};
  }
  void add(uint64_t n) {
    std::lock_guard lk(job->mutex);
    for (uint64_t i = 0; i < n; ++i, ++next_id) job->inner.found.add(make_found(next_id, rng));
  }
  size_t size() {
    std::lock_guard lk(job->mutex);
    return job->inner.found.size();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // kept to the end, like a job
  return *f;
}

// Asks for the job's status over and over while alive, as the page does
// during a scan, and keeps the longest answer time.
class StatusPoller {
 public:
  explicit StatusPoller(Fixture& fx) : fx_(fx), thread_([this] { run(); }) {}
  ~StatusPoller() { finish(); }
  // Stops polling (a poll under way ends first) and answers the longest.
  double finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_ms_.load();
  }

 private:
  void run() {
    while (!stop_) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(job_status(fx_.service, fx_.job->id));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (ms > longest_ms_.load()) longest_ms_ = ms;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  Fixture& fx_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_ms_{0};
  std::thread thread_;
};

// Runs `call` once per iteration (after `prepare`, untimed) with a status
// poller beside it; reports the longest status answer of all iterations.
template <class Prepare, class Call>
void measure(benchmark::State& state, Prepare&& prepare, Call&& call) {
  Fixture& fx = fixture();
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare(fx);
    state.ResumeTiming();
    StatusPoller poller(fx);
    benchmark::DoNotOptimize(call(fx));
    longest = std::max(longest, poller.finish());
  }
  state.counters["status_max_ms"] = longest;
  state.counters["files"] = static_cast<double>(fx.size());
}

Json results(Fixture& fx, const Json& query) {
  return results_method(fx.service, Json{{"job", fx.job->id}, {"query", query}});
}

void nothing(Fixture&) {}
void forget(Fixture& fx) { fx.forget_answers(); }

// The first page of a query, nothing cached.
void first_page(benchmark::State& state, Json query) {
  uint64_t total = 0;
  measure(state, forget, [&](Fixture& fx) {
    Json r = results(fx, query);
    total = r.at("total").get<uint64_t>();
    return r;
  });
  state.counters["matches"] = static_cast<double>(total);
}

const Json kText = "img_1";
const Json kFolder = "Users/ana";

BENCHMARK_CAPTURE(first_page, name, Json{{"sort", "name"}})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(first_page, date, Json{{"sort", "date"}})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(first_page, size, Json{{"sort", "size"}})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(first_page, name_folder, Json{{"sort", "name"}, {"folder", kFolder}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(first_page, name_text, Json{{"sort", "name"}, {"query", kText}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(first_page, date_text, Json{{"sort", "date"}, {"query", kText}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(first_page, size_text, Json{{"sort", "size"}, {"query", kText}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(first_page, name_folder_text, Json{{"sort", "name"}, {"folder", kFolder}, {"query", kText}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Another query by name once the list-wide name order exists: most files
// pass, so they are picked out of that order instead of sorted.
void BM_new_query_by_name(benchmark::State& state) {
  uint64_t min_size = 0;
  measure(state, nothing, [&](Fixture& fx) {
    min_size += 1000;  // a new query each time
    return results(fx, Json{{"sort", "name"}, {"min_size", min_size}});
  });
}
BENCHMARK(BM_new_query_by_name)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_next_pages(benchmark::State& state) {
  Fixture& fx = fixture();
  fx.forget_answers();
  Json q{{"sort", "name"}, {"query", kText}, {"limit", 200}};
  (void)results(fx, q);
  uint64_t offset = 0;
  measure(state, nothing, [&](Fixture& f) {
    offset += 200;
    q["offset"] = offset;
    return results(f, q);
  });
}
BENCHMARK(BM_next_pages)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_while_adding(benchmark::State& state) {
  const Json q{{"sort", "name"}, {"query", kText}};
  (void)results(fixture(), q);
  measure(state, [](Fixture& fx) { fx.add(1000); }, [&](Fixture& fx) { return results(fx, q); });
}
BENCHMARK(BM_while_adding)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_facets(benchmark::State& state) {
  measure(state, nothing,
          [](Fixture& fx) { return facets_method(fx.service, Json{{"job", fx.job->id}}); });
}
BENCHMARK(BM_facets)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_status(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(job_status(fx.service, fx.job->id));
  state.counters["files"] = static_cast<double>(fx.size());
}
BENCHMARK(BM_status)->Unit(benchmark::kMicrosecond);

void browse(benchmark::State& state, std::string path) {
  measure(state, forget, [&](Fixture& fx) {
    return browse_method(fx.service, Json{{"job", fx.job->id}, {"path", path}});
  });
}
BENCHMARK_CAPTURE(browse, root, std::string())->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(browse, top, std::string("Users/ana"))->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(browse, deep, std::string("Users/ana/Pictures/2009"))->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(browse, carved, std::string("@carved"))->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_browse_cached(benchmark::State& state) {
  Fixture& fx = fixture();
  fx.forget_answers();
  Json params{{"job", fx.job->id}, {"path", "@carved"}, {"query", {{"offset", 0}}}};
  (void)browse_method(fx.service, params);
  uint64_t offset = 0;
  measure(state, nothing, [&](Fixture& f) {
    offset = (offset + 200) % 2000;
    params["query"]["offset"] = offset;
    return browse_method(f.service, params);
  });
}
BENCHMARK(BM_browse_cached)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_selection_count(benchmark::State& state) {
  const Json selection{{"folders", {"Users/ana", "@carved"}}, {"exclude_folders", {"Users/ana/Pictures"}},
                       {"ids", {1, 2, 3}}};
  measure(state, nothing, [&](Fixture& fx) {
    return selection_count_method(fx.service, Json{{"job", fx.job->id}, {"selection", selection}});
  });
}
BENCHMARK(BM_selection_count)->Unit(benchmark::kMillisecond)->Iterations(5);

// The memory figures: the index as built (by the fixture), and the answers
// of the first pages by name, date and size with and without a text, made
// one after the other into one cache.
void BM_index_memory(benchmark::State& state) {
  Fixture& fx = fixture();
  int64_t answers = 0, answer_peak = 0;
  for (auto _ : state) {
    fx.forget_answers();
    const int64_t before = heap_count::live.load();
    heap_count::peak.store(before);
    for (const char* sort : {"name", "date", "size"}) {
      (void)results(fx, Json{{"sort", sort}});
      (void)results(fx, Json{{"sort", sort}, {"query", kText}});
    }
    answers = heap_count::live.load() - before;
    answer_peak = heap_count::peak.load() - before;
  }
  state.counters["steady_mb"] = mb(fx.index_steady);
  state.counters["peak_mb"] = mb(fx.index_peak);
  state.counters["answers_mb"] = mb(answers);
  state.counters["answer_peak_mb"] = mb(answer_peak);
}
BENCHMARK(BM_index_memory)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<Found> batch_of(uint64_t n) {
  std::mt19937_64 rng(7);
  std::vector<Found> batch;
  for (uint64_t i = 0; i < n; ++i) batch.push_back(make_found(i + 1, rng));
  return batch;
}

// What the scan pays per file under the mutex: the list keeps the file, its
// index by id and the explorer's index.
void BM_add_found(benchmark::State& state) {
  const std::vector<Found> batch = batch_of(100000);
  for (auto _ : state) {
    state.PauseTiming();
    auto list = std::make_unique<FoundList>();
    std::vector<Found> copy = batch;
    state.ResumeTiming();
    for (Found& f : copy) list->add(std::move(f));
    state.PauseTiming();
    list.reset();
    copy.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_add_found)->Unit(benchmark::kMillisecond);

// The explorer's part of that: the index upkeep alone.
void BM_index_upkeep(benchmark::State& state) {
  const std::vector<Found> batch = batch_of(100000);
  for (auto _ : state) {
    FoundIndex index;
    for (const Found& f : batch) index.added(f);
    benchmark::DoNotOptimize(index.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_index_upkeep)->Unit(benchmark::kMillisecond);

}  // namespace
