// An LVM2 metadata text: parsed, then taken as a volume group's metadata over
// two small PVs whose identifiers the text may name, and every volume mapped
// from it read. Nothing may crash, recurse without bound, hang or read
// outside its buffers, and every volume must keep the source's contract.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "lvm/pv.hpp"
#include "lvm/text.hpp"

namespace fuzz_lvm_text_local {

ZELTO_FUZZ_TARGET(fuzz_lvm_text) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = zelto::lvm_parse_text(text);
  if (!tree) return 0;
  const auto* vg = zelto::lvm_first_section_with(tree->sections, "extent_size");
  (void)zelto::lvm_tree_get(*tree, "version");
  if (!vg) return 0;
  std::vector<std::pair<zelto::SourcePtr, zelto::LvmPhysicalVolume>> pvs;
  const char* ids[] = {"AAAAAAbbbbCCCCddddEEEEffffGGGGGG", "HHHHHHiiiiJJJJkkkkLLLLmmmmNNNNNN"};
  for (int i = 0; i < 2; ++i) {
    zelto::Bytes bytes(1 << 16);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * (i + 3));
    zelto::LvmPhysicalVolume pv;
    pv.pv_id = ids[i];
    pv.vg_name = vg->name;
    pv.metadata_text = std::string(text);
    pvs.emplace_back(std::make_shared<zelto::MemorySource>(std::move(bytes)), std::move(pv));
  }
  for (const auto& group : zelto::lvm_build_volume_groups(pvs))
    for (const auto& volume : group.volumes) zelto::fuzz::check_reads(*volume.second, 20);
  return 0;
}

}  // namespace fuzz_lvm_text_local
