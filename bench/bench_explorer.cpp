// The results explorer over a job of 5,000,000 found files, through the same
// calls the request methods make. Every figure is also the time the job's
// mutex is held (the calls run entirely under it), reported as the counter
// mutex_ms: while it is held the scan cannot add files.
//
//   results_first_page   a page sorted by name with a text filter, nothing
//                        cached (target: under 1 s)
//   results_first_page_all_by_name  every file, by name, nothing cached
//                        (makes the list-wide name order)
//   results_new_query_by_name  a new query passing most files, by name, once
//                        that order exists
//   results_next_pages   the following pages of the same query (under 50 ms)
//   results_while_adding the same query after 1,000 more files arrived, as
//                        during a scan (the cached order is extended)
//   facets               (under 0.5 s)
//   status               O(1) of the list's size
//   browse_root          the root listing, nothing cached
//   browse_folder_cached pages of the "Por assinatura" folder (1,000,000
//                        carved files by name) after the first
//   selection_count_folder  two chosen folders, one taken out, three ids
//   add_found            what the scan pays per added file under the mutex
//   index_upkeep         the explorer's index part of it
//
// The list: names like a camera's and a user's (IMG_0001234.JPG, relatório
// 12.docx, Árvore 9.png …), 40,000 folders up to four deep, 40 cameras,
// dates over 15 years, fingerprints with about one file in ten a duplicate,
// and one file in five carved.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "service/result_methods.hpp"
#include "service/service.hpp"
#include "types/query.hpp"

namespace {

using namespace zelto;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFiles = 5'000'000;

Found make_found(uint64_t id, std::mt19937_64& rng) {
  static const char* const kTop[] = {"Users/ana", "Users/joao", "DCIM", "Documentos", "home/maria", "Fotos (2)"};
  static const char* const kMid[] = {"Pictures", "Documents", "Vídeos", "Downloads", "Área de Trabalho", "Backup"};
  Found f;
  f.id = id;
  char name[80];
  const uint64_t kind = rng() % 10;
  if (kind < 5) {
    std::snprintf(name, sizeof name, "IMG_%07llu.JPG", static_cast<unsigned long long>(rng() % 9'000'000));
    f.ext = "jpg";
    f.category = Category::Image;
  } else if (kind < 7) {
    std::snprintf(name, sizeof name, "relatório %llu.docx", static_cast<unsigned long long>(rng() % 100000));
    f.ext = "docx";
    f.category = Category::Document;
  } else if (kind < 8) {
    std::snprintf(name, sizeof name, "Árvore %llu.png", static_cast<unsigned long long>(rng() % 100000));
    f.ext = "png";
    f.category = Category::Image;
  } else {
    std::snprintf(name, sizeof name, "photo_2019_summer_holiday_%06llu.jpg",
                  static_cast<unsigned long long>(rng() % 1000000));
    f.ext = "jpg";
    f.category = Category::Image;
  }
  f.name = name;
  f.size = rng() % (8u << 20);
  f.confidence = static_cast<Confidence>(rng() % 3);
  if (rng() % 5 == 0) {
    f.origin = Origin::Carved;
  } else {
    f.origin = Origin::Ntfs;
    const uint64_t folder = rng() % 40000;
    std::string dir = std::string(kTop[folder % 6]) + "/" + kMid[(folder / 6) % 6];
    if (folder % 3) dir += "/" + std::to_string(2008 + folder % 15);
    if (folder % 5 == 0) dir += "/sub " + std::to_string(folder);
    else dir += "/" + std::to_string(folder / 90);
    f.dir = std::move(dir);
  }
  const int64_t when = 1200000000 + static_cast<int64_t>(rng() % 470000000);
  if (rng() % 3) f.modified = when;
  if (f.category == Category::Image && rng() % 2) {
    f.taken = when - 1000;
    char cam[32];
    std::snprintf(cam, sizeof cam, "Canon EOS %llu", static_cast<unsigned long long>(rng() % 40));
    f.camera = cam;
    f.px = std::make_pair(4000u, 3000u);
    f.gps = rng() % 4 == 0;
  }
  if (rng() % 10 < 8) f.sig = rng() % 9 == 0 ? rng() % 1000 : rng();
  return f;
}

struct Fixture {
  Service service;
  JobPtr job;
  std::mt19937_64 rng{42};
  uint64_t next_id = 1;

  Fixture() {
    job = service.new_job(JobKind::Scan, "/dev/sdz", nullptr);
    std::lock_guard lk(job->mutex);
    for (; next_id <= kFiles; ++next_id) job->inner.found.add(make_found(next_id, rng));
  }
  void forget_answers() {
    std::lock_guard lk(job->mutex);
    job->inner.found.query_cache() = QueryCache{};
  }
  void add(uint64_t n) {
    std::lock_guard lk(job->mutex);
    for (uint64_t i = 0; i < n; ++i, ++next_id) job->inner.found.add(make_found(next_id, rng));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // kept to the end, like a job
  return *f;
}

// Runs `work` under the job's mutex and adds the time it was held.
template <class F>
void held(benchmark::State& state, double& total_ms, F&& work) {
  Fixture& fx = fixture();
  std::lock_guard lk(fx.job->mutex);
  const auto t0 = Clock::now();
  benchmark::DoNotOptimize(work(*fx.job));
  total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  (void)state;
}

void report(benchmark::State& state, double total_ms) {
  state.counters["mutex_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(fixture().job->inner.found.size());
}

const Query& name_text_query() {
  static const Query q = query_from_json(R"({"query":"img_1","sort":"name","limit":200})");
  return q;
}

void BM_results_first_page(benchmark::State& state) {
  Fixture& fx = fixture();
  double ms = 0;
  uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fx.forget_answers();
    state.ResumeTiming();
    held(state, ms, [&](Job& job) {
      nlohmann::json r = results_locked(job, name_text_query());
      total = r.at("total").get<uint64_t>();
      return r;
    });
  }
  report(state, ms);
  state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK(BM_results_first_page)->Unit(benchmark::kMillisecond)->Iterations(5);

// The heaviest first page: every file passes and all are sorted by name.
void BM_results_first_page_all_by_name(benchmark::State& state) {
  Fixture& fx = fixture();
  static const Query q = query_from_json(R"({"sort":"name"})");
  double ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fx.forget_answers();
    state.ResumeTiming();
    held(state, ms, [&](Job& job) { return results_locked(job, q); });
  }
  report(state, ms);
}
BENCHMARK(BM_results_first_page_all_by_name)->Unit(benchmark::kMillisecond)->Iterations(3);

// Another query by name once the list-wide name order exists: most files
// pass, so they are picked out of that order instead of sorted.
void BM_results_new_query_by_name(benchmark::State& state) {
  fixture();  // made once, shared by every benchmark
  double ms = 0;
  Query q = query_from_json(R"({"sort":"name"})");
  for (auto _ : state) {
    q.min_size = q.min_size.value_or(0) + 1000;  // a new query each time
    held(state, ms, [&](Job& job) { return results_locked(job, q); });
  }
  report(state, ms);
}
BENCHMARK(BM_results_new_query_by_name)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_results_next_pages(benchmark::State& state) {
  Fixture& fx = fixture();
  fx.forget_answers();
  {
    std::lock_guard lk(fx.job->mutex);
    (void)results_locked(*fx.job, name_text_query());
  }
  double ms = 0;
  Query q = name_text_query();
  for (auto _ : state) {
    q.offset += 200;
    held(state, ms, [&](Job& job) { return results_locked(job, q); });
  }
  report(state, ms);
}
BENCHMARK(BM_results_next_pages)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_results_while_adding(benchmark::State& state) {
  Fixture& fx = fixture();
  double ms = 0;
  Query q = name_text_query();
  {
    std::lock_guard lk(fx.job->mutex);
    (void)results_locked(*fx.job, q);
  }
  for (auto _ : state) {
    state.PauseTiming();
    fx.add(1000);
    state.ResumeTiming();
    held(state, ms, [&](Job& job) { return results_locked(job, q); });
  }
  report(state, ms);
}
BENCHMARK(BM_results_while_adding)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_facets(benchmark::State& state) {
  double ms = 0;
  for (auto _ : state) held(state, ms, [&](Job& job) { return facets_locked(job); });
  report(state, ms);
}
BENCHMARK(BM_facets)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_status(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(job_status(fx.service, fx.job->id));
  state.counters["files"] = static_cast<double>(fx.job->inner.found.size());
}
BENCHMARK(BM_status)->Unit(benchmark::kMicrosecond);

void BM_browse_root(benchmark::State& state) {
  Fixture& fx = fixture();
  double ms = 0;
  const Query q = default_query();
  for (auto _ : state) {
    state.PauseTiming();
    fx.forget_answers();
    state.ResumeTiming();
    held(state, ms, [&](Job& job) { return browse_locked(job, "", q); });
  }
  report(state, ms);
}
BENCHMARK(BM_browse_root)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_browse_folder_cached(benchmark::State& state) {
  Fixture& fx = fixture();
  fx.forget_answers();
  double ms = 0;
  Query q = default_query();
  {
    std::lock_guard lk(fx.job->mutex);
    (void)browse_locked(*fx.job, "@carved", q);
  }
  for (auto _ : state) {
    held(state, ms, [&](Job& job) { return browse_locked(job, "@carved", q); });
    q.offset = (q.offset + 200) % 2000;
  }
  report(state, ms);
}
BENCHMARK(BM_browse_folder_cached)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_selection_count_folder(benchmark::State& state) {
  double ms = 0;
  Selection s;
  s.folders = {"Users/ana", "@carved"};
  s.exclude_folders = {"Users/ana/Pictures"};
  s.ids = {1, 2, 3};
  for (auto _ : state) held(state, ms, [&](Job& job) { return selection_count_locked(job, s); });
  report(state, ms);
}
BENCHMARK(BM_selection_count_folder)->Unit(benchmark::kMillisecond)->Iterations(5);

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
