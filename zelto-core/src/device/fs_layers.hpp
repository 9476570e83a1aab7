#pragma once
// What writing into a file system writes into, as the kernel tells it: the
// devices below it (a partition's disk, the members of a device-mapper or md
// device, the device a loop device reads, every device of a multi-device
// Btrfs), the files written into on the way (the file behind a loop device,
// the file a FUSE driver mounts) and the folders a FUSE driver presents.
// Followed down every layer:
//  - a loop device by the device and inode of the file it reads, which the
//    kernel keeps however the file was named, renamed or deleted since (the
//    path text in sysfs goes stale);
//  - an overlay by its upper and work folders, the only layers it writes to;
//    a folder given by a path the options no longer lead to (a relative one,
//    or one outside this mount namespace) is found among the mounted file
//    systems by the statistics the overlay passes on from it;
//  - a file system by every mount of it (bind mounts share it) and by what
//    each mount names as its source.
// Only the kernel's interfaces are read; nothing is written.

#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace zelto {

// A file by the device its file system is on and its inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// Where the kernel's interfaces are; tests point them at a fake tree.
struct LayerPaths {
  std::filesystem::path sys_dev_block = "/sys/dev/block";  // <major>:<minor> links
  std::filesystem::path mount_info = "/proc/self/mountinfo";
  std::filesystem::path sys_fs_btrfs = "/sys/fs/btrfs";  // <fsid>/devices/<name> links
  std::filesystem::path dev = "/dev";                     // device nodes, by kernel name
};

// What a loop device reads.
struct LoopBacking {
  // The file by device and inode; absent when it cannot be told (the device
  // node cannot be opened to ask, and the path text no longer leads to it).
  std::optional<FileId> file;
  // The device read when the file is a block device node, else 0.
  dev_t rdev = 0;
  // The path as sysfs gives it (" (deleted)" kept).
  std::string text;
  // Without `file`: the device of the folder the file was in, when known.
  std::optional<dev_t> folder_dev;
};

// The file the loop device of this sysfs folder reads; absent when the folder
// is not a loop device's or the device reads nothing. The device node is
// `dev_dir`/<kernel name>; asked only when it is that very device.
std::optional<LoopBacking> loop_backing(const std::filesystem::path& device_folder,
                                        const std::filesystem::path& dev_dir = "/dev");

// Everything below one file system.
struct Layers {
  // Every device met: the file systems' own numbers (anonymous ones too) and
  // every block device below them.
  std::set<dev_t> devices;
  // Files written into: behind loop devices, mounted by FUSE drivers.
  std::set<FileId> files;
  // Folders a FUSE driver presents; what is written lands below them.
  std::set<FileId> folders;
  // Devices holding a file written into that cannot be told (see
  // LoopBacking::file): any file on them may be it.
  std::set<dev_t> untold_files_on;
};

// The layers below the file system that holds the folder open as `folder`
// (an O_PATH descriptor will do), or the folder at `path`. Nothing found
// (the kernel's interfaces unreadable) leaves the file system's own device.
Layers layers_below(int folder, const LayerPaths& paths = {});
Layers layers_below(const std::filesystem::path& path, const LayerPaths& paths = {});

}  // namespace zelto
