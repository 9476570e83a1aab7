#pragma once
// Storage assembly: one opened source and the examiner's multi-disk and unlock
// options in, the combined address space out, with the partitions of every
// volume placed in it. RAID, LVM and encrypted-volume readers plug in here;
// a source without any of them assembles to itself.

#include <cstdint>
#include <string>
#include <vector>

#include "source/byte_source.hpp"
#include "types/assembly.hpp"
#include "types/layout.hpp"

namespace zelto {

struct OpenedVolume {
  uint64_t start = 0;  // offset of the encrypted volume in the combined space
  std::string description;
};

struct LockedVolume {
  uint64_t start = 0;
  std::string reason;
};

struct Assembled {
  std::vector<OpenedVolume> opened;
  std::vector<LockedVolume> locked;
  std::vector<SavedKey> keys;
  std::vector<PartInfo> parts;    // partitions of placed volumes, combined-space offsets
  std::vector<uint64_t> covered;  // starts of ranges that are members of placed volumes
  std::vector<std::string> messages;
  SourcePtr source;          // the combined space
  bool raid_member = false;  // the source itself is a member of an assembled RAID
};

// Throws CoreError (message) when the options ask for what cannot be built.
Assembled assemble_storage(SourcePtr source, const Assembly& assembly);

}  // namespace zelto
