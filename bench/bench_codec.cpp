// One million found files of realistic shape (names, folders, 1 to 4
// extents, times): compact-text encoding and decoding from text against
// nlohmann::json's dump and parse of the same text, in the same run, and the
// memory a decoding holds beyond the records it produces.
//
// BM_Speedups reports the two ratios as counters: the four operations run in
// turn, round after round, and each keeps its best time, so that load from
// elsewhere on the machine weighs on both sides alike. Freed memory stays in
// the heap (mallopt below), so that the best runs of both sides measure the
// encoders and decoders rather than the kernel's first touch of fresh pages,
// which costs as much as the encoding itself on a busy virtual machine.
// BM_DecodeMemory reports the heap peak while decoding against the peak of
// building the same records by copying them into a fresh list (the same
// records, the same list growth): the difference is what the reader itself
// holds.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "types/codec.hpp"
#include "types/found.hpp"
#include "heap_count.hpp"

namespace {

using zelto::Found;

// Large blocks from the heap, and kept there when freed (see above).
const bool kHeapKept = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

constexpr size_t kCount = 1'000'000;

std::vector<Found> make_records() {
  std::mt19937_64 rng(12345);
  const char* dirs[] = {"/DCIM/100CANON", "/Users/ana/Documents/Relatórios 2023", "/home/joão/Vídeos",
                        "/Windows/System32/config", "/Pictures/Viagem \"Lisboa\"", "/var/lib/mysql"};
  const char* exts[] = {"jpg", "pdf", "mp4", "docx", "sqlite", "png", "zip", "mp3"};
  const zelto::Category cats[] = {zelto::Category::Image,    zelto::Category::Document, zelto::Category::Video,
                                  zelto::Category::Document, zelto::Category::Database, zelto::Category::Image,
                                  zelto::Category::Archive,  zelto::Category::Audio};
  std::vector<Found> v;
  v.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    Found f;
    const size_t e = rng() % 8;
    f.id = i + 1;
    f.name = "IMG_2023" + std::to_string(rng() % 100000000) + "_" + std::to_string(i) + "." + exts[e];
    if (rng() % 10) f.dir = dirs[rng() % 6];
    f.ext = exts[e];
    f.category = cats[e];
    f.size = rng() % (64ull << 20);
    f.origin = static_cast<zelto::Origin>(rng() % 10);
    f.confidence = static_cast<zelto::Confidence>(rng() % 3);
    zelto::DataLoc::Extents ex;
    uint64_t off = (rng() % (1ull << 40)) & ~4095ull;
    for (size_t k = 0, n = 1 + rng() % 4; k < n; ++k) {
      const uint64_t len = 4096 * (1 + rng() % 4096);
      ex.extents.push_back({off, len, rng() % 16 == 0});
      off += len + 4096 * (rng() % 1024);
    }
    f.data.v = std::move(ex);
    f.modified = 1'600'000'000 + static_cast<int64_t>(rng() % 100'000'000);
    if (rng() % 2) f.created = *f.modified - 86400;
    if (rng() % 2) f.accessed = *f.modified + 3600;
    if (e == 0 && rng() % 2) {
      f.taken = *f.modified - 7200;
      f.camera = "Canon EOS 5D Mark IV";
      f.px = std::pair<uint32_t, uint32_t>{6720, 4480};
      f.gps = rng() % 2;
      f.sig = rng();
    }
    if (rng() % 20 == 0) f.note = "início do arquivo zerado (apagado/TRIM ou sobrescrito)";
    v.push_back(std::move(f));
  }
  return v;
}

const std::vector<Found>& records() {
  static const std::vector<Found> r = make_records();
  return r;
}

const std::string& text() {
  static const std::string t = [] {
    std::string s;
    zelto::encode_compact(records(), s);
    return s;
  }();
  return t;
}

const nlohmann::json& dom() {
  static const nlohmann::json d = nlohmann::json::parse(text());
  return d;
}

void BM_EncodeCompact(benchmark::State& state) {
  text();
  for (auto _ : state) {
    std::string out;
    zelto::encode_compact(records(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_NlohmannDump(benchmark::State& state) {
  const auto& d = dom();
  text();
  for (auto _ : state) {
    std::string out = d.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_DecodeText(benchmark::State& state) {
  text();
  for (auto _ : state) {
    auto v = zelto::decode_text<std::vector<Found>>(text());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  text();
  for (auto _ : state) {
    auto d = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(&d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

template <class F>
void keep_best(double& best, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void BM_Speedups(benchmark::State& state) {
  const auto& d = dom();
  text();
  for (auto _ : state) {
    double enc = 1e300, dump = 1e300, dec = 1e300, parse = 1e300;
    for (int round = 0; round < 5; ++round) {
      keep_best(enc, [] {
        std::string out;
        zelto::encode_compact(records(), out);
        benchmark::DoNotOptimize(out.data());
      });
      keep_best(dump, [&] {
        std::string out = d.dump();
        benchmark::DoNotOptimize(out.data());
      });
      keep_best(dec, [] {
        auto v = zelto::decode_text<std::vector<Found>>(text());
        benchmark::DoNotOptimize(v.data());
      });
      keep_best(parse, [] {
        auto p = nlohmann::json::parse(text());
        benchmark::DoNotOptimize(&p);
      });
    }
    state.counters["encode_s"] = enc;
    state.counters["dump_s"] = dump;
    state.counters["encode_speedup"] = dump / enc;
    state.counters["decode_s"] = dec;
    state.counters["parse_s"] = parse;
    state.counters["decode_speedup"] = parse / dec;
    state.counters["text_MiB"] = static_cast<double>(text().size()) / (1 << 20);
  }
}

void BM_DecodeMemory(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    // Decoding.
    int64_t base = heap_count::live.load();
    heap_count::peak.store(base);
    int64_t decode_peak, decoded;
    {
      auto v = zelto::decode_text<std::vector<Found>>(t);
      decoded = heap_count::live.load() - base;
      decode_peak = heap_count::peak.load() - base;
    }
    // The same records built one by one into a fresh list.
    base = heap_count::live.load();
    heap_count::peak.store(base);
    int64_t build_peak, built;
    {
      std::vector<Found> v;
      for (const Found& f : records()) v.push_back(f);
      built = heap_count::live.load() - base;
      build_peak = heap_count::peak.load() - base;
    }
    // Above what the records hold at the end, both peaks carry the list's
    // last growth (the old and the new buffer at once); what decoding holds
    // beyond that is the reader's own.
    state.counters["decoded_MiB"] = static_cast<double>(decoded) / (1 << 20);
    state.counters["decode_peak_MiB"] = static_cast<double>(decode_peak) / (1 << 20);
    state.counters["built_MiB"] = static_cast<double>(built) / (1 << 20);
    state.counters["build_peak_MiB"] = static_cast<double>(build_peak) / (1 << 20);
    state.counters["reader_extra_KiB"] =
        static_cast<double>((decode_peak - decoded) - (build_peak - built)) / 1024;
  }
}

BENCHMARK(BM_EncodeCompact)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Speedups)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
