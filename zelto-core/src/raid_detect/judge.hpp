#pragma once
// Judging the live files a file system lists, read whole through a
// candidate RAID geometry, against what their bytes say of themselves; the
// reads of each file are written down with the verdict (trace.hpp), so that
// discovery knows which bytes of the disks each verdict rests on.
//
// For discovery's own thread only: the trace is not guarded.

#include <cstdint>
#include <utility>
#include <vector>

#include "raid_detect/content.hpp"
#include "raid_detect/trace.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// Where the judged files are written down.
struct FileJudge {
  const TraceSource* trace = nullptr;
  FileChecks* out = nullptr;
  // A wrong geometry is refuted by its first file that reads wrong: the
  // rest need not be read.
  bool stop_at_failure = false;
  bool done() const;
  // A file whose bytes could not be read whole as its file system lays
  // them out (a chain shorter than the file, a fork that does not map);
  // the reads from `from` on were its.
  void unreadable(uint64_t end, size_t from);
  // One live file's bytes, read whole through the trace from `from` on
  // (the reads that found it made before).
  // A file of one of the carving probe's common formats ends where its
  // format says, and a JPEG decodes whole; a file that begins as text is
  // text to its end. Only the first proves a geometry: text read from the
  // wrong chunk is often text as well. Other files tell nothing.
  void judge(Bytes bytes, uint64_t end, size_t from);
};

}  // namespace zelto
