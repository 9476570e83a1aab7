#pragma once
// The machine's disks as sources, read from the kernel's text interfaces
// (sysfs and the mount table). Nothing here writes or runs anything, and
// nothing fails: what cannot be read is left absent or false.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result_values.hpp"

namespace zelto {

// Where the kernel's interfaces are. Tests point these at a fake tree.
struct SystemPaths {
  std::filesystem::path sys_block = "/sys/block";
  std::filesystem::path sys_class_block = "/sys/class/block";
  std::filesystem::path proc_mounts = "/proc/mounts";
  // Where device nodes are opened to see whether they are readable. The
  // reported path is always "/dev/" + the kernel name.
  std::filesystem::path dev = "/dev";
};

struct MountEntry {
  std::string device;       // the first field as it stands
  std::string mount_point;  // the second field, "\040" decoded to a space
  bool operator==(const MountEntry&) const = default;
};

// One file of a sysfs folder, read whole as UTF-8 text, Unicode white space
// removed at both ends. Absent when it cannot be read, is not valid UTF-8 or
// is larger than any attribute; a blank file gives the empty string.
std::optional<std::string> read_sys_text(const std::filesystem::path& folder, const std::string& name);

// The mount entries of a mount table's text (valid UTF-8), in its order:
// lines of at least two fields whose first field begins with "/dev/".
std::vector<MountEntry> parse_mount_table(std::string_view text);

// The mount table of the machine; empty on any read error.
std::vector<MountEntry> read_mount_table(const SystemPaths& paths = {});

// Every mount of a mount table's text, whatever its source: file systems
// without a device node (FUSE, bind mounts of them, memory file systems)
// included. Both fields have the kernel's octal escapes (\040 space, \011
// tab, \012 new line, \134 back slash) decoded, and the text need not be
// UTF-8 (paths are bytes). For checks that must see every mount.
std::vector<MountEntry> parse_all_mounts(std::string_view text);
// The same of the machine's mount table; empty on any read error.
std::vector<MountEntry> read_all_mounts(const SystemPaths& paths = {});

// "major:minor" as the kernel prints a device (sysfs "dev" files, mountinfo):
// two decimal numbers of at most 32 bits each.
std::optional<dev_t> parse_device_numbers(std::string_view text);

// One mount of the machine as /proc/self/mountinfo gives it: its own id, the
// device numbers of its file system (anonymous ones, major 0, for file
// systems without a block device), and the file system's type, source and
// options, every text with the kernel's octal escapes decoded.
struct MountInfo {
  uint64_t id = 0;
  dev_t dev = 0;
  std::string mount_point;
  std::string fs_type;
  std::string source;
  // The file system's own options (the last field), split at its commas; a
  // comma inside a value is escaped by the kernel and stays in it.
  std::vector<std::string> options;
  bool operator==(const MountInfo&) const = default;
};

// The mounts of a mountinfo text, in its order; a line without the fields up
// to the source (or whose id or device numbers are not numbers) is left out.
std::vector<MountInfo> parse_mount_info(std::string_view text);
// The same of a mountinfo file; empty on any read error.
std::vector<MountInfo> read_mount_info(const std::filesystem::path& file = "/proc/self/mountinfo");

// The kernel names of a disk's partitions: the folders of its sysfs folder
// that carry a "partition" file, in directory order.
std::vector<std::string> disk_partitions(const std::filesystem::path& disk_folder);

// The disks of the machine, sorted by path byte by byte. Loop, RAM,
// device-mapper, md, optical, floppy and network block devices are left out,
// and so are disks whose size cannot be read or is 0.
std::vector<Device> devices(const SystemPaths& paths = {});

}  // namespace zelto
