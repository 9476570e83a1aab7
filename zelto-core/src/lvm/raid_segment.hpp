#pragma once
// The RAID array behind an LVM2 raid segment: the segment type names the
// level and parity layout, the image volumes are the members in order.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

// The array over the members (a missing one has no source), or the text
// saying why there is none: "tipo {} não suportado" for a type outside the
// table, or the RAID source's own refusal.
std::variant<SourcePtr, std::string> lvm_raid_array(const std::string& type, std::vector<SourcePtr> members,
                                                    uint64_t chunk);

}  // namespace zelto
