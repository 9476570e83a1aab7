// Thumbnails of camera photos and found-file bytes through the page's
// addresses, each next to the field's tool in the same run.
//
// - 200 thumbnails of 256 px from 12-megapixel JPEGs (page-cached), as many
//   at once as the render gate allows, against ImageMagick's
//   `convert -define jpeg:size=512x512 IN -thumbnail 256x256 OUT` run as the
//   same number of parallel processes on the same files. Aim: 4x its rate.
// - A 1 GiB found file read in 8 MiB ranges through handle_scheme_request,
//   against 8 MiB preads of the same page-cached bytes (what dd bs=8M does).
//   Aim: 0.8x.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process/cores.hpp"
#include "service/scheme.hpp"
#include "source/byte_source.hpp"
#include "thumb/thumbnail.hpp"

namespace bench_thumb {

using namespace zelto;

// Measures thumbnail rendering and ranged file answers, each beside an outside yardstick. The
// input files are made under /tmp on first use and found again by later runs. Both thumbnail
// benchmarks push 200 jobs through spread with the same thread count, so their items per second
// compare directly. Both file benchmarks walk the same 1 GiB file from offset 0 and count a pass
// only if it reaches the end.
constexpr int kPhotos = 200;
constexpr int kVariants = 8;
constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kBigFile = 1024 * kMiB;

std::string photo_path(int v) { return "/tmp/zelto-bench-thumb-" + std::to_string(v) + ".jpg"; }

// Eight 4000 x 3000 photos with detail in them (cjpeg at quality 92), made
// once and kept between runs.
void make_photos() {
  for (int v = 0; v < kVariants; ++v) {
    struct stat st {};
    // An empty file does not count as made, so a photo whose encoding left nothing behind is tried
    // again on the next run.
    if (stat(photo_path(v).c_str(), &st) == 0 && st.st_size > 0) continue;
    const int w = 4000, h = 3000;
    // The size is spelled out here and must match w and h. The header takes 17 bytes, so the
    // buffer holds 17 + 36,000,000 and the pixels start right after it.
    std::string head = "P6\n4000 3000\n255\n";
    std::vector<uint8_t> px(head.size() + size_t(w) * h * 3);
    std::copy(head.begin(), head.end(), px.begin());
    uint32_t seed = 12345u + v;
    uint8_t* p = px.data() + head.size();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x, p += 3) {
        // Unsigned arithmetic wraps, so each v gives the same pixel sequence on every run. The
        // noise is taken from the top byte, since the low bits of such a generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        const int noise = (seed >> 24) & 31;
        // The mask wraps bright values round to dark ones: at x = 3999 the ramp gives 254, and
        // noise 31 makes 285, stored as 29.
        p[0] = uint8_t((x * 255 / w + noise) & 255);
        p[1] = uint8_t((y * 255 / h + noise * 2) & 255);
        p[2] = uint8_t(((x ^ y) + v * 30) & 255);
      }
    const std::string ppm = "/tmp/zelto-bench-thumb.ppm";
    FILE* f = fopen(ppm.c_str(), "wb");
    fwrite(px.data(), 1, px.size(), f);
    fclose(f);
    const std::string cmd = "cjpeg -quality 92 -outfile " + photo_path(v) + " " + ppm;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cjpeg failed\n");
    std::remove(ppm.c_str());
  }
}

unsigned workers() { return render_limit(zelto::available_cores()); }

// Runs job(i) for i in [0, kPhotos) on `n` threads.
template <typename Job>
void spread(unsigned n, Job job) {
  // The threads share this counter and the one job object by reference, which holds because they
  // are joined before the return. The job runs on several threads at once, so callers count
  // results in atomics.
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&] {
      // fetch_add hands each index to one thread, so a slow job does not hold up the others. Every
      // thread stops on its first index past the end, leaving next at 200 + n.
      for (int i; (i = next.fetch_add(1)) < kPhotos;) job(i);
    });
  for (auto& t : threads) t.join();
}

void BM_RenderThumbnails(benchmark::State& state) {
  make_photos();
  std::vector<std::shared_ptr<MemorySource>> sources;
  std::vector<Found> files;
  for (int v = 0; v < kVariants; ++v) {
    auto src = open_file_source(photo_path(v));
    // The whole photo is read into memory before timing starts, so the loop measures rendering and
    // not file access.
    Bytes b = read_range(*src, 0, src->size());
    Found f;
    f.ext = "jpg";
    f.size = b.size();
    f.data.v = DataLoc::Extents{{Extent{0, b.size(), false}}};
    files.push_back(f);
    // The move comes last because f.size and the extent are taken from b.size(). files and sources
    // stay matched by index.
    sources.push_back(std::make_shared<MemorySource>(std::move(b)));
  }
  const unsigned n = workers();
  for (auto _ : state) {
    std::atomic<int> made{0};
    spread(n, [&](int i) {
      // Indexes wrap over the eight photos, so each is rendered 200 / 8 = 25 times per iteration.
      if (render_thumbnail(*sources[i % kVariants], files[i % kVariants], 256)) made.fetch_add(1);
    });
    if (made.load() != kPhotos) state.SkipWithError("a thumbnail failed");
  }
  state.counters["threads"] = n;
  state.SetItemsProcessed(state.iterations() * kPhotos);
}

void BM_ConvertThumbnails(benchmark::State& state) {
  make_photos();
  const unsigned n = workers();
  for (auto _ : state) {
    std::atomic<int> failed{0};
    spread(n, [&](int i) {
      // The job index in the name keeps processes running side by side from writing the same
      // output.
      const std::string out = "/tmp/zelto-bench-thumb-out-" + std::to_string(i) + ".jpg";
      const std::string cmd = "convert -define jpeg:size=512x512 " + photo_path(i % kVariants) +
                              " -thumbnail 256x256 " + out;
      if (std::system(cmd.c_str()) != 0) failed.fetch_add(1);
      std::remove(out.c_str());
    });
    if (failed.load()) state.SkipWithError("convert failed");
  }
  state.counters["threads"] = n;
  state.SetItemsProcessed(state.iterations() * kPhotos);
}

const std::string& big_file() {
  static std::string path = [] {
    std::string p = "/tmp/zelto-bench-scheme.bin";
    struct stat st {};
    // Only a file of exactly the full size is reused; one cut short by an interrupted run is
    // written again.
    if (stat(p.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kBigFile) return p;
    FILE* f = fopen(p.c_str(), "wb");
    std::vector<uint8_t> block(8 * kMiB);
    // i * 131 alone repeats every 256 bytes, which would make all 4 KiB pages alike. The shift
    // adds one per page, so page 1 starts with 1 where page 0 starts with 0.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    for (uint64_t done = 0; done < kBigFile; done += block.size()) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    return p;
  }();
  return path;
}

void BM_Pread8MiB(benchmark::State& state) {
  const int fd = open(big_file().c_str(), O_RDONLY);
  std::vector<uint8_t> buf(8 * kMiB);
  for (auto _ : state) {
    uint64_t at = 0;
    while (at < kBigFile) {
      const ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
      if (n <= 0) break;
      benchmark::DoNotOptimize(buf.data());
      // pread may return less than asked, so the offset moves by what arrived.
      at += static_cast<uint64_t>(n);
    }
    if (at != kBigFile) state.SkipWithError("short read");
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void BM_SchemeFile8MiB(benchmark::State& state) {
  Service service;
  auto job = service.new_job(JobKind::Scan, big_file(), open_file_source(big_file()));
  // The entry is filled in by hand as one extent over the whole file. Its id is the last part of
  // the address requested below, so the two must change together.
  Found f;
  f.id = 1;
  f.ext = "mp4";
  f.category = Category::Video;
  f.size = kBigFile;
  f.data.v = DataLoc::Extents{{Extent{0, kBigFile, false}}};
  {
    std::lock_guard lk(job->mutex);
    job->inner.found.add(f);
  }
  for (auto _ : state) {
    uint64_t at = 0;
    while (at < kBigFile) {
      // The range has no end, so the answer decides its own length and the loop moves on by the
      // body's size. At 8 MiB an answer, a pass takes 128 requests.
      const std::string range = "bytes=" + std::to_string(at) + "-";
      SchemeAnswer a = handle_scheme_request(service, "/file/j1/1", std::nullopt, range);
      if (a.status != 206 || a.body.empty()) break;
      benchmark::DoNotOptimize(a.body.data());
      at += a.body.size();
    }
    if (at != kBigFile) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

// Wall time is used because the work happens on other threads or in child processes, which the
// main thread's CPU time would not show.
BENCHMARK(BM_RenderThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ConvertThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Pread8MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SchemeFile8MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace bench_thumb
