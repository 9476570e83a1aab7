#pragma once
// The deleted files the file systems list, as carving meets their runs. A
// file system says where a deleted file lay, not that no later file was
// written there. So a listed file's runs are its own, and carving takes a
// header in them as a part of it, only when its bytes check whole by their
// format (scan/whole_check.hpp), or when the header at its start walks, in
// one run, exactly to its size. Any other listed file's runs are carved like
// free space: a header found in them is carved as a file of its own, and the
// listed file keeps what its check says of it. The check runs when carving
// first meets a file, on the scan's thread, and its verdict goes to the job.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "formats/carve_hit.hpp"
#include "scan/job_sink.hpp"
#include "source/byte_source.hpp"
#include "types/data_loc.hpp"
#include "types/found.hpp"

namespace zelto {

class ListedFiles {
 public:
  // A file a file system listed (carved files are not taken); one without
  // stored runs is never met by carving and is not kept.
  void add(const Found& file);
  bool empty() const { return files_.empty(); }

  // A hit at the first byte of the listed file `id`: whether it is that file
  // (checked whole, or the header's own walk reaching exactly its size), so
  // that nothing new is made there. Files not kept here are taken as their
  // own.
  bool start_is_its_own(const ByteSource& source, JobSink& job, uint64_t id, const CarveHit& hit);
  // Whether `offset` lies in the runs of a listed file that holds them as its
  // own: a hit there is a part of that file.
  bool holds(const ByteSource& source, JobSink& job, uint64_t offset);

  // Every listed file's stored runs, normalised.
  std::vector<Extent> runs() const;

 private:
  enum class State : uint8_t {
    Unknown,  // not met yet
    Holds,    // its runs are its own
    Open,     // its check says its bytes are not (all) its own
    Unsure,   // not checked, or the check could not tell
  };
  struct Entry {
    Found file;  // what the check reads: id, extension, size, confidence, data
    State state = State::Unknown;
  };
  struct Run {
    uint64_t offset = 0;
    uint64_t end = 0;
    uint32_t entry = 0;
  };
  State settle(const ByteSource& source, JobSink& job, Entry& e);
  void index();

  std::vector<Entry> files_;
  std::unordered_map<uint64_t, uint32_t> by_id_;
  // Runs the check when the file needs one and has none yet.
  // Sorted by offset, over a tree of the furthest end within each span of
  // them (leaves from `leaves_` on): a run holding an offset starts at or
  // before it and ends beyond it. A run of a file not found to hold its
  // runs counts as ending at 0, so that no later hit visits it again.
  std::vector<Run> runs_;
  std::vector<uint64_t> reach_;
  size_t leaves_ = 0;
  bool indexed_ = true;
  // Visits the runs below `node` (spanning [lo, hi)) that start before
  // `limit` (an index into runs_) and end beyond `offset`.
  bool visit(const ByteSource& source, JobSink& job, uint64_t offset, size_t limit, size_t node, size_t lo,
             size_t hi);
  void set_run(size_t i, uint64_t reach);
};

}  // namespace zelto
