#pragma once
// The carving loop and its output. carve_range walks one planned range in
// 8 MiB windows, offers every 512-byte sector start whose first byte can
// begin a known format to the header probe, and hands each accepted hit to
// the CarveSink, which turns it into a carved found file, merges it with a
// file already known at that offset, or rejects it because it lies inside
// one. On a failing disk a window is read around its unreadable sectors,
// which are counted; only a source that is plainly gone ends carving.
// A few windows at a time are read, searched for JPEG blocks and probed side
// by side on several cores, and the JPEGs found in them decoded ahead too,
// the pictures of one window on every core that has nothing else to do;
// their hits then reach the sink one window after the other, in offset
// order, exactly as one thread would hand them over, so the found files,
// their ids and their order do not depend on the threads. A decode's answer
// depends on the picture's bytes alone, so one made ahead is the one the
// sink would make.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "defrag/block_map.hpp"
#include "defrag/reassemble.hpp"
#include "jpegscan/whole_decode.hpp"
#include "limits.hpp"
#include "formats/carve_hit.hpp"
#include "partition/lost.hpp"
#include "scan/job_sink.hpp"
#include "scan/known_files.hpp"
#include "scan/listed_files.hpp"
#include "scan/plan.hpp"
#include "scan/read_around.hpp"
#include "scan/whole_digest.hpp"
#include "source/byte_source.hpp"
#include "types/checkpoint.hpp"
#include "types/found.hpp"

namespace zelto {

// Bytes examined per window, and the look-ahead read behind them so that a
// header starting in a window's last sectors is seen whole.
inline constexpr uint64_t kCarveWindow = 8ull << 20;
inline constexpr uint64_t kCarveLookAhead = 4096;
// A window is read in pieces of this size, each piece's JPEG blocks marked
// right after its read, while its bytes are still in the core's cache: a
// window read whole went out to memory and came back for the marks.
inline constexpr size_t kCarveReadPiece = size_t{1} << 20;
// Hits shorter than this are noise.
inline constexpr uint64_t kMinCarvedSize = 256;

// The note of a carved file whose end was not confirmed.
inline constexpr std::string_view kTruncatedNote = "sem rodapé/estrutura completa: pode estar truncado";
// The note of a carved file another file's header was found inside of:
// the disk gave its clusters to that file, so it ends there.
inline constexpr std::string_view kOverwrittenNote =
    "outro arquivo começa dentro deste: cortado onde o outro começa";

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
  // A JPEG's check as carving made it (from the same start and `length`),
  // for its search to start from; none beyond limits::kMaxKeptJpegCheckBytes
  // in all, where the search checks the picture again.
  JpegCheckPtr check;
};

// What the sink answers for one hit.
struct HitAnswer {
  // No answer passes over the sectors a file claims: each later hit inside
  // it is judged by the sink (a part of the file, or a file written over
  // it). Only the bytes a decoder followed are passed over.
  enum class Kind : uint8_t {
    Taken,     // a new file, or merged with the known file starting there
    SkipBytes, // a new file; no sector start below offset + skip is probed
    Rejected,  // inside a known file, or a part of the file it lies in
    Unconfirmed,  // a new file whose end no decoder confirmed
  };
  Kind kind = Kind::Taken;
  uint64_t skip = 0;
  bool operator==(const HitAnswer&) const = default;
};

// What carving's decoders say of a JPEG hit's bytes: the stream scanner's
// check (reassemble_jpeg without the search) and, for a picture of a coding
// the scanner does not follow whose markers the probe walked to the end,
// libjpeg's whole decode (Whole when it was not asked).
struct JpegVerdict {
  JpegRepair repair;
  WholeDecode whole = WholeDecode::Whole;
  // What the check found, for the repair pass, when it answered Truncated.
  JpegCheckPtr check;
  // The verdict itself; a check kept or not changes no answer.
  bool operator==(const JpegVerdict& o) const { return repair == o.repair && whole == o.whole; }
};

class CarveSink {
 public:
  // `known_extents`: the stored runs of the files known before carving that
  // hold them as their own (carved ones), normalised. `listed`: the files
  // the file systems list, whose runs are their own only as ListedFiles
  // finds (none: every known start and run is a file's own). `done` and
  // `total`: the carving progress so far, in bytes.
  CarveSink(const ByteSource& source, JobSink& job, std::atomic<uint64_t>& next_id, KnownStarts& known_starts,
            std::vector<Extent> known_extents, uint64_t done, uint64_t total, ListedFiles* listed = nullptr);

  // `bytes` more of the planned space were carved (or skipped).
  void on_carve_progress(uint64_t bytes);
  // One window's bytes (without the look-ahead), before its sectors are
  // probed: its blocks that look like JPEG data are marked.
  void on_carve_window(uint64_t offset, ByteSpan window);
  // The same, with the window's blocks found beforehand (find_jpeg_blocks).
  void on_carve_marks(const JpegBlockMarks& marks);
  // One accepted probe hit at `offset`. Hits come in offset order within a
  // range: one inside the file carved last is a part of it only where that
  // file was checked whole and its format holds such files (a thumbnail, a
  // frame, a stored member); any other starts a file of its own, and the
  // earlier file ends there, at low confidence. A hit where a listed file
  // starts or lies is that file's only where the file holds its runs
  // (ListedFiles); it never raises the listed file's confidence, which its
  // own check settles.
  // A JPEG's decoders run here unless `verdict` gives what they say of its
  // bytes, worked out beforehand (on the helper that probed its window).
  HitAnswer on_carve_hit(uint64_t offset, CarveHit hit, const JpegVerdict* verdict = nullptr);
  // A new range begins: no file carved before it claims its sectors.
  void begin_range() { open_.reset(); }

  const std::vector<RepairCandidate>& repair_queue() const { return repair_queue_; }
  // (offset, length) of every video carved complete: donors for the repair.
  const std::vector<std::pair<uint64_t, uint64_t>>& complete_videos() const { return complete_videos_; }
  // (offset, size) of every carved file, in order of discovery.
  const std::vector<Extent>& carved_runs() const { return carved_runs_; }
  // The starts of the carved JPEGs whose end no decoder confirmed, in order
  // of discovery: their carved runs are guesses.
  const std::vector<uint64_t>& unconfirmed_jpegs() const { return unconfirmed_jpegs_; }
  uint64_t done() const { return done_; }
  const ByteSource& source() const { return source_; }
  JobSink& job() { return job_; }
  // The runs of every known file, listed ones included, normalised: what
  // the repair pass keeps out of.
  std::vector<Extent> known_extents() const;
  const JpegBlockMap& block_map() const { return block_map_; }
  // The window whose hits are being handed over, read whole and cleanly:
  // what the decoders read of it is taken from `bytes` (at `at`). Released
  // (an empty span) before the buffer is reused.
  void hold_window(uint64_t at, ByteSpan bytes) {
    held_at_ = at;
    held_ = bytes;
  }
  // A run the repair pass gave to a repaired file: later candidates avoid it.
  void claim_run(Extent run) { carved_runs_.push_back(run); }

 private:
  const ByteSource& source_;
  JobSink& job_;
  std::atomic<uint64_t>& next_id_;
  KnownStarts& known_starts_;
  std::vector<Extent> known_extents_;
  ListedFiles* listed_;
  std::vector<RepairCandidate> repair_queue_;
  std::vector<std::pair<uint64_t, uint64_t>> complete_videos_;
  std::vector<Extent> carved_runs_;
  std::vector<uint64_t> unconfirmed_jpegs_;
  uint64_t kept_check_bytes_ = 0;  // the JPEG checks the queue holds
  // The file carved last, while later hits may still fall inside it.
  struct OpenFile {
    uint64_t start = 0, end = 0;
    Embeds embeds = Embeds::Nothing;
    Found found;  // as the job has it
    bool complete_video = false;
    std::optional<size_t> queued;  // its place in repair_queue_
  };
  std::optional<OpenFile> open_;
  // The file carved last ends at `at`: another file was written over it.
  void cut_open_file(uint64_t at);
  // Made with the sink, so a resumed scan starts with an empty one.
  JpegBlockMap block_map_;
  uint64_t held_at_ = 0;
  ByteSpan held_;
  uint64_t done_;
  uint64_t total_;
};

// The sectors carving could not read. Windows holding some stay pending
// until a window reads cleanly, or carving stops or ends; then their sectors
// count for good. When the source turns out to be gone, the errors of the
// pending windows may have been the disk going away: every range they touched
// is set back to its first of them, so a resume reads them again, and their
// sectors do not count. The run carries on from one range to the next.
class ReadFailures {
 public:
  // Window `at` of `range` was read with the unreadable sectors `bad`.
  void window_failed(RangeState& range, uint64_t at, const Spans& bad);
  // The source was found gone while window `at` of `range` was read: the
  // ranges are set back (`range` to `at` at least).
  void source_lost(RangeState& range, uint64_t at);
  // The pending windows' sectors count for good.
  void settle();

  // The sectors counted so far, as merged runs.
  const Spans& counted() const { return counted_; }
  // Every unreadable sector met, counted or pending: the probe reads around them.
  const Spans& known() const { return known_; }

 private:
  struct Pending {
    RangeState* range;
    uint64_t at;
    Spans bad;
  };
  std::vector<Pending> pending_;
  Spans counted_;
  Spans known_;
};

// One window read and examined ahead of the loop that hands its hits over.
struct WindowAhead {
  uint64_t at = 0;
  size_t want = 0;
  // The window, then its look-ahead: kCarveWindow + kCarveLookAhead bytes
  // once allocated, never cleared (only what was read is looked at).
  std::unique_ptr<uint8_t[]> buffer;
  AroundRead read;
  size_t have = 0;  // bytes in the buffer, look-ahead included
  size_t seen = 0;  // the same with what only the rider looks at
  Spans bad;        // the window's unreadable sectors
  JpegBlockMarks marks;
  // The accepted probe hits at every sector start of the window, skip mark
  // aside, in offset order; valid only when `probed`: set when no read of
  // the probe failed (a failing disk's window is probed again by the loop,
  // through the view that knows its unreadable sectors).
  std::vector<std::pair<uint64_t, CarveHit>> hits;
  // Beside each hit: for a JPEG, its decoders' verdict, when its bytes could
  // all be read and no file found before it in the window holds it as a
  // part of itself (the sink would pass over it).
  std::vector<std::optional<JpegVerdict>> verdicts;
  bool probed = false;
  // What the rider, when one goes along, found in the window.
  LostFinds lost;
  // The window's JPEG checks handed out and not yet finished, and what one
  // threw (kept by hit) (PictureChecks in carve.cpp, under its lock).
  size_t checks_left = 0;
  std::vector<std::exception_ptr> check_errors;
};
// What looks at the windows carving reads besides the probe, so that the
// source is read once: a deep scan's search for lost volumes. It examines
// each window on the thread that read it, then takes what it found in source
// order, before the window's hits are handed over.
class CarveRider {
 public:
  virtual ~CarveRider() = default;
  // On a helper: `bytes` are the source's from `at`, the window's `got`
  // bytes then up to kLostHeaderBytes more where the source goes on (fewer
  // when they could not be read); `unreadable`: the window's unreadable runs.
  virtual void examine(uint64_t at, size_t got, ByteSpan bytes, const std::vector<Extent>& unreadable,
                       LostFinds& out) const = 0;
  // In order, once per window before its hits: false means a stop was asked
  // while it worked; the window is then not taken.
  virtual bool take(uint64_t at, size_t got, const LostFinds& finds) = 0;
};

// The windows in flight (allocated by the first windows of a scan, reused
// for every range after it) and the failures, which run across ranges.
struct CarveWork {
  std::vector<WindowAhead> ahead;
  ReadFailures failures;
  SkippedSpace skipped;  // the holes passed over (carving_resumes_at)
  WholeReadDigest* digest = nullptr;  // when set, takes every window in order
};

enum class CarveEnd : uint8_t { Finished, Stopped, SourceLost };

// Carves `range` from its cursor (range.next) on, keeping range.next at the
// offset carving must continue from. A range reaching past the source ends at
// the source's end. Sector starts are multiples of 512 of the source. A
// window that cannot be read whole is read around its unreadable sectors and
// carved; SourceLost only when the source is gone (device_gone). At most
// `most_helpers` helper threads (and the spread cap) read and probe windows
// beside the caller, one window each at a time.
// Holes the source knows of are passed over as carving_resumes_at says, and
// noted in work.skipped. `rider`, when given, sees every window as
// described above.
CarveEnd carve_range(const ByteSource& source, RangeState& range, const CarveFilter& filter,
                     const std::function<bool()>& stop, CarveSink& sink, CarveWork& work,
                     unsigned most_helpers = limits::kMaxCarveHelpers, CarveRider* rider = nullptr);

// The job's warning about the unreadable sectors carving counted, or none:
// how many stretches, their bytes and where the first begins.
std::optional<std::string> unreadable_space_warning(const Spans& unreadable);

}  // namespace zelto
