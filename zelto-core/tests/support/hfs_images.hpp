#pragma once
// HFS+ volumes for tests, made from volumes the field's tools wrote: files
// deleted the way a volume leaves them, and a volume wrapped in an HFS
// volume as older Macs formatted disks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

struct HfsDeletion {
  size_t moved = 0;     // file records moved into the leaf's free space
  bool fitted = true;   // false: the free space could not hold them all
  std::vector<std::pair<uint64_t, uint64_t>> cleared;  // block runs (first, count)
};

// Deletes every file of the first catalog leaf but the one named `kept`
// from the HFS+ volume at `vol` of `img`: each file record moves into the
// leaf node's free space and its blocks are cleared in the allocation file;
// a journal appended to the image (it grows) still holds the leaf as it was.
HfsDeletion hfs_delete_files(Bytes& img, uint64_t vol, const std::string& kept);

struct HfsWrapped {
  Bytes image;
  uint64_t embedded = 0;  // where the HFS+ volume starts in it
};

// An HFS volume of `size` bytes made by hformat (in `scratch`), with the
// HFS+ `volume` embedded at its end, 4 KiB-aligned: its blocks are marked
// in use and the master directory block names the embedded volume (its
// signature and its extent of allocation blocks).
HfsWrapped hfs_wrap(const std::filesystem::path& scratch, ByteSpan volume, uint64_t size);

}  // namespace zelto::test
