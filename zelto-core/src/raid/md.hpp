#pragma once
// Linux md software RAID: the superblock a member carries (formats 0.90, 1.0,
// 1.1 and 1.2), and the arrays its members make once grouped by array UUID,
// placed by role and checked by event count.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "raid/raid_source.hpp"

namespace zelto {

struct MdMember {
  std::string version;  // "1.1", "1.2", "1.0" or "0.90": the format that matched
  std::string name;     // the array name (empty for 0.90)
  bool active = false;  // this device holds an active role
  uint32_t role = 0;    // this device's slot in the array
  std::array<uint8_t, 16> uuid{};
  uint64_t chunk = 0;        // bytes
  uint64_t data_offset = 0;  // bytes before the array data on this device
  uint64_t data_size = 0;    // bytes of array data on this device
  uint64_t superblock_offset = 0;  // where on the probed source the superblock lies
  uint64_t events = 0;       // the superblock's update counter
  uint32_t layout = 0;       // md layout number
  uint32_t raid_disks = 0;   // role slots of the array
  RaidLevel level = RaidLevel::Linear;
};

// Never fails: read errors and foreign data are nothing found. A superblock
// kept at the end (1.0, 0.90) describes the device it ends: one whose data
// would not fit before it belongs to a larger device (a partition's member
// seen from the whole disk, or the reverse) and is not this source's.
std::optional<MdMember> md_probe_superblock(const SourcePtr& source);

struct MdArray {
  std::string uuid;  // 32 lower-case hexadecimal digits, bytes in stored order
  std::string name;
  RaidLevel level = RaidLevel::Linear;
  RaidSourcePtr array;
  size_t missing = 0;  // role slots left empty
};
// One array, or "array {uuid}: {why}" when its members do not make one.
using MdArrayResult = std::variant<MdArray, std::string>;

// One entry per array UUID, in the order in which each array's first member
// was given. The member with the highest events describes the array; members
// more than one event behind it are stale and left out.
std::vector<MdArrayResult> md_assemble_arrays(const std::vector<std::pair<SourcePtr, MdMember>>& members);

}  // namespace zelto
