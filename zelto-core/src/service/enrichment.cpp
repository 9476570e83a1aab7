#include "service/enrichment.hpp"

#include <array>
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

bool needs_metadata(const Found& f) { return f.category == Category::Image && !f.px && !f.taken; }

void enrich_files(Job& job, const ByteSource& source, const std::vector<std::pair<uint64_t, Found>>& work) {
  const uint64_t total = work.size();
  uint64_t handled = 0;
  for (const auto& entry : work) {
    const Found& file = entry.second;
    if (job.pause_requested.load() && job.stop_requested.load()) break;
    const std::optional<uint64_t> sig = file_fingerprint(source, file);
    std::optional<MediaMetadata> md;
    if (needs_metadata(file)) md = extract_metadata(source, file);
    ++handled;
    std::lock_guard lk(job.mutex);
    write_enrichment_locked(job.inner.found, entry.first, sig, md);
    job.inner.enrichment = std::make_pair(handled, total);
  }
}

}  // namespace

void enrich_job(const JobPtr& job) {
  const SourcePtr source = job_source(*job);
  if (!source) return;
  std::vector<std::pair<uint64_t, Found>> work;
  {
    std::lock_guard lk(job->mutex);
    for (const Found& f : job->inner.found.files())
      if (!f.sig || needs_metadata(f)) work.emplace_back(f.id, f);
  }
  try {
    enrich_files(*job, *source, work);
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
