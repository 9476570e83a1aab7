#pragma once
// The unit enumerations of the records. Each value's code is its position in
// the declared list, counted from 0; other modules store and compare the
// codes, so the order is part of each definition. JSON carries the names.

#include <array>
#include <cstdint>
#include <string_view>

#include "types/record.hpp"

namespace zelto {

// The kind of content of a found file, derived from its extension.
enum class Category : uint8_t { Image, Document, Video, Audio, Archive, Database, Other };
template <>
struct EnumNames<Category> {
  static constexpr std::array<std::string_view, 7> names = {"image",   "document", "video", "audio",
                                                            "archive", "database", "other"};
};

// Which file-system reader found a file, or carving (Carved, which the rest of
// the system tests for).
enum class Origin : uint8_t { Ntfs, Fat, Exfat, Ext, Btrfs, Xfs, Hfs, Apfs, Refs, Carved };
template <>
struct EnumNames<Origin> {
  static constexpr std::array<std::string_view, 10> names = {"ntfs", "fat", "exfat", "ext",  "btrfs",
                                                             "xfs",  "hfs", "apfs",  "refs", "carved"};
};

// How likely a found file opens correctly; a higher code is a higher confidence.
enum class Confidence : uint8_t { Low, Medium, High };
template <>
struct EnumNames<Confidence> {
  static constexpr std::array<std::string_view, 3> names = {"low", "medium", "high"};
};

// How the stored bytes of a compressed run are compressed: a zlib stream, a
// Zstandard frame, LZO1X in the segmented layout of Btrfs compressed extents.
enum class Codec : uint8_t { Zlib, Zstd, Lzo };
template <>
struct EnumNames<Codec> {
  static constexpr std::array<std::string_view, 3> names = {"zlib", "zstd", "lzo"};
};

// The kind of volume recognised at the start of a partition; Unknown (16)
// when nothing was recognised or the partition was not probed.
enum class FsKind : uint8_t {
  Ntfs,
  Fat12,
  Fat16,
  Fat32,
  Exfat,
  Ext,
  Apfs,
  HfsPlus,
  Btrfs,
  Xfs,
  Refs,
  BitLocker,
  Luks,
  CoreStorage,
  Lvm,
  Raid,
  Unknown,
};
template <>
struct EnumNames<FsKind> {
  static constexpr std::array<std::string_view, 17> names = {
      "ntfs", "fat12",     "fat16", "fat32",       "exfat", "ext",  "apfs",   "hfsplus", "btrfs",
      "xfs",  "refs",      "bitlocker", "luks", "corestorage", "lvm", "raid", "unknown"};
};

// Quick: partition tables and file-system metadata only. Deep: also the
// lost-partition search and carving.
enum class ScanMode : uint8_t { Quick, Deep };
template <>
struct EnumNames<ScanMode> {
  static constexpr std::array<std::string_view, 2> names = {"quick", "deep"};
};

// The level of a software RAID; Linear joins the disks end to end.
enum class RaidLevel : uint8_t { Linear, R0, R1, R4, R5, R6, R10 };
template <>
struct EnumNames<RaidLevel> {
  static constexpr std::array<std::string_view, 7> names = {"linear", "r0", "r1", "r4", "r5", "r6", "r10"};
};
// How the storage assembly names a level in its messages ("RAID 5").
constexpr std::string_view raid_level_label(RaidLevel l) {
  constexpr std::array<std::string_view, 7> labels = {"linear", "RAID 0", "RAID 1", "RAID 4",
                                                      "RAID 5", "RAID 6", "RAID 10"};
  return labels[static_cast<size_t>(l)];
}

// The Linux md parity layouts (levels r4, r5 and r6).
enum class RaidLayout : uint8_t {
  LeftAsymmetric,
  RightAsymmetric,
  LeftSymmetric,
  RightSymmetric,
  ParityFirst,
  ParityLast,
};
template <>
struct EnumNames<RaidLayout> {
  static constexpr std::array<std::string_view, 6> names = {"left-asymmetric", "right-asymmetric",
                                                            "left-symmetric",  "right-symmetric",
                                                            "parity-first",    "parity-last"};
};
// How the storage assembly names a layout in its messages ("LeftSymmetric").
constexpr std::string_view raid_layout_label(RaidLayout l) {
  constexpr std::array<std::string_view, 6> labels = {"LeftAsymmetric", "RightAsymmetric", "LeftSymmetric",
                                                      "RightSymmetric", "ParityFirst",     "ParityLast"};
  return labels[static_cast<size_t>(l)];
}

}  // namespace zelto
