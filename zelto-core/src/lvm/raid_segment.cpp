/*
 * Looks up a segment type in a fixed table and builds a RAID source from the level and layout
 * found there, the given members and the chunk size. The remaining parameters are the same for
 * every type.
 */
#include "lvm/raid_segment.hpp"

#include <array>
#include <string_view>

#include "raid/raid_source.hpp"

namespace zelto {

namespace {

// Several names may share one geometry: raid5_n is R4 with ParityLast, just like raid4. A new row
// needs the array size raised too; a size larger than the row count would leave rows with an empty
// name, which an empty type would match.
struct RaidType {
  std::string_view name;
  RaidLevel level;
  RaidLayout layout;
};

// lvm2's raid segment types and the md geometry each one is.
constexpr std::array<RaidType, 17> kRaidTypes = {{
    {"raid0", RaidLevel::R0, RaidLayout::LeftSymmetric},
    {"raid0_meta", RaidLevel::R0, RaidLayout::LeftSymmetric},
    {"raid1", RaidLevel::R1, RaidLayout::LeftSymmetric},
    {"raid4", RaidLevel::R4, RaidLayout::ParityLast},
    {"raid5", RaidLevel::R5, RaidLayout::LeftSymmetric},
    {"raid5_ls", RaidLevel::R5, RaidLayout::LeftSymmetric},
    {"raid5_la", RaidLevel::R5, RaidLayout::LeftAsymmetric},
    {"raid5_rs", RaidLevel::R5, RaidLayout::RightSymmetric},
    {"raid5_ra", RaidLevel::R5, RaidLayout::RightAsymmetric},
    {"raid5_n", RaidLevel::R4, RaidLayout::ParityLast},
    {"raid6", RaidLevel::R6, RaidLayout::LeftSymmetric},
    {"raid6_zr", RaidLevel::R6, RaidLayout::LeftSymmetric},
    {"raid6_ls_6", RaidLevel::R6, RaidLayout::LeftSymmetric},
    {"raid6_nr", RaidLevel::R6, RaidLayout::LeftAsymmetric},
    {"raid6_nc", RaidLevel::R6, RaidLayout::ParityLast},
    {"raid6_n_6", RaidLevel::R6, RaidLayout::ParityLast},
    {"raid10", RaidLevel::R10, RaidLayout::LeftSymmetric},
}};

}  // namespace

std::variant<SourcePtr, std::string> lvm_raid_array(const std::string& type, std::vector<SourcePtr> members,
                                                    uint64_t chunk) {
  const RaidType* found = nullptr;
  for (const RaidType& t : kRaidTypes)
    if (t.name == type) found = &t;
  if (!found) return "tipo " + type + " não suportado";
  RaidParams params;
  // Sourceless members are passed on as well, since dropping one would shift every later member to
  // the wrong position.
  for (SourcePtr& m : members) params.members.push_back(RaidMember{std::move(m), 0});
  params.chunk = chunk;
  params.member_limit = 0;
  params.near = 2;
  params.far = 1;
  params.offset_layout = false;
  params.level = found->level;
  params.layout = found->layout;
  auto made = raid_source_new(std::move(params));
  // A string here is the refusal, handed to the caller unchanged.
  if (auto* why = std::get_if<std::string>(&made)) return std::move(*why);
  return SourcePtr(std::get<RaidSourcePtr>(std::move(made)));
}

}  // namespace zelto
