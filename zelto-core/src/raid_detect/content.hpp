#pragma once
// Content checks that tell a right RAID geometry from a wrong one: each reads
// structures of one file-system kind that lie apart from one another on the
// volume (directory entries and the clusters or inodes they name, both
// copies of a FAT, per-group headers, B-tree nodes and their checksums) and
// counts how many read back coherently. Under a wrong chunk size, layout or
// disk order the structures past the first stripe come from the wrong place
// and stop agreeing; under the right one they all agree.
//
// The structures are parsed with the file-system readers' own helpers; the
// checks only choose what to look at and keep it small, since discovery
// runs them on thousands of candidate arrays.
//
// Only reads, never throws for damaged data: what cannot be read counts as
// not examined.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "raid_detect/trace.hpp"
#include "source/byte_source.hpp"
#include "types/enums.hpp"

namespace zelto {

struct ContentTally {
  uint64_t examined = 0;  // structures looked at (empty ones are not counted)
  uint64_t matched = 0;   // of these, those that read coherently
  uint64_t reach = 0;     // where the farthest matched structure ends, on the volume
  uint64_t proofs = 0;    // matched structures that name their own place
  // When set, each structure's reads (those made since the one before)
  // are written down with what it read as.
  const TraceSource* trace = nullptr;
  size_t from = 0;
  // One structure: read coherently or not; `names_place` when it carries
  // its own number or address (or is a copy bound to a fixed place), so
  // that other bytes of the disks could not read as it.
  void see(bool ok, uint64_t end, bool names_place = true) {
    ++examined;
    if (trace) {
      trace->settle(from, !ok ? ReadRole::Wrong : names_place ? ReadRole::Proof : ReadRole::Weak);
      from = trace->mark();
    }
    if (!ok) return;
    ++matched;
    if (names_place) ++proofs;
    if (end > reach) reach = end;
  }
};

// The check of the volume of `kind` that starts at `start`, or no value for a
// kind without one here. (Over the disks' first bytes discovery ranks ext by
// the ext reader's own coherence check; this one reads metadata checksums.)
// With `trace` (the volume's own reads) each structure's reads are written
// down with what it read as.
std::optional<ContentTally> content_check(const SourcePtr& volume, uint64_t start, FsKind kind,
                                          const TraceSource* trace = nullptr);

// One live file read whole by file_content_check.
struct JudgedFile {
  bool ok = false;      // its bytes read as the file says of itself
  bool proves = false;  // ok, and checked whole by its own format's structure
  // (offset, length) on the volume of the ranges its bytes were read from.
  std::vector<std::pair<uint64_t, uint64_t>> reads;
};

struct FileChecks {
  ContentTally tally;
  std::vector<JudgedFile> files;
};

// The live files of the volume's folders whose bytes say where they end: a
// file of one of the carving probe's common formats (JPEG, PNG, PDF, ZIP,
// MP4 and the like) must end where its format says (and a JPEG decode
// whole), and a file that begins as text must stay text to its end. Each is
// read whole through the volume's own allocation (at most
// limits::kRaidCheckFiles files of at most limits::kRaidCheckFileBytes).
// A wrong geometry reads file data from the wrong member wherever a file
// runs over two chunks; a file inside one chunk reads alike under every
// geometry that puts that chunk in its place. Dearer than content_check:
// discovery asks it only of the geometries that content_check ranks best.
// With `stop_at_failure` the check ends at the first file that reads wrong.
// No value for a kind without one (FAT, exFAT, ext, HFS+, NTFS and XFS have
// one). `volume` must be a TraceSource: each file's reads are written down
// with its verdict.
std::optional<FileChecks> file_content_check(const std::shared_ptr<const TraceSource>& volume, uint64_t start,
                                             FsKind kind, bool stop_at_failure = false);

}  // namespace zelto
