#include "scan/driver.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>

#include "assemble/assemble.hpp"
#include "limits.hpp"
#include "partition/layout.hpp"
#include "partition/lost.hpp"
#include "scan/carve.hpp"
#include "scan/discovered.hpp"
#include "scan/known_files.hpp"
#include "scan/plan.hpp"
#include "scan/repair.hpp"
#include "scan/readers.hpp"
#include "scan/whole_digest.hpp"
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
  // The runs of the carved files known before carving (a resumed scan's);
  // the listed files' runs are in `listed`.
  std::vector<Extent> known_extents;
  ListedFiles listed;
  VolumeAreas areas;
  // Partition warnings already given, while the search for lost volumes can
  // still renumber partitions: a partition's warning is given once no
  // volume can be found before it any more.
  size_t settled_parts = 0;
  // `sink` itself when parts of the source are read through a discovered
  // RAID geometry.
  DiscoveredGeometrySink* discovered = nullptr;
};

constexpr uint64_t kMiB = 1ull << 20;

// An assembled volume's partition placed into the map, not one of the
// source's own.
bool is_assembled(const ScanRun& run, const PartInfo& p) {
  const std::vector<PartInfo>& extra = run.options.extra_parts;
  return !p.lost && std::find(extra.begin(), extra.end(), p) != extra.end();
}

std::vector<PartInfo> own_partitions(const ScanRun& run) {
  std::vector<PartInfo> own;
  for (const PartInfo& p : run.layout.partitions)
    if (!is_assembled(run, p)) own.push_back(p);
  return own;
}

// The lowest offset the search for lost volumes has still to look at, when
// the carving windows have passed everything below `pos`; UINT64_MAX once
// nothing is left.
uint64_t search_frontier(const ScanRun& run, uint64_t pos) {
  uint64_t best = UINT64_MAX;
  for (const Gap& g : run.cp.search) {
    if (g.len == 0 || saturating_add(g.start, g.len) <= pos) continue;
    best = std::min(best, std::max(g.start, pos));
  }
  return best;
}

// Gives the warnings of the partitions whose numbers are final: those no
// volume found later can come before (they start at or before `frontier`).
void settle_partition_warnings(ScanRun& run, uint64_t frontier) {
  std::vector<PartInfo> settled;
  for (const PartInfo& p : own_partitions(run))
    if (p.start <= frontier) settled.push_back(p);
  if (settled.size() == run.settled_parts && frontier != UINT64_MAX) return;
  run.settled_parts = settled.size();
  for (const std::string& w : partition_warnings(settled, run.layout.size)) run.sink.add_warning(w);
}

// The carving position: the cursor of the first range not yet carved.
uint64_t carving_position(const ScanRun& run) {
  for (const RangeState& r : run.cp.ranges)
    if (r.next < r.end) return std::max(r.next, r.start);
  return UINT64_MAX;
}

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
// RAID member and the partitions of assembled volumes added. A deep scan
// sets its search for lost volumes to go along carving over the gaps; only
// on a source too small for a gap is the search made here, and a stop
// between its windows answers false (the map is not read, and a resume reads
// it again from the start).
bool read_partition_tables(ScanRun& run) {
  if (run.cp.layout) {
    run.layout = *run.cp.layout;
    place_assembled_parts(run.layout, run.options.skip_primary, run.options.extra_parts);
  } else {
    run.layout = read_disk_layout(*run.source, false);
    // A deep scan looks for lost volumes in the unpartitioned space while it
    // carves it, so that it reads it once. Only a source too small for a gap
    // and without a table is searched before (it is searched whole, as no
    // gap stands for it).
    const bool small_bare = run.layout.partitions.empty() && run.layout.table == "none" && run.layout.size > 0 &&
                            run.layout.size <= kMiB;
    const bool deep = run.options.mode == ScanMode::Deep;
    if (deep && small_bare && !run.options.skip_primary) {
      const LostSearchControl control{
          run.stop, [&run](uint64_t done, uint64_t total) { run.sink.set_progress(kPhaseTables, done, total); }};
      std::optional<DiskLayout> read = read_disk_layout(*run.source, control);
      if (!read) return false;
      run.layout = std::move(*read);
    }
    // The job shows the map it works on: a RAID member's table as such and
    // the assembled volumes' partitions with the source's own.
    place_assembled_parts(run.layout, run.options.skip_primary, run.options.extra_parts);
    run.sink.set_layout(run.layout);
    if (deep && !small_bare) {
      // Its gaps are carved whole, so the search sees every byte it would
      // read itself. Partitions are numbered in order of their starts, lost
      // volumes among them: a partition's warning waits until no volume can
      // be found before it.
      run.cp.search = run.layout.gaps;
      const size_t own_warnings = partition_warnings(own_partitions(run), run.layout.size).size();
      for (size_t i = 0; i + own_warnings < run.layout.warnings.size(); ++i) run.sink.add_warning(run.layout.warnings[i]);
      run.cp.layout = run.layout;
      settle_partition_warnings(run, search_frontier(run, 0));
    } else {
      for (const std::string& w : run.layout.warnings) run.sink.add_warning(w);
    }
  }
  run.cp.layout = run.layout;
  return true;
}

void note_known_file(ScanRun& run, const Found& f, std::vector<Extent>& runs) {
  const bool carved = f.origin == Origin::Carved;
  if (auto off = first_offset(f)) note_known_start(run.known_starts, *off, f.id, f.confidence, carved);
  if (carved) append_stored_extents(f, runs);
  else run.listed.add(f);
}

void seed_known_files(ScanRun& run, const std::vector<Found>& earlier) {
  for (const Found& f : earlier) note_known_file(run, f, run.known_extents);
}

// Whether a volume's reader runs. A covered partition holds an array member
// or a physical volume: what its first bytes look like is the assembled
// volume's data, read there.
bool readable_volume(const ScanRun& run, const PartInfo& p) {
  const std::vector<uint64_t>& covered = run.options.covered;
  return !p.encrypted && std::find(covered.begin(), covered.end(), p.start) == covered.end();
}

// Runs a volume's reader, for the file-system step and for a lost volume
// found while carving alike. Its files reach the job together once it is
// done (those a paused run listed already are not listed twice) and become
// known to carving (run.listed); its warnings follow them.
FsReport read_volume(ScanRun& run, const PartInfo& p, const AlreadyListed& listed) {
  run.sink.set_progress("Lendo metadados " + std::string(fs_kind_label(p.fs)) + " (partição " +
                            std::to_string(p.index + 1) + ")",
                        0, 0);
  FsReader reader = reader_for(p.fs);
  if (!reader) return {};
  std::vector<Found> files;
  // The readers' own progress is not shown: the phase text stands for it.
  FsCtx ctx{run.source, run.next_id, run.stop, [](uint64_t, uint64_t) {},
            [&files](Found f) { files.push_back(std::move(f)); }};
  FsReport report = reader(ctx, p.start, p.fs);
  if (run.discovered) run.discovered->set_volume(run.discovered->covers(p.start));
  for (Found& f : files) {
    if (listed.contains(f)) continue;
    note_known_file(run, f, run.known_extents);
    run.sink.add_found(std::move(f));
  }
  if (run.discovered) run.discovered->set_volume(false);
  for (const std::string& w : report.warnings) run.sink.add_warning(w);
  return report;
}

// Runs the reader of every readable volume. False when a stop was asked for.
bool read_file_systems(ScanRun& run, const std::vector<Found>& earlier) {
  const AlreadyListed listed(earlier);
  for (const PartInfo& p : run.layout.partitions) {
    if (!readable_volume(run, p)) continue;
    const FsReport report = read_volume(run, p, listed);
    run.areas.used.insert(run.areas.used.end(), report.used.begin(), report.used.end());
    if (report.free) {
      run.areas.free.insert(run.areas.free.end(), report.free->begin(), report.free->end());
      run.areas.free_mapped.emplace_back(p.start, p.len);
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
                   done, total, &run.listed);
}

// The search for lost volumes in the windows carving reads. A volume found is
// read by its reader at once, before the hits of the window that holds its
// start are judged, so that carving treats its files as it would had they
// been known from the start; it then joins the map, numbered among the
// source's partitions by its start.
class LostVolumeRide final : public CarveRider {
 public:
  LostVolumeRide(ScanRun& run, const AlreadyListed& listed)
      : run_(run), listed_(listed), spaces_(run.cp.search), source_size_(run.source->size()),
        rule_(source_size_, listed_partitions(run)) {
    // Candidates inside a volume found before a pause lie in that volume.
    for (const PartInfo& p : run.layout.partitions)
      if (p.lost) rule_.skip_to(saturating_add(p.start, p.len));
  }

  void examine(uint64_t at, size_t got, ByteSpan bytes, const std::vector<Extent>& unreadable,
               LostFinds& out) const override {
    find_lost_candidates(spaces_, at, bytes, at, at + got, source_size_, unreadable, out);
  }

  bool take(uint64_t at, size_t got, const LostFinds& finds) override {
    for (const uint64_t cut : finds.cuts) {
      for (Gap& g : run_.cp.search)
        if (cut >= g.start && cut - g.start < g.len) g.len = cut - g.start;
    }
    for (const LostCandidate& c : finds.candidates) {
      if (!searched(c.offset)) continue;
      std::optional<PartInfo> part = rule_.accept(c);
      if (part && !add_volume(std::move(*part))) return false;
    }
    settle_partition_warnings(run_, search_frontier(run_, at + got));
    return true;
  }

 private:
  // The partitions a lost volume may not overlap: the source's own as its
  // tables list them.
  static std::vector<PartInfo> listed_partitions(const ScanRun& run) {
    std::vector<PartInfo> out;
    for (const PartInfo& p : own_partitions(run))
      if (!p.lost) out.push_back(p);
    return out;
  }

  bool searched(uint64_t offset) const {
    return std::any_of(run_.cp.search.begin(), run_.cp.search.end(),
                       [&](const Gap& g) { return offset >= g.start && offset - g.start < g.len; });
  }

  // Reads the volume and places it in the map; false when a stop was asked
  // while its reader ran (the volume is then read again on resume, and the
  // files it gave so far are not listed twice).
  bool add_volume(PartInfo part) {
    std::vector<PartInfo> own = own_partitions(run_);
    const size_t own_warnings = partition_warnings(own, run_.layout.size).size();
    const std::vector<std::string> table_warnings(
        run_.layout.warnings.begin(),
        run_.layout.warnings.end() - static_cast<std::ptrdiff_t>(std::min(own_warnings, run_.layout.warnings.size())));
    own.push_back(part);
    std::stable_sort(own.begin(), own.end(), [](const PartInfo& a, const PartInfo& b) { return a.start < b.start; });
    for (size_t i = 0; i < own.size(); ++i) own[i].index = i;
    part.index = static_cast<uint64_t>(
        std::find_if(own.begin(), own.end(), [&](const PartInfo& p) { return p.lost && p.start == part.start; }) -
        own.begin());

    if (readable_volume(run_, part)) {
      // The volume's files are known to carving before the hits of the
      // window holding its start are judged.
      read_volume(run_, part, listed_);
      // Stopped while its reader ran: read again on resume.
      if (run_.stop()) return false;
    }

    std::vector<PartInfo> all = std::move(own);
    for (const PartInfo& p : run_.layout.partitions)
      if (is_assembled(run_, p)) all.push_back(p);
    run_.layout.partitions = std::move(all);
    run_.layout.warnings = table_warnings;
    for (std::string& w : partition_warnings(own_partitions(run_), run_.layout.size))
      run_.layout.warnings.push_back(std::move(w));
    run_.cp.layout = run_.layout;
    run_.sink.set_layout(run_.layout);
    return true;
  }

  ScanRun& run_;
  const AlreadyListed& listed_;
  const std::vector<Gap> spaces_;  // as at the start: the helpers read it
  const uint64_t source_size_;
  LostVolumeRule rule_;
};

CarveEnd carve_all_ranges(ScanRun& run, CarveSink& carver, CarveWork& work, CarveRider* rider) {
  const CarveFilter filter{run.options.categories, run.options.max_carve_size};
  for (RangeState& r : run.cp.ranges) {
    if (r.next >= r.end) continue;
    const CarveEnd end = carve_range(*run.source, r, filter, run.stop, carver, work, limits::kMaxCarveHelpers, rider);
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

// Whether carving is to read every byte of the source in this run: one range
// from the first byte to the last, not yet begun.
bool carves_whole_source(const ScanRun& run) {
  const auto& ranges = run.cp.ranges;
  return ranges.size() == 1 && ranges[0].start == 0 && ranges[0].next == 0 && ranges[0].end >= run.source->size();
}

Checkpoint resume_point(ScanRun& run) {
  run.cp.next_id = run.next_id.load();
  return std::move(run.cp);
}

}  // namespace

std::optional<Checkpoint> run_scan(const SourcePtr& source, const ScanOptions& options,
                                   std::optional<Checkpoint> checkpoint, const std::vector<Found>& earlier,
                                   const std::function<bool()>& stop, JobSink& job_sink) {
  std::optional<DiscoveredGeometrySink> discovered;
  if (!options.discovered.empty()) discovered.emplace(job_sink, *source, options.discovered);
  JobSink& sink = discovered ? static_cast<JobSink&>(*discovered) : job_sink;
  ScanRun run(source, options, stop, sink, checkpoint.value_or(Checkpoint{}));
  run.discovered = discovered ? &*discovered : nullptr;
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
  // The files a lost volume found before a pause gave are not listed twice.
  std::optional<AlreadyListed> listed;
  std::optional<LostVolumeRide> ride;
  if (!run.cp.search.empty()) {
    listed.emplace(earlier);
    ride.emplace(run, *listed);
    settle_partition_warnings(run, search_frontier(run, carving_position(run)));
  }
  // An image that stores its acquisition's digests and is carved whole, from
  // its first byte on in this run, is checked against them on the way.
  const std::optional<StoredDigests> stored = stored_source_digests(*source);
  std::optional<WholeReadDigest> digest;
  if (stored && carves_whole_source(run)) {
    digest.emplace(source->size());
    work.digest = &*digest;
  }
  const CarveEnd end = carve_all_ranges(run, carver, work, ride ? &*ride : nullptr);
  if (end == CarveEnd::Finished && digest)
    if (const std::optional<HashDigests> read = digest->finish())
      sink.stored_digests_checked(*stored, stored_digests_match(*stored, *read));
  if (ride && end == CarveEnd::Finished) settle_partition_warnings(run, UINT64_MAX);
  report_unreadable_space(work, sink);
  // So is the space passed over as holes, though nothing could be in it.
  if (auto text = skipped_space_warning(work.skipped)) sink.add_warning(*text);
  if (end != CarveEnd::Finished) {
    run.cp.io_lost = end == CarveEnd::SourceLost;
    return resume_point(run);
  }
  run_repair_pass(carver, references, rebuilder);
  return std::nullopt;
}

}  // namespace zelto
