#include "scan/driver.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>

#include "assemble/assemble.hpp"
#include "partition/layout.hpp"
#include "scan/carve.hpp"
#include "scan/known_files.hpp"
#include "scan/plan.hpp"
#include "scan/repair.hpp"
#include "scan/readers.hpp"
#include "types/found_files.hpp"
#include "types/fs_label.hpp"

namespace zelto {
namespace {

constexpr std::string_view kPhaseTables = "Lendo tabela de partições";

// The files a job already held when its file-system step is read again after
// a pause: the readers list them once more, and they are not added twice. A
// file with stored extents is recognised by its origin and first offset (its
// volume is the one holding that offset); any other by its origin, folder,
// name, size and data.
class AlreadyListed {
 public:
  explicit AlreadyListed(const std::vector<Found>& earlier) {
    for (const Found& f : earlier) {
      if (f.origin == Origin::Carved) continue;
      if (auto off = first_offset(f)) starts_[*off] |= origin_bit(f.origin);
      else by_name_.emplace(f.name, &f);
    }
  }
  bool contains(const Found& f) const {
    if (auto off = first_offset(f)) {
      auto it = starts_.find(*off);
      return it != starts_.end() && (it->second & origin_bit(f.origin)) != 0;
    }
    auto [lo, hi] = by_name_.equal_range(f.name);
    for (auto it = lo; it != hi; ++it) {
      const Found& e = *it->second;
      if (e.origin == f.origin && e.dir == f.dir && e.size == f.size && e.data == f.data) return true;
    }
    return false;
  }

 private:
  static uint32_t origin_bit(Origin o) { return uint32_t{1} << static_cast<unsigned>(o); }
  std::unordered_map<uint64_t, uint32_t> starts_;
  std::unordered_multimap<std::string, const Found*> by_name_;
};

// The working state of one call.
struct ScanRun {
  ScanRun(const SourcePtr& source_, const ScanOptions& options_, const std::function<bool()>& stop_, JobSink& sink_,
          Checkpoint cp_)
      : source(source_), options(options_), stop(stop_), sink(sink_), cp(std::move(cp_)) {}
  const SourcePtr& source;
  const ScanOptions& options;
  const std::function<bool()>& stop;
  JobSink& sink;
  Checkpoint cp;
  DiskLayout layout;
  std::atomic<uint64_t> next_id{1};
  KnownStarts known_starts;
  std::vector<Extent> known_extents;
  VolumeAreas areas;
};

// Ids are never reused within a job: they continue after the checkpoint's
// counter and after every file the job holds.
uint64_t first_free_id(const Checkpoint& cp, const std::vector<Found>& earlier) {
  uint64_t next = std::max<uint64_t>(cp.next_id, 1);
  for (const Found& f : earlier)
    if (f.id != UINT64_MAX) next = std::max(next, f.id + 1);
  return next;
}

// The map the scan works on: the checkpoint's, or the one read now (reported
// to the job with its warnings); then the source's own table dropped for a
// RAID member and the partitions of assembled volumes added. A deep scan's
// search for lost partitions reads all unpartitioned space: it shows how far
// it got and may be stopped between its windows (false then: the map is not
// read, and a resume reads it again from the start).
bool read_partition_tables(ScanRun& run) {
  if (run.cp.layout) {
    run.layout = *run.cp.layout;
    place_assembled_parts(run.layout, run.options.skip_primary, run.options.extra_parts);
  } else {
    if (run.options.mode == ScanMode::Deep) {
      const LostSearchControl control{
          run.stop, [&run](uint64_t done, uint64_t total) { run.sink.set_progress(kPhaseTables, done, total); }};
      std::optional<DiskLayout> read = read_disk_layout(*run.source, control);
      if (!read) return false;
      run.layout = std::move(*read);
    } else {
      run.layout = read_disk_layout(*run.source, false);
    }
    // The job shows the map it works on: a RAID member's table as such and
    // the assembled volumes' partitions with the source's own.
    place_assembled_parts(run.layout, run.options.skip_primary, run.options.extra_parts);
    run.sink.set_layout(run.layout);
    for (const std::string& w : run.layout.warnings) run.sink.add_warning(w);
  }
  run.cp.layout = run.layout;
  return true;
}

void note_known_file(ScanRun& run, const Found& f) {
  if (auto off = first_offset(f)) note_known_start(run.known_starts, *off, f.id, f.confidence);
  append_stored_extents(f, run.known_extents);
}

void seed_known_files(ScanRun& run, const std::vector<Found>& earlier) {
  for (const Found& f : earlier) note_known_file(run, f);
}

// Runs the reader of every readable volume. A volume's files reach the job
// together once its reader is done. False when a stop was asked for.
bool read_file_systems(ScanRun& run, const std::vector<Found>& earlier) {
  const AlreadyListed listed(earlier);
  const std::vector<uint64_t>& covered = run.options.covered;
  for (const PartInfo& p : run.layout.partitions) {
    // A covered partition holds an array member or a physical volume: what
    // its first bytes look like is the assembled volume's data, read there.
    if (p.encrypted || std::find(covered.begin(), covered.end(), p.start) != covered.end()) continue;
    run.sink.set_progress("Lendo metadados " + std::string(fs_kind_label(p.fs)) + " (partição " +
                              std::to_string(p.index + 1) + ")",
                          0, 0);
    if (FsReader reader = reader_for(p.fs)) {
      std::vector<Found> files;
      // The readers' own progress is not shown: the phase text stands for it.
      FsCtx ctx{run.source, run.next_id, run.stop, [](uint64_t, uint64_t) {},
                [&files](Found f) { files.push_back(std::move(f)); }};
      FsReport report = reader(ctx, p.start, p.fs);
      for (Found& f : files) {
        if (listed.contains(f)) continue;
        note_known_file(run, f);
        run.sink.add_found(std::move(f));
      }
      for (const std::string& w : report.warnings) run.sink.add_warning(w);
      run.areas.used.insert(run.areas.used.end(), report.used.begin(), report.used.end());
      if (report.free) {
        run.areas.free.insert(run.areas.free.end(), report.free->begin(), report.free->end());
        run.areas.free_mapped.emplace_back(p.start, p.len);
      }
    }
    if (run.stop()) return false;
  }
  run.cp.fs_done = true;
  return true;
}

void plan_carving(ScanRun& run) {
  run.cp.ranges = plan_carving_ranges(run.source->size(), run.layout, run.options, run.areas);
}

CarveSink make_carve_sink(ScanRun& run) {
  uint64_t done = 0, total = 0;
  for (const RangeState& r : run.cp.ranges) {
    const uint64_t len = r.end > r.start ? r.end - r.start : 0;
    total += len;
    done += std::min(len, r.next > r.start ? r.next - r.start : 0);
  }
  return CarveSink(*run.source, run.sink, run.next_id, run.known_starts, normalize_extents(std::move(run.known_extents)),
                   done, total);
}

CarveEnd carve_all_ranges(ScanRun& run, CarveSink& carver, CarveWork& work) {
  const CarveFilter filter{run.options.categories, run.options.max_carve_size};
  for (RangeState& r : run.cp.ranges) {
    if (r.next >= r.end) continue;
    const CarveEnd end = carve_range(*run.source, r, filter, run.stop, carver, work);
    if (end != CarveEnd::Finished) return end;
  }
  return CarveEnd::Finished;
}

// Sectors left out for read errors are never silent: the job says how much
// space carving could not read.
void report_unreadable_space(CarveWork& work, JobSink& sink) {
  work.failures.settle();
  if (auto text = unreadable_space_warning(work.failures.counted())) sink.add_warning(*text);
}

Checkpoint resume_point(ScanRun& run) {
  run.cp.next_id = run.next_id.load();
  return std::move(run.cp);
}

}  // namespace

std::optional<Checkpoint> run_scan(const SourcePtr& source, const ScanOptions& options,
                                   std::optional<Checkpoint> checkpoint, const std::vector<Found>& earlier,
                                   const std::function<bool()>& stop, JobSink& sink) {
  ScanRun run(source, options, stop, sink, checkpoint.value_or(Checkpoint{}));
  run.next_id = first_free_id(run.cp, earlier);
  sink.set_progress(kPhaseTables, 0, 0);
  if (!read_partition_tables(run)) return resume_point(run);
  seed_known_files(run, earlier);
  if (!run.cp.fs_done) {
    if (!read_file_systems(run, earlier)) return resume_point(run);
    plan_carving(run);
  }
  CarveSink carver = make_carve_sink(run);
  // Read once per run and reused for every video candidate.
  const VideoRebuilder rebuilder = video_rebuilder();
  const std::vector<CodecConfigPtr> references = reference_configs(options.references, rebuilder);
  CarveWork work;
  const CarveEnd end = carve_all_ranges(run, carver, work);
  report_unreadable_space(work, sink);
  if (end != CarveEnd::Finished) {
    run.cp.io_lost = end == CarveEnd::SourceLost;
    return resume_point(run);
  }
  run_repair_pass(carver, references, rebuilder);
  return std::nullopt;
}

}  // namespace zelto
