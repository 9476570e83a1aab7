#pragma once
// Where recovered files and images may be written: never onto the disk being
// examined (the writes could land on the very data still to be saved), and
// only where there is room.
//
// "On the examined disk" is decided by device numbers, not by path texts: the
// source (by its path, through any links such as /dev/disk/by-id/...) is a
// block device; it, each of its partitions and each device built on top of
// them (device-mapper holders: LUKS, LVM) make up the examined disk. A
// destination is refused when its file system lives on one of those devices,
// or when a mount of one of them holds the destination; and every destination
// is refused while the running system's root lives there. The mount table is
// read as well, so a device that has gone away and is only known by its path
// text still counts (the device path and its numbered or "p"/"s" partitions).
// An image file as the source is the disk of every loop device that reads it
// (found by what each loop device reports it reads: the same file by device and
// inode), with that device's partitions and holders, and of every mount made
// straight from the file (a FUSE driver such as ntfs-3g, or a bind mount of
// such a mount: the mount table names the file) or from a folder holding it.
//
// The same is asked from the destination's side, by what the kernel says its
// file system (and the root's) is made of, every layer down (see
// device/fs_layers.hpp): a loop device stacked on the source's, one reading
// a deleted hard link of the image, an overlay whose upper folder lies on a
// mount of the source, a device-mapper or md device built on it, a Btrfs
// volume one of whose devices it is. Each is compared with everything the
// job reads: block devices by number, files by device and inode.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/environment.hpp"

namespace zelto {

// Where the kernel's interfaces are; tests point them at a fake tree.
struct DestinationPaths {
  std::filesystem::path sys_dev_block = "/sys/dev/block";  // <major>:<minor> links
  std::filesystem::path proc_mounts = "/proc/mounts";
  std::filesystem::path sys_block = "/sys/block";  // loop*/loop/backing_file
  std::filesystem::path mount_info = "/proc/self/mountinfo";
  std::filesystem::path sys_fs_btrfs = "/sys/fs/btrfs";
  std::filesystem::path dev = "/dev";  // device nodes, by kernel name
};

// The device numbers of the examined disk: the source's own (or, for an image
// file, those of the loop devices reading it) and those of their partitions
// and holders, found through sysfs. Empty when the source is an image file no
// loop device reads, or cannot be looked up.
std::set<dev_t> source_devices(const std::string& source, const DestinationPaths& paths = {});

// Refuses the destination with a message when it lies on the source, and
// otherwise creates it (with its missing parents, for the invoking user). A
// destination that does not exist yet is judged by where it would be made:
// its nearest existing folder as making it would reach it, through every
// link on the way (one that leads to nothing yet included), so that nothing
// is created on the source. It is judged again once made:
//   "A origem {source} contém o sistema (/). Recupere para um disco externo ou
//    use uma imagem."
//   "O destino {canonical destination} fica em {mount point} (montado a partir
//    da origem {source}). Escolha outro disco para não sobrescrever dados
//    recuperáveis."
// Without a source nothing is compared. A destination that cannot be created
// or resolved is an I/O error.
void check_destination(const std::optional<std::string>& source, const std::filesystem::path& destination,
                       const DestinationPaths& paths = {}, const Environment& env = Environment::process());
// The same for every source a job reads (the scanned disk, the other disks of
// an assembly, the parents and extents of virtual disks): the destination is
// refused when it lies on any of them, or on the file behind any of them that
// is a loop device (or a partition of one), and nothing is made before all
// were compared. The refusal names the source the destination lies on.
void check_destination(const std::vector<std::string>& sources, const std::filesystem::path& destination,
                       const DestinationPaths& paths = {}, const Environment& env = Environment::process());

// The bytes available to unprivileged users on the file system of `path`, or
// of its nearest existing parent; unknown when no part of it exists, it holds
// a NUL byte, or the file system gives no statistics.
std::optional<uint64_t> free_space(const std::filesystem::path& path);

// blocks × fragment size, saturating at 2^64 − 1.
uint64_t available_bytes(uint64_t blocks, uint64_t fragment_size);

}  // namespace zelto
