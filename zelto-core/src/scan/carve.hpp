#pragma once
// The carving loop and its output. carve_range walks one planned range in
// 8 MiB windows, offers every 512-byte sector start whose first byte can
// begin a known format to the header probe, and hands each accepted hit to
// the CarveSink, which turns it into a carved found file, merges it with a
// file already known at that offset, or rejects it because it lies inside
// one. Unreadable windows are skipped and counted; four in a row mean the
// source is gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/carve_hit.hpp"
#include "scan/job_sink.hpp"
#include "scan/known_files.hpp"
#include "source/byte_source.hpp"
#include "types/checkpoint.hpp"
#include "types/found.hpp"

namespace zelto {

// Bytes examined per window, and the look-ahead read behind them so that a
// header starting in a window's last sectors is seen whole.
inline constexpr uint64_t kCarveWindow = 8ull << 20;
inline constexpr uint64_t kCarveLookAhead = 4096;
inline constexpr uint64_t kSector = 512;
// Failed windows in a row after which the source counts as lost.
inline constexpr unsigned kLostAfterFailedWindows = 4;
// Hits shorter than this are noise.
inline constexpr uint64_t kMinCarvedSize = 256;

// The note of a carved file whose end was not confirmed.
inline constexpr std::string_view kTruncatedNote = "sem rodapé/estrutura completa: pode estar truncado";

// What the scan options keep of carving hits.
struct CarveFilter {
  std::vector<Category> categories;  // empty: every category
  uint64_t max_size = 0;             // the largest size the probe may give
};

// A carved file the repair pass is to look at again, with the length the
// probe gave it.
struct RepairCandidate {
  enum class Kind : uint8_t { Jpeg, Video };
  Found found;
  uint64_t length = 0;
  Kind kind = Kind::Video;
};

// What the sink answers for one hit.
struct HitAnswer {
  enum class Kind : uint8_t {
    Taken,     // a new file, or merged with the known file starting there
    SkipBytes, // a new file; no sector start below offset + skip is probed
    Rejected,  // inside a known file
  };
  Kind kind = Kind::Taken;
  uint64_t skip = 0;
  bool operator==(const HitAnswer&) const = default;
};

class CarveSink {
 public:
  // `known_extents`: the stored runs of every file known before carving,
  // normalised. `done` and `total`: the carving progress so far, in bytes.
  CarveSink(const ByteSource& source, JobSink& job, std::atomic<uint64_t>& next_id, KnownStarts& known_starts,
            std::vector<Extent> known_extents, uint64_t done, uint64_t total);

  // `bytes` more of the planned space were carved (or skipped).
  void on_carve_progress(uint64_t bytes);
  // One window's bytes, before its sectors are probed.
  void on_carve_window(uint64_t offset, ByteSpan window);
  // One accepted probe hit at `offset`.
  HitAnswer on_carve_hit(uint64_t offset, CarveHit hit);

  const std::vector<RepairCandidate>& repair_queue() const { return repair_queue_; }
  // (offset, length) of every video carved complete: donors for the repair.
  const std::vector<std::pair<uint64_t, uint64_t>>& complete_videos() const { return complete_videos_; }
  // (offset, size) of every carved file, in order of discovery.
  const std::vector<Extent>& carved_runs() const { return carved_runs_; }
  uint64_t done() const { return done_; }

 private:
  // Read by the JPEG check once it exists.
  [[maybe_unused]] const ByteSource& source_;
  JobSink& job_;
  std::atomic<uint64_t>& next_id_;
  KnownStarts& known_starts_;
  std::vector<Extent> known_extents_;
  std::vector<RepairCandidate> repair_queue_;
  std::vector<std::pair<uint64_t, uint64_t>> complete_videos_;
  std::vector<Extent> carved_runs_;
  uint64_t done_;
  uint64_t total_;
};

// Windows that could not be read. A run of failures ends when a window reads
// again, when carving stops or ends (its windows are then skipped for good and
// counted), or when it reaches kLostAfterFailedWindows (the ranges it touched
// are set back to its first window, so a resume reads them again). A run
// carries on from one range to the next: a vanished disk is recognised even
// when the free space is split into many small ranges.
class ReadFailures {
 public:
  // Window [at, at + bytes) of `range` failed. True when that makes the
  // source lost; the ranges are then already set back.
  bool failed(RangeState& range, uint64_t at, uint64_t bytes);
  // The failed windows so far are skipped for good.
  void settle();

  uint64_t skipped_windows() const { return windows_; }
  uint64_t skipped_bytes() const { return bytes_; }
  std::optional<uint64_t> first_skipped() const { return first_; }

 private:
  struct Pending {
    RangeState* range;
    uint64_t at;
    uint64_t bytes;
  };
  std::vector<Pending> pending_;
  uint64_t windows_ = 0;
  uint64_t bytes_ = 0;
  std::optional<uint64_t> first_;
};

// The window buffer (allocated by the first window of a scan, reused for
// every range after it) and the failure count that runs across ranges.
struct CarveWork {
  std::vector<uint8_t> buffer;
  ReadFailures failures;
};

enum class CarveEnd : uint8_t { Finished, Stopped, SourceLost };

// Carves `range` from its cursor (range.next) on, keeping range.next at the
// offset carving must continue from. A range reaching past the source ends at
// the source's end. Sector starts are multiples of 512 of the source.
CarveEnd carve_range(const ByteSource& source, RangeState& range, const CarveFilter& filter,
                     const std::function<bool()>& stop, CarveSink& sink, CarveWork& work);

// The job's warning about space carving could not read, or none.
std::optional<std::string> unreadable_space_warning(const ReadFailures& failures);

}  // namespace zelto
