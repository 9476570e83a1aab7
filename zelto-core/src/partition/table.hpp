#pragma once
// What reading one partition table gives: its partitions in table order, and
// what the examiner should know about damage met on the way.

#include <string>
#include <vector>

#include "types/layout.hpp"

namespace zelto {

struct TableRead {
  std::vector<PartInfo> partitions;
  std::vector<std::string> warnings;
};

}  // namespace zelto
