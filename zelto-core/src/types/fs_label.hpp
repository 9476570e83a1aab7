#pragma once
// The display text of each volume kind, as the scan's progress phases and the
// reports show it.

#include <array>
#include <string_view>

#include "types/enums.hpp"

namespace zelto {

constexpr std::string_view fs_kind_label(FsKind kind) {
  constexpr std::array<std::string_view, 17> labels = {
      "NTFS", "FAT12", "FAT16",     "FAT32", "exFAT",       "ext2/3/4", "APFS",         "HFS+",        "Btrfs",
      "XFS",  "ReFS",  "BitLocker", "LUKS",  "FileVault 2", "LVM",      "RAID (mdadm)", "desconhecido"};
  const auto code = static_cast<size_t>(kind);
  return code < labels.size() ? labels[code] : labels.back();
}

}  // namespace zelto
