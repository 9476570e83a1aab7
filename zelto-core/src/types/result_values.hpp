#pragma once
// Records that request methods answer only to be shown, and their one JSON
// form, a value: the disks offered as sources, a disk's health, a found file's
// metadata, the update check, the tables of a found database and the
// unreadable ranges of a disk image. None of them is stored or decoded.
//
// Every key is always present; an absent optional value is null; a number
// that is not finite is null. The JSON objects keep their keys ordered by the
// bytes of the names, so the answer text lists them alphabetically.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/record.hpp"

namespace zelto {

// One disk offered as a source.
struct Device {
  std::string path;  // "/dev/" + the kernel name
  std::string name;  // the model text when one was read, else the kernel name
  uint64_t size = 0;  // bytes
  std::string kind;   // "USB", "NVMe", "HD" or "SSD"
  bool removable = false;
  std::optional<std::string> model;
  std::vector<std::string> mounted_at;  // mount points of the disk and its partitions
  bool readable = false;                // the device node opened for reading
  std::optional<bool> trim;             // discards deleted blocks; absent when rotating or unknown

  bool operator==(const Device&) const = default;
};

// One row of a disk's SMART attribute table.
struct SmartAttribute {
  std::string id;
  std::string name;
  std::optional<int64_t> value;
  std::optional<int64_t> worst;
  std::optional<int64_t> thresh;
  std::string raw;
  std::string status;  // "ok", "warning" or "failing"

  bool operator==(const SmartAttribute&) const = default;
};

using LabelledText = std::pair<std::string, std::string>;

// The health of one disk.
struct HealthReport {
  bool available = false;
  std::string status;  // "ok", "warning", "failing" or "unknown"
  std::string summary;
  std::vector<LabelledText> details;  // findings behind the verdict
  std::vector<std::string> advice;
  std::vector<LabelledText> info;  // identification and features
  std::optional<uint8_t> health_pct;
  std::optional<int64_t> temperature_c;
  std::optional<int64_t> power_on_hours;
  std::optional<int64_t> power_cycles;
  std::optional<uint64_t> host_reads;
  std::optional<uint64_t> host_writes;
  std::vector<SmartAttribute> attributes;
  std::string disk;                      // the whole disk examined
  std::optional<std::string> partition;  // the requested partition, when one was named

  bool operator==(const HealthReport&) const = default;
};

// What the metadata extractors read from one found file.
struct MediaMetadata {
  std::string kind;                                 // short Portuguese label ("Documento Office")
  std::vector<LabelledText> fields;                 // Portuguese labels
  std::optional<std::pair<double, double>> gps;     // latitude, longitude in degrees
  std::optional<int64_t> taken;                     // Unix seconds
  std::optional<std::string> camera;
  std::optional<std::pair<uint32_t, uint32_t>> px;  // width, height
  uint16_t orientation = 0;                         // the image's orientation code

  bool operator==(const MediaMetadata&) const = default;
};

// The result of the update check.
struct UpdateInfo {
  std::string current_version;                // the running version
  std::optional<std::string> latest_version;  // none when the feed could not be fetched
  bool update_available = false;

  bool operator==(const UpdateInfo&) const = default;
};

// One column of a table of a found SQLite database.
struct DbColumn {
  std::string name;
  std::string decl_type;  // as declared
  bool pk = false;        // part of the primary key

  bool operator==(const DbColumn&) const = default;
};

// One table of a found SQLite database.
struct DbTable {
  std::string name;
  uint32_t rootpage = 0;
  std::string sql;  // the CREATE statement as the schema stores it
  std::vector<DbColumn> columns;
  bool without_rowid = false;
  bool virtual_table = false;
  // The column that stands for the rowid (INTEGER PRIMARY KEY); not part of
  // the JSON form.
  std::optional<size_t> rowid_alias;

  bool operator==(const DbTable&) const = default;
};

// Encoded only, so the records carry no expecting texts: a decoding of one
// would not compile.
template <>
struct Record<Device> {
  static constexpr auto fields = std::tuple{
      field("path", &Device::path),
      field("name", &Device::name),
      field("size", &Device::size),
      field("kind", &Device::kind),
      field("removable", &Device::removable),
      field("model", &Device::model),
      field("mounted_at", &Device::mounted_at),
      field("readable", &Device::readable),
      field("trim", &Device::trim),
  };
};

template <>
struct Record<SmartAttribute> {
  static constexpr auto fields = std::tuple{
      field("id", &SmartAttribute::id),         field("name", &SmartAttribute::name),
      field("value", &SmartAttribute::value),   field("worst", &SmartAttribute::worst),
      field("thresh", &SmartAttribute::thresh), field("raw", &SmartAttribute::raw),
      field("status", &SmartAttribute::status),
  };
};

template <>
struct Record<HealthReport> {
  static constexpr auto fields = std::tuple{
      field("available", &HealthReport::available),
      field("status", &HealthReport::status),
      field("summary", &HealthReport::summary),
      field("details", &HealthReport::details),
      field("advice", &HealthReport::advice),
      field("info", &HealthReport::info),
      field("health_pct", &HealthReport::health_pct),
      field("temperature_c", &HealthReport::temperature_c),
      field("power_on_hours", &HealthReport::power_on_hours),
      field("power_cycles", &HealthReport::power_cycles),
      field("host_reads", &HealthReport::host_reads),
      field("host_writes", &HealthReport::host_writes),
      field("attributes", &HealthReport::attributes),
      field("disk", &HealthReport::disk),
      field("partition", &HealthReport::partition),
  };
};

template <>
struct Record<MediaMetadata> {
  static constexpr auto fields = std::tuple{
      field("kind", &MediaMetadata::kind),
      field("fields", &MediaMetadata::fields),
      field("gps", &MediaMetadata::gps),
      field("taken", &MediaMetadata::taken),
      field("camera", &MediaMetadata::camera),
      field("px", &MediaMetadata::px),
      field("orientation", &MediaMetadata::orientation),
  };
};

template <>
struct Record<UpdateInfo> {
  static constexpr auto fields = std::tuple{
      field("current_version", &UpdateInfo::current_version),
      field("latest_version", &UpdateInfo::latest_version),
      field("update_available", &UpdateInfo::update_available),
  };
};

template <>
struct Record<DbColumn> {
  static constexpr auto fields = std::tuple{
      field("name", &DbColumn::name),
      field("decl_type", &DbColumn::decl_type),
      field("pk", &DbColumn::pk),
  };
};

template <>
struct Record<DbTable> {
  static constexpr auto fields = std::tuple{
      field("name", &DbTable::name),
      field("rootpage", &DbTable::rootpage),
      field("sql", &DbTable::sql),
      field("columns", &DbTable::columns),
      field("without_rowid", &DbTable::without_rowid),
      field("virtual_table", &DbTable::virtual_table),
  };
};

nlohmann::json device_to_value(const Device& d);
nlohmann::json health_report_to_value(const HealthReport& r);
nlohmann::json media_metadata_to_value(const MediaMetadata& m);
nlohmann::json update_info_to_value(const UpdateInfo& u);
// Puts the member "tables" into `obj`: one object per table, in list order.
void db_table_to_value(nlohmann::json& obj, const std::vector<DbTable>& tables);
// Puts the member "bad_ranges" into `obj`: one [start, length] array per range.
void value_put_bad_ranges(nlohmann::json& obj, const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

// The update check's result for the running version and the latest release's
// tag (none when the feed could not be fetched): the latest version is the
// tag without its leading "v"s, and any difference from the running version,
// an older one included, counts as an update.
UpdateInfo update_info_from_tag(std::string current_version, const std::optional<std::string>& latest_tag);

}  // namespace zelto
