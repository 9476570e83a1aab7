// The exports. export_csv must be linear in the files and at least 5 times
// faster than Python's csv.writer writing the same rows (measured in the same
// run); the job's mutex is held for the whole export, so the time of a whole
// export_csv request is also the time the scan of that job waits. pdf_report
// with 20 000 found and 20 000 recovered files must take at most twice what
// zlib level 6 takes to compress its own content streams.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report/case_report.hpp"
#include "report/csv.hpp"
#include "service/dispatch.hpp"
#include "service/service.hpp"

namespace bench_export {

namespace fs = std::filesystem;

zelto::Found make_found(uint64_t i) {
  zelto::Found f;
  f.id = i;
  f.name = "IMG_" + std::to_string(100000 + i % 900000) + (i % 7 == 0 ? " \"cópia\".jpg" : ".jpg");
  if (i % 3) f.dir = "DCIM/100CANON/férias";
  f.ext = "jpg";
  f.size = 1000 + i * 37 % 5000000;
  f.origin = i % 4 ? zelto::Origin::Fat : zelto::Origin::Carved;
  f.confidence = static_cast<zelto::Confidence>(i % 3);
  f.modified = 1500000000 + static_cast<int64_t>(i);
  if (i % 2) f.created = 1400000000 + static_cast<int64_t>(i);
  if (i % 5 == 0) f.camera = "Canon EOS 5D";
  if (i % 5 == 0) f.px = std::make_pair(6000u, 4000u);
  f.data.v = zelto::DataLoc::Extents{{zelto::Extent{i * 4096, f.size, false}}};
  if (i % 11 == 0) f.note = "=fragmentado";
  return f;
}

const std::vector<zelto::Found>& files(size_t n) {
  static std::vector<zelto::Found> all;
  while (all.size() < n) all.push_back(make_found(all.size() + 1));
  return all;
}

std::vector<const zelto::Found*> rows_of(size_t n) {
  std::vector<const zelto::Found*> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) rows.push_back(&files(n)[i]);
  return rows;
}

void BM_WriteCsv(benchmark::State& state) {
  const auto rows = rows_of(static_cast<size_t>(state.range(0)));
  // In pieces, as export_csv writes it, the pieces dropped.
  for (auto _ : state) {
    size_t bytes = 0;
    zelto::write_csv(rows, [&bytes](std::string_view piece) { bytes += piece.size(); });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteCsv)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Python's csv.writer writing the same rows (read back beforehand, outside
// the measured time) to a file; Python measures itself.
void BM_PythonCsvWriter(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("zelto-bench-csv-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "rows.csv", std::ios::binary) << zelto::write_csv(rows_of(n));
  }
  const std::string cmd =
      "python3 -c 'import csv,sys,time\n"
      "rows=list(csv.reader(open(sys.argv[1],newline=\"\",encoding=\"utf-8-sig\"),delimiter=\";\"))\n"
      "t=time.perf_counter()\n"
      "with open(sys.argv[2],\"w\",newline=\"\",encoding=\"utf-8-sig\") as f:\n"
      "  csv.writer(f,delimiter=\";\",lineterminator=\"\\r\\n\").writerows(rows)\n"
      "print(time.perf_counter()-t)' '" +
      (dir / "rows.csv").string() + "' '" + (dir / "out.csv").string() + "'";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double secs = 0;
    if (!p || std::fscanf(p, "%lf", &secs) != 1) state.SkipWithError("python3 failed");
    if (p) pclose(p);
    state.SetIterationTime(secs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_PythonCsvWriter)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A whole export_csv request on a job of N files, file writing included: the
// time the job's mutex is held.
void BM_ExportCsvMutexHeld(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("zelto-bench-export-" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("ZELTO_AUDIT_LOG", (dir / "trilha.jsonl").c_str(), 1);
  zelto::Service service;
  zelto::JobPtr job = service.new_job(zelto::JobKind::Scan, "/dev/null", nullptr);
  {
    std::lock_guard lk(job->mutex);
    std::vector<zelto::Found> copy(files(n).begin(), files(n).begin() + static_cast<ptrdiff_t>(n));
    job->inner.found.assign(std::move(copy));
  }
  const nlohmann::json params = {{"job", job->id}, {"path", (dir / "x.csv").string()}};
  for (auto _ : state) benchmark::DoNotOptimize(zelto::dispatch(service, "export_csv", params));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(dir);
  unsetenv("ZELTO_AUDIT_LOG");
}
BENCHMARK(BM_ExportCsvMutexHeld)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

zelto::ReportInput report_input() {
  static std::vector<zelto::Found> found(files(20000).begin(), files(20000).begin() + 20000);
  zelto::ReportInput in;
  in.found = found;
  in.source = "/dev/sdb";
  in.now = 1700000000;
  zelto::RecoverReport r;
  r.destination = "/mnt/destino";
  for (uint64_t i = 0; i < 20000; ++i) {
    zelto::RecoveredFile f;
    f.path = "Fotos/IMG_" + std::to_string(i) + ".jpg";
    f.size = 100000 + i;
    f.md5 = std::string(32, 'a');
    f.sha1 = std::string(40, 'b');
    f.sha256 = std::string(64, 'c');
    r.recovered.push_back(f);
  }
  in.recoveries = {r};
  return in;
}

void BM_PdfReport(benchmark::State& state) {
  const zelto::ReportInput in = report_input();
  for (auto _ : state) benchmark::DoNotOptimize(zelto::pdf_report(in));
}
BENCHMARK(BM_PdfReport)->Unit(benchmark::kMillisecond)->Iterations(3);

// zlib level 6 over the same report's content streams, taken back out of the
// file (outside the measured time).
void BM_ZlibOfTheReportsContent(benchmark::State& state) {
  const std::string pdf = zelto::pdf_report(report_input());
  std::vector<std::string> streams;
  for (size_t at = pdf.find("stream\n"); at != std::string::npos; at = pdf.find("stream\n", at + 1)) {
    if (at > 0 && pdf[at - 1] == 'd') continue;  // "endstream"
    const size_t start = at + 7;
    const size_t len_at = pdf.rfind("/Length ", at) + 8;
    const size_t len = std::stoul(pdf.substr(len_at));
    std::string out(1 << 22, '\0');
    uLongf out_len = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len, reinterpret_cast<const Bytef*>(pdf.data() + start),
                   len) != Z_OK)
      state.SkipWithError("inflate");
    out.resize(out_len);
    streams.push_back(std::move(out));
  }
  for (auto _ : state) {
    for (const std::string& s : streams) {
      std::string out(compressBound(s.size()), '\0');
      uLongf n = out.size();
      compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 6);
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["pages"] = static_cast<double>(streams.size());
}
BENCHMARK(BM_ZlibOfTheReportsContent)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench_export
