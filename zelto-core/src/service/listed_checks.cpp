/*
 * Caps the shown confidence of listed files until a whole check has read them, then settles it. A
 * file enters the job's awaiting set with its listed confidence; check_listed claims it, reads it
 * and passes the result to settle_check_locked, which takes it out of the set and wakes the
 * waiters. The job's mutex guards both the set and the found list, so the functions ending in
 * _locked expect it held, while the long reads run without it.
 */
#include "service/listed_checks.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

namespace zelto {

void hold_for_check_locked(JobInner& in, Found& file) {
  if (!listed_needs_check(file)) return;
  // The listed confidence is stored before the cap overwrites it; in the other order the set would
  // remember the capped value and settling could not bring the original back. The minimum leaves a
  // file listed below the cap as it is.
  in.awaiting.add(file.id, file.confidence);
  file.confidence = std::min(file.confidence, kAwaitingCheck);
}

void hold_loaded_files(std::vector<Found>& files, AwaitingChecks& awaiting) {
  for (Found& f : files) {
    if (f.sig || !listed_needs_check(f)) continue;
    awaiting.add(f.id, f.confidence);
    f.confidence = std::min(f.confidence, kAwaitingCheck);
  }
}

void as_listed_locked(const JobInner& in, Found& file) {
  if (in.awaiting.empty()) return;
  if (const std::optional<Confidence> listed = in.awaiting.listed(file.id)) {
    file.confidence = *listed;
    // The fingerprint is what tells a load the check is still to be made.
    file.sig.reset();
  }
}

void settle_check_locked(Job& job, uint64_t id, const WholeCheckResult& result) {
  JobInner& in = job.inner;
  const std::optional<Confidence> listed = in.awaiting.listed(id);
  // Only an awaiting file gets past here, so a second result for the same id cannot lower its
  // confidence twice.
  if (!listed) return;
  const Found* now = in.found.find(id);
  // Made before the change, which then only moves: nothing in it throws
  // between the file leaving its index's counts and rejoining them.
  std::optional<SettledListing> settled;
  if (now) settled = settle_listing(*listed, now->note, result.verdict);
  in.awaiting.settle(id);
  if (settled)
    in.found.change(id, [&](Found& f) noexcept {
      f.confidence = settled->confidence;
      f.note = std::move(settled->note);
      if (result.sig) f.sig = result.sig;
    });
  job.checks_settled.notify_all();
}

std::vector<uint64_t> awaiting_ids_locked(const Job& job) {
  std::vector<uint64_t> ids;
  const AwaitingChecks& awaiting = job.inner.awaiting;
  if (awaiting.empty()) return ids;
  ids.reserve(awaiting.size());
  for (const Found& f : job.inner.found.files())
    if (awaiting.contains(f.id)) ids.push_back(f.id);
  return ids;
}

bool checks_under_way_locked(const Job& job) {
  return !job.inner.awaiting.empty() && (job.state.load() == JobState::Running || job.inner.passes > 0);
}

bool check_listed(Job& job, const ByteSource& source, const Found& file) {
  {
    std::lock_guard lk(job.mutex);
    // Claims the file under the mutex, so that two threads do not both read it.
    if (!job.inner.awaiting.take(file.id)) return false;
  }
  WholeCheckResult checked;
  try {
    checked = check_whole_file(source, file);
  } catch (...) {
    std::lock_guard lk(job.mutex);
    // Without this the file would stay taken after a failed read, and check_before_stating would
    // keep waiting for it.
    job.inner.awaiting.give_back(file.id);
    job.checks_settled.notify_all();
    throw;
  }
  std::lock_guard lk(job.mutex);
  settle_check_locked(job, file.id, checked);
  return true;
}

std::vector<uint64_t> check_before_stating(const JobPtr& scan, const std::vector<uint64_t>& ids,
                                           const std::function<bool()>& stop,
                                           const std::function<void(uint64_t, uint64_t)>& progress) {
  std::vector<uint64_t> awaiting;
  {
    std::lock_guard lk(scan->mutex);
    if (scan->inner.awaiting.empty()) return {};
    std::unordered_set<uint64_t> seen;
    // Repeated ids count once: 5, 5, 9, all awaiting, give 5, 9 and a total of 2.
    for (const uint64_t id : ids)
      if (scan->inner.awaiting.contains(id) && seen.insert(id).second) awaiting.push_back(id);
  }
  if (awaiting.empty()) return {};
  const SourcePtr source = job_source(*scan);
  if (!source) return awaiting;
  const uint64_t total = awaiting.size();
  uint64_t done = 0;
  const auto one_more = [&] {
    ++done;
    if (progress) progress(done, total);
  };
  if (progress) progress(0, total);
  std::vector<uint64_t> left = awaiting;
  while (!left.empty()) {
    std::vector<uint64_t> waiting;
    for (const uint64_t id : left) {
      // An early stop still answers the full list, so some of its ids may not be settled yet.
      if (stop()) return awaiting;
      Found file;
      bool here = false;
      {
        std::lock_guard lk(scan->mutex);
        if (const Found* f = scan->inner.found.find(id); f && scan->inner.awaiting.contains(id)) {
          file = *f;
          here = true;
        } else {
          // Settled meanwhile, or no longer in the list: nothing to state.
          scan->inner.awaiting.settle(id);
        }
      }
      // Progress is told with no lock of the scan's held: the caller's
      // job comes first in the lock order.
      if (!here) {
        one_more();
        continue;
      }
      if (check_listed(*scan, *source, file)) one_more();
      else waiting.push_back(id);  // another thread has it
    }
    if (waiting.empty()) break;
    // Until one of those another thread checks settles, or is given back.
    std::unique_lock lk(scan->mutex);
    // The timeout bounds how long a stop goes unnoticed: after 200 ms at most the loop goes round
    // and asks again. With three files, one of them taken elsewhere, the first round brings
    // progress to 2 of 3, and a later round that finds the last one settled makes it 3.
    scan->checks_settled.wait_for(lk, std::chrono::milliseconds(200), [&] {
      return std::any_of(waiting.begin(), waiting.end(),
                         [&](uint64_t id) { return !scan->inner.awaiting.taken(id); });
    });
    left = std::move(waiting);
  }
  return awaiting;
}

}  // namespace zelto
