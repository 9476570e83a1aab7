#pragma once
// Records that request methods answer only to be shown (the disks offered as
// sources and a disk's health) and their one JSON form. Every key is always
// present; an absent optional value is null. The JSON objects keep their keys
// ordered by the bytes of the names, so the answer text lists them
// alphabetically.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

nlohmann::json device_to_value(const Device& d);
nlohmann::json health_report_to_value(const HealthReport& r);

}  // namespace zelto
