// Saving and loading a session of 1,000,000 found files (and 5,000,000 for
// ours, to show it stays linear), against nlohmann's parse and dump of the
// same text in the same run: decoding time and the memory the decoding takes
// against the size of the records it produces; a save's time (snapshot,
// encode, write) and the longest time it held the job's mutex.
//
// The session text is built file by file (no session record is held while it
// is built), in the shape a deep scan of a used disk leaves: mostly files of
// NTFS/ext trees with one to three extents, dates and folders, photos with
// camera, pixel size and fingerprint, carved files with notes, a few resident
// files and reassembled videos with pieces of every kind.
//
// Counters:
//   records_MiB        what the decoded records hold: the found list's array
//                      and every string, byte list and list they own
//   heap_growth_MiB    heap in use after decoding minus before (mallinfo2):
//                      the records plus the allocator's own overhead
//   peak_rss_growth_MiB  the process's peak resident size during decoding
//                      minus its resident size before (VmHWM, reset first)
//   peak_over_records  peak_rss_growth / records
//   text_MiB           the session text

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "service/service.hpp"
#include "service/sessions.hpp"
#include "types/session.hpp"

namespace bench_session {

using namespace zelto;

constexpr size_t kFiles = 1'000'000;

Found make_found(uint64_t id, std::mt19937_64& rng) {
  static const char* const kDirs[] = {"/Users/ana/Pictures/2019/Férias", "/Users/ana/Documents/Trabalho/Relatórios",
                                      "/Windows/System32/drivers", "/home/joao/Vídeos", "/DCIM/100CANON",
                                      "/Users/ana/AppData/Local/Temp"};
  static const char* const kExts[] = {"jpg", "docx", "pdf", "mp4", "png", "xlsx", "zip", "mp3", "sqlite", "txt"};
  static const Category kCats[] = {Category::Image,   Category::Document, Category::Document, Category::Video,
                                   Category::Image,   Category::Document, Category::Archive,  Category::Audio,
                                   Category::Database, Category::Document};
  Found f;
  f.id = id;
  const size_t e = rng() % 10;
  f.ext = kExts[e];
  f.category = kCats[e];
  f.size = rng() % (64u << 20);
  const uint64_t kind = rng() % 100;
  char name[64];
  if (kind < 70) {  // a file of a file-system tree
    std::snprintf(name, sizeof name, "%s_%06llu.%s", e == 0 ? "IMG" : "arquivo",
                  static_cast<unsigned long long>(id), f.ext.c_str());
    f.dir = kDirs[rng() % 6];
    f.origin = (rng() % 3) ? Origin::Ntfs : Origin::Ext;
    f.confidence = (rng() % 5) ? Confidence::High : Confidence::Medium;
    DataLoc::Extents ex;
    const size_t n = 1 + rng() % 3;
    for (size_t i = 0; i < n; ++i) ex.extents.push_back({(rng() % (1ull << 40)) & ~4095ull, f.size / n, i == 2});
    f.data.v = std::move(ex);
    f.modified = 1500000000 + static_cast<int64_t>(rng() % 200000000);
    f.created = *f.modified - 86400;
    f.accessed = *f.modified + 3600;
  } else if (kind < 92) {  // carved
    std::snprintf(name, sizeof name, "f%010llu.%s", static_cast<unsigned long long>(rng() % 10000000000ull),
                  f.ext.c_str());
    f.origin = Origin::Carved;
    f.confidence = static_cast<Confidence>(rng() % 3);
    f.data.v = DataLoc::Extents{{{(rng() % (1ull << 40)) & ~511ull, f.size, false}}};
    if (rng() % 4 == 0) f.note = "início do arquivo zerado (apagado/TRIM ou sobrescrito)";
  } else if (kind < 97) {  // resident in the file table
    std::snprintf(name, sizeof name, "desktop%llu.ini", static_cast<unsigned long long>(id % 1000));
    f.dir = kDirs[2];
    f.origin = Origin::Ntfs;
    f.confidence = Confidence::High;
    f.size = 100 + rng() % 500;
    DataLoc::Resident r;
    r.bytes.resize(f.size);
    for (auto& b : r.bytes) b = static_cast<uint8_t>(rng());
    f.data.v = std::move(r);
  } else {  // a reassembled or compressed file
    std::snprintf(name, sizeof name, "MVI_%05llu.mp4", static_cast<unsigned long long>(id % 100000));
    f.origin = (rng() % 2) ? Origin::Btrfs : Origin::Carved;
    f.confidence = Confidence::Medium;
    DataLoc::Parts p;
    p.parts.push_back(Part{Part::Bytes{std::vector<uint8_t>(32, 0x66)}});
    p.parts.push_back(Part{Part::Run{rng() % (1ull << 40), 1u << 20}});
    p.parts.push_back(Part{Part::Zeros{4096}});
    p.parts.push_back(Part{Packed{rng() % (1ull << 40), 40960, 131072, 0, 131072, Codec::Zstd}});
    f.data.v = std::move(p);
  }
  f.name = name;
  if (f.category == Category::Image && rng() % 2) {
    f.taken = 1550000000 + static_cast<int64_t>(rng() % 100000000);
    f.camera = "Canon EOS 80D";
    f.px = std::pair<uint32_t, uint32_t>{6000, 4000};
    f.gps = rng() % 3 == 0;
    f.sig = rng();
  }
  return f;
}

// The session text, built one found file at a time.
std::string make_session_text(size_t files = kFiles) {
  std::mt19937_64 rng(7);
  ScanOptions options;
  std::string text = R"({"version":1,"target":"/dev/sdb","options":)";
  encode_compact(options, text);
  text += R"(,"found":[)";
  for (size_t i = 0; i < files; ++i) {
    if (i) text += ',';
    encode_compact(make_found(i + 1, rng), text);
  }
  text += R"(],"checkpoint":)";
  std::optional<Checkpoint> cp = Checkpoint{true, {{0, 1ull << 40, 1ull << 39}}, files + 1, std::nullopt, false, {}};
  encode_compact(cp, text);
  text += R"(,"layout":null,"warnings":[],"done":false,"recoveries":[],"started_unix":1700000000,)"
          R"("fingerprint":"ab12","source_path":"/dev/sdb"})";
  return text;
}

size_t heap_of(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
size_t heap_of(const std::optional<std::string>& s) { return s ? heap_of(*s) : 0; }

// What the decoded records hold.
size_t records_bytes(const SessionFile& s) {
  size_t n = sizeof(SessionFile) + s.found.capacity() * sizeof(Found) + heap_of(s.target);
  for (const Found& f : s.found) {
    n += heap_of(f.name) + heap_of(f.dir) + heap_of(f.ext) + heap_of(f.camera) + heap_of(f.note);
    if (auto* r = std::get_if<DataLoc::Resident>(&f.data.v)) n += r->bytes.capacity();
    if (auto* e = std::get_if<DataLoc::Extents>(&f.data.v)) n += e->extents.capacity() * sizeof(Extent);
    if (auto* p = std::get_if<DataLoc::Parts>(&f.data.v)) {
      n += p->parts.capacity() * sizeof(Part);
      for (const Part& part : p->parts)
        if (auto* b = std::get_if<Part::Bytes>(&part.v)) n += b->bytes.capacity();
    }
  }
  return n;
}

size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A line of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
size_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  return 0;
}

// Resets the peak resident size to the current one.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void BM_SessionLoad(benchmark::State& state) {
  const size_t files = static_cast<size_t>(state.range(0));
  const std::string text = make_session_text(files);
  malloc_trim(0);
  constexpr double kMiB = 1024.0 * 1024.0;
  double records = 0, heap = 0, peak = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t heap_before = heap_in_use();
    const size_t rss_before = status_bytes("VmRSS:");
    if (!reset_peak_rss()) state.SkipWithError("cannot reset the peak resident size");
    SessionFile s = session_file_from_json(text);
    benchmark::DoNotOptimize(s);
    peak = static_cast<double>(status_bytes("VmHWM:") - rss_before);
    heap = static_cast<double>(heap_in_use() - heap_before);
    records = static_cast<double>(records_bytes(s));
    if (s.found.size() != files) state.SkipWithError("wrong number of found files");
    state.PauseTiming();
    s = SessionFile{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / kMiB;
  state.counters["records_MiB"] = records / kMiB;
  state.counters["heap_growth_MiB"] = heap / kMiB;
  state.counters["peak_rss_growth_MiB"] = peak / kMiB;
  state.counters["peak_over_records"] = peak / records;
}

BENCHMARK(BM_SessionLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(kFiles)->Arg(5 * kFiles);

// nlohmann's parse of the same text: the tree it builds.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = make_session_text();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
    state.PauseTiming();
    j = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(1);

// nlohmann's dump of that tree.
void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(make_session_text());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond)->Iterations(1);

// A save of a paused scan job holding the files: snapshot, encode, write the
// session and its summary. A prober thread takes the job's mutex over and
// over meanwhile; its longest wait is the longest hold of the save.
void BM_SessionSave(benchmark::State& state) {
  const size_t files = static_cast<size_t>(state.range(0));
  auto job = std::make_shared<Job>("j1", JobKind::Scan, "/dev/sdb", nullptr);
  {
    SessionFile s = session_file_from_json(make_session_text(files));
    std::lock_guard lk(job->mutex);
    job->inner.found.assign(std::move(s.found));
    job->inner.checkpoint = s.checkpoint;
  }
  job->state = JobState::Paused;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zelto-bench-session";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / "caso.json";
  double longest_ms = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread prober([&] {
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        { std::lock_guard lk(job->mutex); }
        const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        longest = std::max(longest, waited);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    save_session(*job, path);
    done = true;
    prober.join();
    longest_ms = std::max(longest_ms, longest);
    bytes = std::filesystem::file_size(path);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["longest_hold_ms"] = longest_ms;
  state.counters["text_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SessionSave)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(kFiles)->Arg(5 * kFiles);

}  // namespace bench_session
