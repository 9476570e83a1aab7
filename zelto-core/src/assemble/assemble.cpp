#include "assemble/assemble.hpp"

#include <algorithm>

#include "error/core_error.hpp"

namespace zelto {

Assembled assemble_storage(SourcePtr source, const Assembly& assembly) {
  // Joining disks into a RAID needs the RAID reader; without it, a request
  // for one is refused rather than scanned as a single disk.
  if (assembly.raid || !assembly.members.empty())
    throw CoreError::message("A montagem de RAID com vários discos não está disponível nesta versão.");
  Assembled out;
  out.source = std::move(source);
  return out;
}

void place_assembled_parts(DiskLayout& layout, bool raid_member, const std::vector<PartInfo>& parts) {
  if (raid_member) {
    layout.table = "membro de RAID";
    layout.partitions.clear();
    layout.gaps.clear();
  }
  for (const PartInfo& part : parts) {
    const bool listed = std::any_of(layout.partitions.begin(), layout.partitions.end(),
                                    [&](const PartInfo& p) { return p.start == part.start; });
    if (!listed) layout.partitions.push_back(part);
  }
}

std::vector<std::string> inspect_assembly_warnings(const Assembled& assembled) {
  std::vector<std::string> out = assembled.messages;
  for (const OpenedVolume& v : assembled.opened)
    out.push_back("Volume aberto em " + std::to_string(v.start) + ": " + v.description + ".");
  for (const LockedVolume& v : assembled.locked)
    out.push_back("Volume cifrado em " + std::to_string(v.start) + " continua fechado: " + v.reason + ".");
  return out;
}

std::vector<std::string> scan_assembly_warnings(const Assembled& assembled) {
  std::vector<std::string> out;
  for (const OpenedVolume& v : assembled.opened)
    out.push_back("Volume cifrado aberto na posição " + std::to_string(v.start) + ": " + v.description + ".");
  for (const LockedVolume& v : assembled.locked)
    out.push_back("Volume cifrado na posição " + std::to_string(v.start) + " não foi aberto: " + v.reason + ".");
  out.insert(out.end(), assembled.messages.begin(), assembled.messages.end());
  return out;
}

}  // namespace zelto
