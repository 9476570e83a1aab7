#pragma once
// Log records holding logged copies of inodes, as a test plants them in an
// XFS volume's log: what a 64-bit little-endian machine writes (version 2
// records, checksummed), so that xfs_logprint reads them too.

#include <cstdint>
#include <vector>

#include "fs/xfs/volume.hpp"
#include "source/binary.hpp"

namespace zelto::test {

struct XfsPlantedCopy {
  uint64_t ino = 0;
  uint16_t mode = 0x81A4;
  uint32_t links = 1;
  uint64_t size = 0;
  uint32_t mtime = 0;
  std::vector<XfsExtent> extents;  // logged as its data fork when not empty
};

// The log's first blocks: one record (one transaction) per copy, in order,
// each later than the one before, all of cycle 1.
Bytes xfs_log_records(const std::vector<XfsPlantedCopy>& copies);

}  // namespace zelto::test
