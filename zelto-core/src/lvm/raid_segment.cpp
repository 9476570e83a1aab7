#include "lvm/raid_segment.hpp"

namespace zelto {

std::variant<SourcePtr, std::string> lvm_raid_array(const std::string& type, std::vector<SourcePtr>, uint64_t) {
  return "tipo " + type + " não suportado";
}

}  // namespace zelto
