#pragma once
// Judging the live files a file system lists, read whole through a
// candidate RAID geometry, against what their bytes say of themselves; and
// where on the volume each file's bytes came from, so that discovery can
// tell a file that crosses chunk boundaries (and proves how the chunks
// follow one another) from one that lies inside a single chunk (and proves
// nothing of the geometry).
//
// For discovery's own thread only: the trace is not guarded.

#include <cstdint>
#include <utility>
#include <vector>

#include "raid_detect/content.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// A volume whose reads are written down while a trace is on: the ranges
// one file's bytes were read from.
class TraceSource final : public ByteSource {
 public:
  explicit TraceSource(SourcePtr inner) : inner_(std::move(inner)) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  void begin() const;
  std::vector<std::pair<uint64_t, uint64_t>> end() const;

 private:
  SourcePtr inner_;
  mutable bool on_ = false;
  mutable std::vector<std::pair<uint64_t, uint64_t>> reads_;
};

// Where the judged files are written down.
struct FileJudge {
  const TraceSource* trace = nullptr;
  FileChecks* out = nullptr;
  // A wrong geometry is refuted by its first file that reads wrong: the
  // rest need not be read.
  bool stop_at_failure = false;
  bool done() const;
  // A file whose bytes could not be read whole as its file system lays
  // them out (a chain shorter than the file, a fork that does not map).
  void unreadable(uint64_t end);
  // One live file's bytes, read whole (while the trace was on: `reads`).
  // A file of one of the carving probe's common formats ends where its
  // format says, and a JPEG decodes whole; a file that begins as text is
  // text to its end. Only the first proves a geometry: text read from the
  // wrong chunk is often text as well. Other files tell nothing.
  void judge(Bytes bytes, uint64_t end, std::vector<std::pair<uint64_t, uint64_t>> reads);
};

}  // namespace zelto
