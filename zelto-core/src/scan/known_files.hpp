#pragma once
// What the scan knows of the files already found, so that carving neither
// lists a file twice nor carves inside one: the first data offset of every
// known file (with its id and confidence) and the runs the known files cover.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "types/data_loc.hpp"
#include "types/enums.hpp"
#include "types/found.hpp"

namespace zelto {

struct KnownStart {
  uint64_t id = 0;
  Confidence confidence = Confidence::Low;
  // Carved, its confidence is carving's own judgement (a decode, another
  // file found inside it), which the probe's answer alone does not overrule.
  bool carved = false;
};

// Disk offset of a file's first data byte -> that file.
using KnownStarts = std::unordered_map<uint64_t, KnownStart>;

// Inserts or overwrites: of two files sharing a first offset the later wins.
void note_known_start(KnownStarts& starts, uint64_t offset, uint64_t id, Confidence confidence, bool carved = false);

// The offset of the first stored (not sparse) extent, for a file whose data
// is a list of extents; resident files and reassembled ones have none.
std::optional<uint64_t> first_offset(const Found& file);

// Appends the file's stored (not sparse) extents to `runs`.
void append_stored_extents(const Found& file, std::vector<Extent>& runs);

// Whether `offset` lies inside one of `runs` (sorted, merged: normalize_extents).
bool inside_runs(const std::vector<Extent>& runs, uint64_t offset);

// offset + len, saturated: lengths come from disks and may be hostile.
inline uint64_t run_end(const Extent& e) {
  return e.len > UINT64_MAX - e.offset ? UINT64_MAX : e.offset + e.len;
}

}  // namespace zelto
