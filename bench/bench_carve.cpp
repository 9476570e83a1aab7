// Deep-scan carving speed.
//
// Without arguments: Google Benchmark over an in-memory source of random
// bytes with files planted in it (the carving loop alone, on a sound disk and
// on one with a bad sector in every few MiB that the loop reads around, and
// the whole deep scan). With --image PATH: one deep scan of that image, as the comparison
// script runs it against PhotoRec; prints the seconds it took and the CPU
// seconds of every thread of the process meanwhile (user and system), and
// writes one line per carved file (offset, size, extension, SHA-256 of its
// bytes read through its data location, the runs of one held in several,
// and its confidence) to the --list file. With --enrich as well, the
// enrichment pass then runs over the found files as it does after a scan
// (fingerprints, photo metadata), and a second line gives its seconds, CPU
// seconds and the files it went over. With --decode FILE...: the pace of the
// JPEG check alone on one core, per picture and in all: MB of entropy-coded
// data per second through the stream scanner (baseline pictures) and through
// libjpeg's whole decode (the others), what bounds a deep scan of photos.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "crypt/luks.hpp"
#include "defrag/reassemble.hpp"
#include "jpegscan/jpegscan.hpp"
#include "jpegscan/whole_decode.hpp"
#include "hash/multi_hasher.hpp"
#include "recover/read_found.hpp"
#include "scan/carve.hpp"
#include "scan/driver.hpp"
#include "scan/known_files.hpp"
#include "open/open.hpp"
#include "service/enrichment.hpp"
#include "source/spread.hpp"
#include "noise.hpp"

namespace zelto {
namespace {

class CountingSink final : public JobSink {
 public:
  void add_found(Found f) override { found.push_back(std::move(f)); }
  void raise_confidence(uint64_t, Confidence) override {}
  void update_found(Found f) override {
    for (Found& g : found)
      if (g.id == f.id) {
        g = std::move(f);
        return;
      }
    found.push_back(std::move(f));
  }
  void set_progress(std::string_view, uint64_t, uint64_t) override {}
  void add_warning(std::string_view) override {}
  void set_layout(const DiskLayout&) override {}
  std::vector<Found> found;
};

// Random bytes with a small PNG and a PDF in every MiB.
std::shared_ptr<MemorySource> planted_source(uint64_t size) {
  Bytes data(size);
  zelto::bench::Noise noise;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t x = noise.next();
    std::memcpy(data.data() + i, &x, 8);
  }
  static const char kPdf[] =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 "
      ">>\nendobj\nxref\n0 3\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \ntrailer\n<< /Size 3 "
      "/Root 1 0 R >>\nstartxref\n110\n%%EOF\n";
  const uint8_t png_head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                              0,    0,   0,   16,  0,    0,    0,    16,   8, 2, 0, 0,  0,   0,   0,   0,
                              0,    0,   0,   0,   'I',  'E',  'N',  'D',  0, 0, 0, 0};
  for (uint64_t at = 4096; at + 8192 < size; at += 1 << 20) {
    std::memcpy(data.data() + at, kPdf, sizeof kPdf - 1);
    std::memcpy(data.data() + at + 4096, png_head, sizeof png_head);
  }
  return std::make_shared<MemorySource>(std::move(data));
}

void BM_CarveRange(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  auto src = planted_source(size);
  for (auto _ : state) {
    CountingSink job;
    std::atomic<uint64_t> next_id{1};
    KnownStarts starts;
    CarveSink sink(*src, job, next_id, starts, {}, 0, size);
    CarveWork work;
    RangeState range{0, size, 0};
    carve_range(*src, range, {{}, 8ull << 30}, [] { return false; }, sink, work);
    benchmark::DoNotOptimize(job.found.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_CarveRange)->Arg(256)->Unit(benchmark::kMillisecond);

// A disk with one unreadable sector in every `every` MiB (1 KiB into it, just
// before the planted files, so that no probe's reading is cut shorter than a
// few KiB by it): each such window is read again in steps around its sector.
class BadSectors final : public ByteSource {
 public:
  BadSectors(SourcePtr inner, uint64_t every) : inner_(std::move(inner)), every_(every) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const uint64_t first = offset / every_ * every_ + 1024;
    for (uint64_t bad = first; bad < offset + out.size(); bad += every_)
      if (bad + 512 > offset) throw CoreError::os(EIO);
    return inner_->read_at(offset, out);
  }

 private:
  SourcePtr inner_;
  uint64_t every_;
};

void BM_CarveRangeBadSectors(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  const BadSectors src(planted_source(size), static_cast<uint64_t>(state.range(1)) << 20);
  for (auto _ : state) {
    CountingSink job;
    std::atomic<uint64_t> next_id{1};
    KnownStarts starts;
    CarveSink sink(src, job, next_id, starts, {}, 0, size);
    CarveWork work;
    RangeState range{0, size, 0};
    carve_range(src, range, {{}, 8ull << 30}, [] { return false; }, sink, work);
    benchmark::DoNotOptimize(job.found.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_CarveRangeBadSectors)->Args({256, 8})->Args({256, 1})->Unit(benchmark::kMillisecond);

void BM_DeepScan(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  SourcePtr src = planted_source(size);
  for (auto _ : state) {
    CountingSink job;
    run_scan(src, ScanOptions{}, std::nullopt, {}, [] { return false; }, job);
    benchmark::DoNotOptimize(job.found.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_DeepScan)->Arg(256)->Unit(benchmark::kMillisecond);

// The same deep scan through an unlocked volume: the planted disk stored
// encrypted (AES-256-XTS, 512-byte sectors, as LUKS writes it) and read
// through a DecryptedVolume, with large reads spread over helper threads
// (spread:1) or on the scan's thread alone (spread:0). Wall time: the
// helpers' work is not the scan thread's CPU time.
void BM_DeepScanDecrypted(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  Bytes key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 3);
  Bytes stored = planted_source(size)->bytes();
  {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), nullptr);
    uint8_t iv[16] = {};
    for (uint64_t s = 0; s < size / 512; ++s) {
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(s >> (8 * i));
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      int outl = 0;
      EVP_EncryptUpdate(ctx, stored.data() + s * 512, &outl, stored.data() + s * 512, 512);
    }
    EVP_CIPHER_CTX_free(ctx);
  }
  DecryptedVolume::Layout l;
  l.size = size;
  SourcePtr src = std::make_shared<DecryptedVolume>(parse_luks_cipher("aes-xts-plain64", key),
                                                    std::make_shared<MemorySource>(std::move(stored)), l);
  set_spread_helpers(state.range(1) != 0 ? ~0u : 0u);
  for (auto _ : state) {
    CountingSink job;
    run_scan(src, ScanOptions{}, std::nullopt, {}, [] { return false; }, job);
    benchmark::DoNotOptimize(job.found.size());
  }
  set_spread_helpers(~0u);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_DeepScanDecrypted)
    ->ArgNames({"MiB", "spread"})
    ->Args({256, 1})
    ->Args({256, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// User and system CPU seconds of every thread of the process so far.
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The enrichment pass over the found files, on a job holding them and the
// source, as a finished scan starts it.
void enrich_found(const std::string& image, const std::vector<Found>& found) {
  Service service;
  JobPtr job = service.new_job(JobKind::Scan, image, open_source(image));
  {
    std::lock_guard lk(job->mutex);
    job->inner.found.assign(found);
  }
  const double c0 = process_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  enrich_job(job);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f %.3f %zu\n", secs, process_cpu() - c0, found.size());
}

int scan_image(const std::string& image, const std::string& list, bool enrich) {
  SourcePtr src = open_source(image);
  CountingSink job;
  const double c0 = process_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  run_scan(src, ScanOptions{}, std::nullopt, {}, [] { return false; }, job);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f %.3f\n", secs, process_cpu() - c0);
  std::fflush(stdout);
  if (enrich) enrich_found(image, job.found);
  std::ofstream out(list);
  Bytes buf(1 << 20);
  for (const Found& f : job.found) {
    MultiHasher h;
    FoundFileSource file(*src, f);
    for (uint64_t at = 0; at < f.size;) {
      const size_t n = read_full(file, at, std::span(buf).first(std::min<uint64_t>(buf.size(), f.size - at)));
      if (n == 0) break;
      h.update(ByteSpan(buf).first(n));
      at += n;
    }
    out << first_offset(f).value_or(0) << '\t' << f.size << '\t' << f.ext << '\t' << h.finish().sha256 << '\t';
    // The runs a reassembled file was put together from, to tell a wrong
    // piece from a missing one.
    if (const auto* runs = std::get_if<DataLoc::Extents>(&f.data.v))
      for (const Extent& e : runs->extents) out << e.offset << '+' << e.len << ' ';
    out << '\t' << enum_name(f.confidence) << '\n';
  }
  return 0;
}

// The JPEG checks' pace on this thread over each file (read into memory
// first): "file bytes entropy_bytes seconds checker", then the totals.
int decode_rate(const std::vector<std::string>& files) {
  struct Total {
    uint64_t bytes = 0;
    double secs = 0;
  } scanner, libjpeg;
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::optional<JpegHeader> h = parse_jpeg_headers(bytes);
    const uint64_t entropy = h ? bytes.size() - std::min<uint64_t>(bytes.size(), h->entropy_start) : bytes.size();
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<JpegRepair> quick = whole_jpeg_in(bytes);
    const bool scanned = quick && quick->kind == JpegRepair::Kind::Complete;
    if (!scanned) (void)jpeg_whole_decode(bytes);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Total& t = scanned ? scanner : libjpeg;
    t.bytes += entropy;
    t.secs += secs;
    std::printf("%s %zu %llu %.4f %s\n", path.c_str(), bytes.size(), static_cast<unsigned long long>(entropy), secs,
                scanned ? "scanner" : "libjpeg");
  }
  for (const auto& [name, t] : {std::pair{"scanner", scanner}, std::pair{"libjpeg", libjpeg}})
    if (t.secs > 0)
      std::printf("%s: %.1f MB of entropy-coded data in %.3f s: %.1f MB/s per core\n", name, t.bytes / 1e6, t.secs,
                  t.bytes / 1e6 / t.secs);
  return 0;
}

}  // namespace
}  // namespace zelto

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--image") == 0) {
    std::string list = "/dev/null";
    bool enrich = false;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--list") == 0 && i + 1 < argc) list = argv[++i];
      else if (std::strcmp(argv[i], "--enrich") == 0) enrich = true;
    }
    return zelto::scan_image(argv[2], list, enrich);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--decode") == 0)
    return zelto::decode_rate(std::vector<std::string>(argv + 2, argv + argc));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
