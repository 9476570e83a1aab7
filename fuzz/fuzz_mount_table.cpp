// The mount table and sysfs attributes are text from the kernel; their
// readers must hold up against any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/block_devices.hpp"
#include "fuzz_support.hpp"
#include "text/utf8.hpp"

namespace fuzz_mount_table_local {

ZELTO_FUZZ_TARGET(fuzz_mount_table) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = zelto::utf8_lossy(bytes);
  if (!zelto::is_valid_utf8(text)) __builtin_trap();
  (void)zelto::trim_unicode_whitespace(text);
  for (const auto& entry : zelto::parse_mount_table(text)) {
    if (entry.device.rfind("/dev/", 0) != 0) __builtin_trap();
  }
  // Every mount, from the raw bytes: decoding only ever shortens a field.
  for (const auto& entry : zelto::parse_all_mounts(bytes)) {
    if (entry.device.empty() || entry.mount_point.empty() || entry.device.size() > size ||
        entry.mount_point.size() > size)
      __builtin_trap();
  }
  // Every mount of the mountinfo form: decoding only ever shortens a text.
  for (const auto& m : zelto::parse_mount_info(bytes)) {
    if (m.mount_point.size() > size || m.fs_type.size() > size || m.source.size() > size) __builtin_trap();
    for (const auto& option : m.options)
      if (option.size() > size) __builtin_trap();
  }
  return 0;
}

}  // namespace fuzz_mount_table_local
