#pragma once
// LVM2 physical volumes and volume groups. A PV carries a label in one of its
// first four sectors, a header listing its data and metadata areas, and in
// each metadata area a ring buffer holding the group's metadata as text. The
// newest copy is kept; PVs are then grouped by volume group and every visible
// logical volume becomes a byte source. Nothing here fails its caller: what
// cannot be used is skipped, and what the examiner should know is a message.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

struct LvmPhysicalVolume {
  std::string pv_id;          // the header's 32 identifier bytes, as UTF-8
  std::string vg_name;        // the volume group of the chosen metadata copy
  std::string metadata_text;  // that copy, parsed again by the group builder
  uint64_t device_size = 0;
  uint64_t seqno = 0;  // the copy's sequence number
};

struct LvmVolumeGroup {
  std::string name;
  std::vector<std::pair<std::string, SourcePtr>> volumes;  // (LV name, its bytes)
  std::vector<std::string> messages;                       // in the order they arose
};

// The PV on this volume with its newest usable metadata copy; no value when
// the volume is not a usable LVM2 PV (read errors included).
std::optional<LvmPhysicalVolume> lvm_read_pv(const ByteSource& source);

// The volume groups of these PVs (in the order they were found), ordered by
// name; a group whose metadata cannot be used yields no entry.
std::vector<LvmVolumeGroup> lvm_build_volume_groups(const std::vector<std::pair<SourcePtr, LvmPhysicalVolume>>& pvs);

// The metadata's hyphenated form of a PV identifier: a 32-byte identifier as
// groups of 6-4-4-4-4-4-6 characters; any other as it stands.
std::string lvm_hyphenated_id(const std::string& pv_id);

}  // namespace zelto
