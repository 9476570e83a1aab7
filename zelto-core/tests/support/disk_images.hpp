#pragma once
// Disk images made with the real partitioning and formatting tools (sfdisk,
// sgdisk, mkfs.*, cryptsetup), cached in the fixture folder under a version
// key, and sleuthkit's mmls as an independent reader of their tables.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zelto::test {

// 64 MiB MBR disk: a FAT16 primary labelled PRIMARIA at 1 MiB (type 06), and
// an extended partition holding three logical ones: ext4 (83), NTFS (07) and
// FAT12 labelled LOGICA (01).
std::filesystem::path mbr_disk_image();

// 600 MiB GPT disk (sparse) with seven partitions in this order: FAT16
// labelled ESPBOOT in an EFI System partition named EFI, NTFS "Windows" and
// exFAT "Troca" (Microsoft basic data), ext4 "raiz", XFS "xfs" and Btrfs
// "btrfs" (Linux filesystem), LUKS2 "cofre" (Linux LUKS type).
std::filesystem::path gpt_disk_image();

// 16 MiB GPT disk made by sgdisk with eight 1 MiB partitions typed, in this
// order, by its codes ef00, 0700, 0c01, 8300, 8200, af00, af0a and 8e00 (EFI
// System, Microsoft basic data and reserved, Linux filesystem and swap, Apple
// HFS+ and APFS, Linux LVM): the type GUIDs as the tool writes them.
std::filesystem::path gpt_types_image();

// 64 MiB MBR disk with an NTFS partition at 1 MiB and an ext4 one behind
// it; `wiped` answers the same disk with sector 0 zeroed.
std::filesystem::path lost_source_image();
std::filesystem::path lost_wiped_image();

struct MmlsPart {
  uint64_t start = 0;  // bytes
  uint64_t len = 0;    // bytes
};
// The partitions mmls lists (table slots only: no metadata, no unallocated
// space, no extended containers), in its order.
std::vector<MmlsPart> mmls_partitions(const std::filesystem::path& image);

}  // namespace zelto::test
