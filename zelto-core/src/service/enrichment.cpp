#include "service/enrichment.hpp"
#include "service/job_runner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "meta/media.hpp"
#include "process/cores.hpp"
#include "recover/read_found.hpp"
#include "service/listed_checks.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelto {

namespace {

// Up to out.size() bytes of the file from `offset`, looping over short reads
// until that much, an empty read or a failed read; what was read before a
// failure still counts.
uint64_t read_part(const ByteSource& source, const Found& found, uint64_t offset, std::span<uint8_t> out) {
  uint64_t got = 0;
  try {
    while (got < out.size()) {
      const size_t r = read_found_bytes(source, found, offset + got, out.subspan(got));
      if (r == 0) break;
      got += r;
    }
  } catch (const CoreError&) {
  }
  return got;
}

}  // namespace

uint64_t content_fingerprint(const ByteSource& source, const Found& found, uint64_t& value, uint64_t offset) {
  std::array<uint8_t, kFingerprintPart> buf;
  const uint64_t got = read_part(source, found, offset, buf);
  value = fnv1a(value, buf.data(), got);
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
  // Copied before the change, which then only moves and assigns: nothing in
  // it throws between the file leaving its index's counts and rejoining them.
  std::optional<std::string> camera;
  if (md) camera = md->camera;
  found.change(id, [&](Found& f) noexcept {
    f.sig = sig;
    if (md) {
      f.taken = md->taken;
      f.camera = std::move(camera);
      if (md->px) f.px = md->px;
      f.gps = md->gps.has_value();
    }
  });
}

namespace {

constexpr size_t kWorkListSlice = 16 * 1024;

bool needs_metadata(const Found& f) { return f.category == Category::Image && !f.px && !f.taken; }

// FNV-1a is one dependent multiply per byte, so one file hashes at a few
// cycles a byte however fast its bytes arrive. Several files' chains folded
// side by side are independent and keep the multipliers busy: each thread
// holds this many files under way, four for the scalar multiplier, sixteen
// where the vector unit multiplies 64-bit lanes.
constexpr unsigned kScalarLanes = 4;
constexpr unsigned kMaxLanes = 16;

// More than a few threads only compete for the scan's disk.
constexpr unsigned kMaxWorkers = 6;

// Folds n bytes of each of N files into their values, one byte of each in turn.
template <unsigned N>
void fnv1a_side_by_side(const uint8_t* const* p, uint64_t* v, size_t n) {
  std::array<const uint8_t*, N> q;
  std::array<uint64_t, N> a;
  for (unsigned k = 0; k < N; ++k) {
    q[k] = p[k];
    a[k] = v[k];
  }
  for (size_t i = 0; i < n; ++i)
    for (unsigned k = 0; k < N; ++k) a[k] = (a[k] ^ q[k][i]) * kFnvPrime;
  for (unsigned k = 0; k < N; ++k) v[k] = a[k];
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZELTO_WIDE_FNV 1

// vpshufb controls, within each 128-bit lane: byte j of each qword to its
// low byte, the other bytes zero (a control byte with its top bit set).
constexpr std::array<std::array<int8_t, 64>, 8> spread_controls() {
  std::array<std::array<int8_t, 64>, 8> c{};
  for (int j = 0; j < 8; ++j)
    for (int q = 0; q < 8; ++q)
      for (int b = 0; b < 8; ++b) c[j][q * 8 + b] = static_cast<int8_t>(b == 0 ? (q % 2) * 8 + j : -128);
  return c;
}
alignas(64) constexpr std::array<std::array<int8_t, 64>, 8> kSpreadByte = spread_controls();

// Sixteen files in two vectors of eight 64-bit lanes: eight bytes of each
// file loaded at a time, then byte j of each spread to the low byte of its
// lane, XORed in and multiplied by the prime, exactly as the scalar loop.
__attribute__((target("avx512f,avx512dq,avx512bw"))) void fnv1a_16(const uint8_t* const* p, uint64_t* v,
                                                                     size_t n) {
  const auto load8 = [&](unsigned k, size_t i) {
    uint64_t w;
    std::memcpy(&w, p[k] + i, 8);
    return static_cast<long long>(w);
  };
  __m512i sel[8];
  for (int j = 0; j < 8; ++j) sel[j] = _mm512_load_si512(kSpreadByte[j].data());
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(kFnvPrime));
  __m512i a = _mm512_loadu_si512(v);
  __m512i b = _mm512_loadu_si512(v + 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i x = _mm512_set_epi64(load8(7, i), load8(6, i), load8(5, i), load8(4, i), load8(3, i),
                                       load8(2, i), load8(1, i), load8(0, i));
    const __m512i y = _mm512_set_epi64(load8(15, i), load8(14, i), load8(13, i), load8(12, i), load8(11, i),
                                       load8(10, i), load8(9, i), load8(8, i));
    for (int j = 0; j < 8; ++j) {
      a = _mm512_mullo_epi64(_mm512_xor_si512(a, _mm512_shuffle_epi8(x, sel[j])), prime);
      b = _mm512_mullo_epi64(_mm512_xor_si512(b, _mm512_shuffle_epi8(y, sel[j])), prime);
    }
  }
  _mm512_storeu_si512(v, a);
  _mm512_storeu_si512(v + 8, b);
  if (i < n)
    for (unsigned k = 0; k < 16; ++k) v[k] = fnv1a(v[k], p[k] + i, n - i);
}

bool wide_fnv() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512bw");
  return yes;
}
#else
bool wide_fnv() { return false; }
#endif

unsigned default_lanes() { return wide_fnv() ? kMaxLanes : kScalarLanes; }

void fold_lanes(unsigned count, const uint8_t* const* p, uint64_t* v, size_t n) {
#ifdef ZELTO_WIDE_FNV
  if (count == 16 && wide_fnv()) return fnv1a_16(p, v, n);
#endif
  unsigned k = 0;
  for (; k + 4 <= count; k += 4) fnv1a_side_by_side<4>(p + k, v + k, n);
  switch (count - k) {
    case 1: v[k] = fnv1a(v[k], p[k], n); break;
    case 2: fnv1a_side_by_side<2>(p + k, v + k, n); break;
    case 3: fnv1a_side_by_side<3>(p + k, v + k, n); break;
    default: break;
  }
}

// A file under way: its head and tail read into the lane's buffer, the part
// not yet folded, and its metadata.
struct Lane {
  bool busy = false;
  size_t item = 0;  // in the work list
  const uint8_t* at = nullptr;
  size_t left = 0;
  uint64_t value = 0;
  std::optional<MediaMetadata> md;
};

struct Finished {
  size_t item = 0;
  std::optional<uint64_t> sig;
  std::optional<MediaMetadata> md;
};

// One file of the pass: its id, a copy of what the pass reads, and whether
// it awaited its whole check when the list was made.
struct WorkItem {
  uint64_t id = 0;
  Found file;
  bool check = false;
};

void enrich_files(Job& job, const ByteSource& source, const std::vector<WorkItem>& work, unsigned threads,
                  unsigned lanes) {
  const uint64_t total = work.size();
  std::atomic<size_t> next{0};
  uint64_t handled = 0;  // under the job's mutex
  const auto worker = [&] {
    std::vector<Finished> finished;
    // Finished files are written a few per hold of the job's mutex (never
    // more than a thread has under way), so the progress shown is what is
    // finished, a file or a few behind.
    const auto flush = [&] {
      if (finished.empty()) return;
      std::lock_guard lk(job.mutex);
      for (Finished& f : finished)
        write_enrichment_locked(job.inner.found, work[f.item].id, f.sig, f.md);
      handled += finished.size();
      job.inner.enrichment = std::make_pair(handled, total);
      finished.clear();
    };
    const auto finish = [&](Finished f) {
      finished.push_back(std::move(f));
      if (finished.size() >= lanes) flush();
    };
    try {
      std::vector<uint8_t> buffers(size_t{lanes} * 2 * kFingerprintPart);
      std::vector<Lane> lane(lanes);
      bool taking = true;
      for (;;) {
        // Free lanes take the next files; pause and stop together are seen
        // before each file, and what is under way then is still finished.
        for (unsigned k = 0; k < lanes && taking; ++k) {
          while (!lane[k].busy && taking) {
            if (job.pause_requested.load() && job.stop_requested.load()) {
              taking = false;
              break;
            }
            const size_t i = next.fetch_add(1);
            if (i >= work.size()) {
              taking = false;
              break;
            }
            const Found& file = work[i].file;
            // Settled at once: a recovery or an export may be waiting for it.
            // One another thread has taken is left to it.
            if (work[i].check) check_listed(job, source, file);
            std::optional<MediaMetadata> md;
            if (needs_metadata(file)) md = extract_metadata(source, file);
            // The head, then for a file larger than twice that the tail, one
            // after the other: the fingerprint folds them in that order.
            uint8_t* buf = buffers.data() + size_t{k} * 2 * kFingerprintPart;
            uint64_t got = 0;
            if (file.size > 0) {
              got = read_part(source, file, 0, std::span(buf, kFingerprintPart));
              if (got > 0 && file.size > 2 * kFingerprintPart)
                got += read_part(source, file, file.size - kFingerprintPart, std::span(buf + got, kFingerprintPart));
            }
            if (got == 0) {
              finish(Finished{i, std::nullopt, std::move(md)});
              continue;
            }
            lane[k] = Lane{true, i, buf, static_cast<size_t>(got), kFnvOffsetBasis ^ file.size, std::move(md)};
          }
        }
        // Every file under way folds as many bytes as the shortest has left.
        std::array<const uint8_t*, kMaxLanes> p;
        std::array<uint64_t, kMaxLanes> v;
        std::array<unsigned, kMaxLanes> of;
        unsigned busy = 0;
        size_t n = SIZE_MAX;
        for (unsigned k = 0; k < lanes; ++k) {
          if (!lane[k].busy) continue;
          p[busy] = lane[k].at;
          v[busy] = lane[k].value;
          of[busy++] = k;
          n = std::min(n, lane[k].left);
        }
        if (busy == 0) break;
        fold_lanes(busy, p.data(), v.data(), n);
        for (unsigned j = 0; j < busy; ++j) {
          Lane& l = lane[of[j]];
          l.value = v[j];
          l.at += n;
          l.left -= n;
          if (l.left > 0) continue;
          l.busy = false;
          finish(Finished{l.item, l.value, std::move(l.md)});
        }
      }
      flush();
    } catch (...) {
      // What this thread finished counts; the others go on.
      try {
        flush();
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < threads && size_t{k} * lanes < total; ++k) {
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
  const unsigned cores = available_cores();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxWorkers);
}

}  // namespace

void enrich_job(const JobPtr& job, unsigned at_once) {
  const SourcePtr source = job_source(*job);
  if (!source) return;
  // The work list: the files present now, copied a slice at a time so that
  // at a million files no single hold of the mutex keeps a results poll
  // waiting for the whole copy. Files only ever join the end of the list.
  std::vector<WorkItem> work;
  size_t count = 0;
  {
    std::lock_guard lk(job->mutex);
    count = job->inner.found.size();
  }
  work.reserve(count);
  for (size_t from = 0; from < count; from += kWorkListSlice) {
    if (from > 0) {
      // The mutex is not fair: taken again at once, it would keep a waiting
      // poll out for the whole copy after all. A short pause lets it in.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::lock_guard lk(job->mutex);
    const std::vector<Found>& files = job->inner.found.files();
    const AwaitingChecks& awaiting = job->inner.awaiting;
    const size_t to = std::min({count, from + kWorkListSlice, files.size()});
    for (size_t i = from; i < to; ++i) {
      const bool check = !awaiting.empty() && awaiting.contains(files[i].id);
      if (needs_metadata(files[i])) {
        work.push_back(WorkItem{files[i].id, files[i], check});  // its reader may look at any of it
      } else if (!files[i].sig || check) {
        // The fingerprint and the check read only through the data location:
        // no need to copy names and notes a million times.
        WorkItem& w = work.emplace_back();
        w.id = files[i].id;
        w.check = check;
        Found& f = w.file;
        f.id = files[i].id;
        f.category = files[i].category;
        f.size = files[i].size;
        f.data = files[i].data;
        f.origin = files[i].origin;
        f.confidence = files[i].confidence;
      }
    }
  }
  // The files awaiting their check first: until it settles, what a recovery
  // or an export states of them waits for it.
  std::stable_partition(work.begin(), work.end(), [](const WorkItem& w) { return w.check; });
  {
    std::lock_guard lk(job->mutex);
    if (!job->inner.enrichment) job->inner.enrichment = std::make_pair(uint64_t{0}, uint64_t{work.size()});
  }
  try {
    if (at_once == 0) {
      enrich_files(*job, *source, work, default_workers(), default_lanes());
    } else {
      const unsigned lanes = std::min(at_once, default_lanes());
      enrich_files(*job, *source, work, (at_once + lanes - 1) / lanes, lanes);
    }
  } catch (...) {
    // Whatever stopped the pass, its progress must not stay on show.
  }
  std::lock_guard lk(job->mutex);
  job->inner.enrichment.reset();
}

void enrich_thread(const JobPtr& job) {
  {
    std::lock_guard lk(job->mutex);
    ++job->inner.passes;
  }
  const auto over = [job] {
    std::lock_guard lk(job->mutex);
    --job->inner.passes;
  };
  try {
    // The pass reports no errors: whatever escapes it is dropped.
    start_detached([job, over] {
      try {
        enrich_job(job);
      } catch (...) {
      }
      over();
    });
  } catch (const std::exception&) {
    // No thread: the files keep what they have; a later pass may fill them.
    over();
  }
}

void install_enrichment_hook(Service& service) { service.scan_hooks.start_enrichment = enrich_thread; }

}  // namespace zelto
