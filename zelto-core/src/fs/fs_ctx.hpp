#pragma once
// What the scan hands to every file-system reader (FsCtx), what a reader hands
// over for each file it lists (FsEntry, turned into a Found by new_found) and
// what a reader answers when it is done with its volume (FsReport).
//
// A reader gets the whole source and the start offset of its partition, and
// addresses everything it reports (extents, used and free areas) by absolute
// offsets on that source.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source/byte_source.hpp"
#include "types/data_loc.hpp"
#include "types/enums.hpp"
#include "types/found.hpp"

namespace zelto {

struct FsCtx {
  // The disk or the combined address space of the assembled storage.
  SourcePtr source;
  // The scan's found-file id counter. Only new_found touches it: each call
  // takes the current value and increments it atomically.
  std::atomic<uint64_t>& next_id;
  // True when the scan is to pause or stop; a reader polls it between its
  // units of work and, on true, returns early with what it has gathered.
  std::function<bool()> stop_requested;
  // (done, total) in a unit the reader chooses; total 0 means unknown.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // Takes one finished file into the scan's results.
  std::function<void(Found)> emit;

  // The calls readers make; an unset callback is a no-op (never stops).
  bool stop() const { return stop_requested && stop_requested(); }
  void report_progress(uint64_t done, uint64_t total) const {
    if (progress) progress(done, total);
  }
  void emit_found(Found f) const {
    if (emit) emit(std::move(f));
  }
};

// The draft of one file as a reader sees it; new_found derives the rest.
struct FsEntry {
  std::optional<int64_t> modified;  // signed Unix seconds
  std::optional<int64_t> created;
  std::optional<int64_t> accessed;
  DataLoc data;
  std::string name;
  std::optional<std::string> dir;  // the folder path inside the volume
  uint64_t size = 0;               // logical length in bytes
  std::optional<std::string> note;  // the reader's remark on the file's state
  Confidence confidence = Confidence::Low;
  Origin origin = Origin::Ntfs;
};

struct FsReport {
  // Areas the volume occupies (metadata and file data), normalised.
  std::vector<Extent> used;
  // Texts shown to the examiner, in the order they were raised.
  std::vector<std::string> warnings;
  // Areas the volume's own allocation map marks free, normalised; absent when
  // the map was not read.
  std::optional<std::vector<Extent>> free;
};

}  // namespace zelto
