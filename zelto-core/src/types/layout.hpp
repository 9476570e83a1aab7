#pragma once
// A source's partition map: its size, the kind of table, one PartInfo per
// partition or volume, the unpartitioned gaps and warnings. Built by the
// partition reader and storage assembly; answered by inspect and status,
// stored in sessions and checkpoints, and (as PartInfo lists) carried in the
// scan options as extra partitions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/enums.hpp"
#include "types/record.hpp"

namespace zelto {

struct PartInfo {
  uint64_t index = 0;  // the partition's number as the partition reader assigns it
  uint64_t start = 0;  // byte offset on the source
  uint64_t len = 0;    // bytes
  FsKind fs = FsKind::Unknown;
  std::optional<std::string> label;
  bool lost = false;  // found by the lost-partition search, not read from a table
  std::optional<std::string> encrypted;   // the encryption found, when any
  std::optional<std::string> table_type;  // the type as the table names it
  bool operator==(const PartInfo&) const = default;
};

struct Gap {
  uint64_t start = 0;
  uint64_t len = 0;
  bool operator==(const Gap&) const = default;
};

struct DiskLayout {
  uint64_t size = 0;
  std::string table;  // "mbr", "gpt", "none" or "membro de RAID"
  std::vector<PartInfo> partitions;
  std::vector<Gap> gaps;
  std::vector<std::string> warnings;
  bool operator==(const DiskLayout&) const = default;
};

template <>
struct Record<PartInfo> {
  static constexpr std::string_view expecting = "struct PartInfo";
  static constexpr auto fields = std::tuple{
      field<Usize>("index", &PartInfo::index),
      field("start", &PartInfo::start),
      field("len", &PartInfo::len),
      field("fs", &PartInfo::fs),
      field("label", &PartInfo::label),
      field("lost", &PartInfo::lost),
      field("encrypted", &PartInfo::encrypted),
      field("table_type", &PartInfo::table_type),
  };
};

template <>
struct Record<Gap> {
  static constexpr std::string_view expecting = "struct Gap";
  static constexpr auto fields = std::tuple{field("start", &Gap::start), field("len", &Gap::len)};
};

template <>
struct Record<DiskLayout> {
  static constexpr std::string_view expecting = "struct DiskLayout";
  static constexpr auto fields = std::tuple{
      field("size", &DiskLayout::size),         field("table", &DiskLayout::table),
      field("partitions", &DiskLayout::partitions), field("gaps", &DiskLayout::gaps),
      field("warnings", &DiskLayout::warnings),
  };
};

extern template DiskLayout decode_text<DiskLayout>(std::string_view);
extern template DiskLayout decode_from<DiskLayout>(JsonReader&);
extern template std::optional<DiskLayout> decode_from<std::optional<DiskLayout>>(JsonReader&);
extern template nlohmann::json encode_value<DiskLayout>(const DiskLayout&);
extern template void encode_compact<DiskLayout>(const DiskLayout&, std::string&);
extern template std::vector<PartInfo> decode_value<std::vector<PartInfo>>(const nlohmann::json&);
extern template std::vector<PartInfo> decode_from<std::vector<PartInfo>>(JsonReader&);

}  // namespace zelto
