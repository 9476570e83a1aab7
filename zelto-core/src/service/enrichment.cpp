#include "service/enrichment.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "meta/media.hpp"
#include "recover/read_found.hpp"

namespace zelto {

uint64_t content_fingerprint(const ByteSource& source, const Found& found, uint64_t& value, uint64_t offset) {
  std::array<uint8_t, kFingerprintPart> buf;
  uint64_t got = 0;
  try {
    while (got < buf.size()) {
      const size_t r = read_found_bytes(source, found, offset + got, std::span<uint8_t>(buf).subspan(got));
      if (r == 0) break;
      got += r;
    }
  } catch (const CoreError&) {
    // What was read before the failure still counts.
  }
  uint64_t v = value;
  for (uint64_t i = 0; i < got; ++i) v = (v ^ buf[i]) * kFnvPrime;
  value = v;
  return got;
}

std::optional<uint64_t> file_fingerprint(const ByteSource& source, const Found& found) {
  if (found.size == 0) return std::nullopt;
  uint64_t value = kFnvOffsetBasis ^ found.size;
  if (content_fingerprint(source, found, value, 0) == 0) return std::nullopt;
  if (found.size > 2 * kFingerprintPart) content_fingerprint(source, found, value, found.size - kFingerprintPart);
  return value;
}

void write_enrichment_locked(FoundList& found, uint64_t id, std::optional<uint64_t> sig,
                             const std::optional<MediaMetadata>& md) {
  const Found* now = found.find(id);
  if (!now) return;  // left the job meanwhile
  Found f = *now;
  f.sig = sig;
  if (md) {
    f.taken = md->taken;
    f.camera = md->camera;
    if (md->px) f.px = md->px;
    f.gps = md->gps.has_value();
  }
  found.update(std::move(f));
}

namespace {

constexpr size_t kWorkListSlice = 16 * 1024;

bool needs_metadata(const Found& f) { return f.category == Category::Image && !f.px && !f.taken; }

// The fingerprint reads and hashes up to 64 KiB per file, one byte after the
// other: more than a few workers only compete for the scan's disk.
constexpr unsigned kMaxWorkers = 6;

void enrich_files(Job& job, const ByteSource& source, const std::vector<std::pair<uint64_t, Found>>& work,
                  unsigned workers) {
  const uint64_t total = work.size();
  std::atomic<size_t> next{0};
  uint64_t handled = 0;  // under the job's mutex
  const auto worker = [&] {
    try {
      while (!(job.pause_requested.load() && job.stop_requested.load())) {
        const size_t i = next.fetch_add(1);
        if (i >= work.size()) break;
        const Found& file = work[i].second;
        const std::optional<uint64_t> sig = file_fingerprint(source, file);
        std::optional<MediaMetadata> md;
        if (needs_metadata(file)) md = extract_metadata(source, file);
        // Written file by file: a hold of the mutex is a microsecond or two
        // against tens of microseconds of hashing, and the progress shown is
        // what is finished.
        std::lock_guard lk(job.mutex);
        write_enrichment_locked(job.inner.found, work[i].first, sig, md);
        job.inner.enrichment = std::make_pair(++handled, total);
      }
    } catch (...) {
      // What this worker finished counts; the others go on.
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < workers && k < total; ++k) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer threads only make the pass slower
    }
  }
  worker();
  for (std::thread& t : helpers) t.join();
}

unsigned default_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxWorkers);
}

}  // namespace

void enrich_job(const JobPtr& job, unsigned workers) {
  const SourcePtr source = job_source(*job);
  if (!source) return;
  // The work list: the files present now, copied a slice at a time so that
  // at a million files no single hold of the mutex keeps a results poll
  // waiting for the whole copy. Files only ever join the end of the list.
  std::vector<std::pair<uint64_t, Found>> work;
  size_t count = 0;
  {
    std::lock_guard lk(job->mutex);
    count = job->inner.found.size();
  }
  for (size_t from = 0; from < count; from += kWorkListSlice) {
    if (from > 0) {
      // The mutex is not fair: taken again at once, it would keep a waiting
      // poll out for the whole copy after all. A short pause lets it in.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::lock_guard lk(job->mutex);
    const std::vector<Found>& files = job->inner.found.files();
    const size_t to = std::min({count, from + kWorkListSlice, files.size()});
    for (size_t i = from; i < to; ++i)
      if (!files[i].sig || needs_metadata(files[i])) work.emplace_back(files[i].id, files[i]);
  }
  try {
    enrich_files(*job, *source, work, workers == 0 ? default_workers() : workers);
  } catch (...) {
    // Whatever stopped the pass, its progress must not stay on show.
  }
  std::lock_guard lk(job->mutex);
  job->inner.enrichment.reset();
}

void enrich_thread(const JobPtr& job) {
  try {
    std::thread([job] {
      try {
        enrich_job(job);
      } catch (...) {
        // A thread entry lets nothing escape; the pass reports no errors.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread: the files keep what they have; a later pass may fill them.
  }
}

void install_enrichment_hook(Service& service) { service.scan_hooks.start_enrichment = enrich_thread; }

}  // namespace zelto
