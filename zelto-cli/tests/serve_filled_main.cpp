// A test-only server: what `zelto serve` runs, with one scan job whose found
// list is read from a file (a JSON array of Found records), or made up. The
// result methods are driven over HTTP through it without scanning an image.
//
//   zelto-serve-filled <found.json>            a finished scan with these files
//   zelto-serve-filled --made <files> [<rate>]  a scan with <files> made-up
//       files (bench/made_found.hpp); with a rate, still running: a thread
//       adds <rate> more files a second, one at a time under the job's
//       mutex, as a scan's file-system readers and carving do.
//
// Before those, `--source <file>` opens the file as the job's source (the
// found files' bytes are read from it), and `--cap <bytes>` serves with
// that cap on the answers' bytes held for clients that do not read them.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "http_server.hpp"
#include "made_found.hpp"
#include "service/service.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"

namespace {

// Adds `rate` files a second to the job, for ever.
void keep_adding(zelto::JobPtr job, uint64_t next_id, uint64_t rate) {
  std::mt19937_64 rng(next_id);
  const auto start = std::chrono::steady_clock::now();
  uint64_t added = 0;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto due = static_cast<uint64_t>(seconds * static_cast<double>(rate)); added < due; ++added) {
      zelto::Found f = zelto::bench::make_found(next_id++, rng);
      std::lock_guard lk(job->mutex);
      job->inner.found.add(std::move(f));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<size_t> cap;
  std::string source_path;
  while (argc >= 3 && (std::string(argv[1]) == "--cap" || std::string(argv[1]) == "--source")) {
    if (std::string(argv[1]) == "--cap") cap = std::strtoull(argv[2], nullptr, 10);
    else source_path = argv[2];
    argc -= 2;
    argv += 2;
  }
  const bool made = argc >= 3 && std::string(argv[1]) == "--made";
  if (!(argc == 2 || (made && argc <= 4))) return 2;
  static zelto::Service service;
  const std::string path = argv[1];
  const int rc = zelto::serve_until_signal(service, 0, [&](zelto::Service& svc) {
    zelto::SourcePtr source;
    if (!source_path.empty()) source = zelto::open_file_source(source_path);
    if (made) {
      const uint64_t files = std::strtoull(argv[2], nullptr, 10);
      const uint64_t rate = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0;
      zelto::JobPtr job = svc.new_job(zelto::JobKind::Scan, "made", source);
      std::mt19937_64 rng(42);
      {
        std::lock_guard lk(job->mutex);
        for (uint64_t id = 1; id <= files; ++id) job->inner.found.add(zelto::bench::make_found(id, rng));
      }
      if (rate) std::thread(keep_adding, job, files + 1, rate).detach();
      else job->state = zelto::JobState::Done;
      return;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto files = zelto::decode_text<std::vector<zelto::Found>>(text);
    zelto::JobPtr job = svc.new_job(zelto::JobKind::Scan, path, source);
    {
      std::lock_guard lk(job->mutex);
      for (auto& f : files) job->inner.found.add(std::move(f));
    }
    job->state = zelto::JobState::Done;
  }, cap);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
