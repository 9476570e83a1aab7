#include "device/fs_layers.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "device/block_devices.hpp"
#include "limits.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

fs::path sys_folder(const fs::path& sys_dev_block, dev_t d) {
  return sys_dev_block / (std::to_string(major(d)) + ":" + std::to_string(minor(d)));
}

std::optional<dev_t> dev_file(const fs::path& folder) {
  const auto text = read_sys_text(folder, "dev");
  return text ? parse_device_numbers(*text) : std::nullopt;
}

// A device number as the loop driver hands it (the kernel's 32-bit encoding:
// minor bits 0-7 and 20-31, major bits 8-19).
dev_t from_kernel_encoding(uint64_t v) {
  return makedev(static_cast<unsigned>((v >> 8) & 0xfff), static_cast<unsigned>((v & 0xff) | ((v >> 12) & 0xfff00)));
}

// The path a loop device reads, as its sysfs attribute gives it (one line);
// absent when the device is not bound to a file.
std::optional<std::string> backing_text(const fs::path& device_folder) {
  std::ifstream in(device_folder / "loop" / "backing_file", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limits::kMaxSysAttributeBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.empty() || text.size() > limits::kMaxSysAttributeBytes) return std::nullopt;
  if (text.back() == '\n') text.pop_back();
  return text;
}

// The kernel name of a sysfs device folder: DEVNAME of its uevent, else the
// folder's own name.
std::string kernel_name(const fs::path& folder) {
  if (const auto uevent = read_sys_text(folder, "uevent")) {
    std::string_view rest = *uevent;
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      if (line.starts_with("DEVNAME=")) return std::string(line.substr(8));
      rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    }
  }
  return folder.filename().string();
}

// Asks the loop device itself what it reads: the answer names the file by
// device and inode, whatever became of its path.
std::optional<loop_info64> ask_loop(const fs::path& node, dev_t expected) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  loop_info64 info{};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == expected &&
                  ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return info;
}

constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

std::optional<LoopBacking> loop_backing(const fs::path& device_folder, const fs::path& dev_dir) {
  std::error_code ec;
  if (!fs::is_directory(device_folder / "loop", ec)) return std::nullopt;
  auto text = backing_text(device_folder);
  if (!text) return std::nullopt;
  LoopBacking b;
  b.text = *text;
  if (const auto dev = dev_file(device_folder))
    if (const auto info = ask_loop(dev_dir / kernel_name(device_folder), *dev)) {
      b.file = FileId{from_kernel_encoding(info->lo_device), static_cast<ino_t>(info->lo_inode)};
      b.rdev = from_kernel_encoding(info->lo_rdevice);
      return b;
    }
  // Without the device's answer, the path: trusted only while it has not
  // been deleted (another file may have its name by now, and a name that
  // ends as the kernel marks a deletion cannot be told from one).
  if (!b.text.ends_with(kDeleted))
    if (const auto st = stat_of(b.text)) {
      b.file = FileId{st->st_dev, st->st_ino};
      b.rdev = S_ISBLK(st->st_mode) ? st->st_rdev : 0;
      return b;
    }
  fs::path was(b.text.ends_with(kDeleted) ? b.text.substr(0, b.text.size() - kDeleted.size()) : b.text);
  if (const auto st = stat_of(was.parent_path()); st && was.has_parent_path()) b.folder_dev = st->st_dev;
  return b;
}

namespace {

struct Identity {
  dev_t dev = 0;
  std::optional<uint64_t> mount_id;
};

std::optional<Identity> identity_of(int dirfd, const char* path, int flags) {
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  Identity id;
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  if (sx.stx_mask & STATX_MNT_ID) id.mount_id = sx.stx_mnt_id;
  return id;
}

// The statistics an overlay passes on from its upper file system (statfs of
// the overlay is statfs of that folder), to know the file system again.
bool same_statistics(const struct statvfs& a, const struct statvfs& b) {
  return a.f_bsize == b.f_bsize && a.f_frsize == b.f_frsize && a.f_blocks == b.f_blocks && a.f_bfree == b.f_bfree &&
         a.f_bavail == b.f_bavail && a.f_files == b.f_files && a.f_ffree == b.f_ffree;
}

// An overlay option's path: the overlay escapes a comma (and a back slash)
// in a layer's path with a back slash.
std::string overlay_path(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// Goes down from one file system, breadth first, each device, mount and file
// once, and no further than the cap on layers.
class LayerWalk {
 public:
  explicit LayerWalk(const LayerPaths& paths) : paths_(paths), mounts_(read_mount_info(paths.mount_info)) {}

  Layers run(const std::optional<Identity>& start) {
    if (start) at(*start);
    while (!todo_.empty() && ++steps_ <= limits::kMaxStorageLayers) {
      Work w = std::move(todo_.front());
      todo_.pop_front();
      switch (w.kind) {
        case Work::Device: device(w.dev); break;
        case Work::Mount: mount(*w.mount); break;
        case Work::File: file(w.file, w.dev, w.path); break;
        case Work::FsOf:
          if (const auto id = identity_of(AT_FDCWD, w.path.c_str(), 0)) at(*id);
          break;
      }
    }
    return std::move(out_);
  }

 private:
  struct Work {
    enum Kind { Device, Mount, File, FsOf } kind;
    dev_t dev = 0;  // the device; for a file, the device node it is (or 0)
    const MountInfo* mount = nullptr;
    FileId file;
    std::string path;  // for a file, the path that may still lead to it

    static Work on_device(dev_t d) { return Work{Device, d, nullptr, {}, {}}; }
    static Work on_mount(const MountInfo& m) { return Work{Mount, 0, &m, {}, {}}; }
    static Work on_file(FileId id, dev_t node, std::string path) { return Work{File, node, nullptr, id, std::move(path)}; }
    static Work on_fs_of(std::string path) { return Work{FsOf, 0, nullptr, {}, std::move(path)}; }
  };

  // Each device, mount and file is queued once; the first meeting counts.
  void push_device(dev_t d) {
    if (out_.devices.insert(d).second) todo_.push_back(Work::on_device(d));
  }
  void push_mount(const MountInfo& m) {
    if (seen_mounts_.insert(m.id).second) todo_.push_back(Work::on_mount(m));
  }
  void push_file(FileId id, dev_t node, std::string path) {
    if (out_.files.insert(id).second) todo_.push_back(Work::on_file(id, node, std::move(path)));
  }

  void at(const Identity& id) {
    push_device(id.dev);
    if (id.mount_id)
      for (const MountInfo& m : mounts_)
        if (m.id == *id.mount_id) push_mount(m);
  }
  void fs_of(const fs::path& path) { todo_.push_back(Work::on_fs_of(path.string())); }

  void device(dev_t d) {
    for (const MountInfo& m : mounts_)
      if (m.dev == d) push_mount(m);
    block_layers(d);
  }

  void mount(const MountInfo& m) {
    push_device(m.dev);
    if (m.fs_type == "overlay") overlay(m);
    // What the mount names as its source: the disk, the file a FUSE driver
    // serves (writing there writes into the file), or the folder it presents.
    if (m.source.empty() || m.source.front() != '/') return;
    const auto st = stat_of(m.source);
    if (!st) return;
    if (S_ISBLK(st->st_mode)) {
      push_device(st->st_rdev);
      if (m.fs_type == "btrfs") btrfs_devices(st->st_rdev);
    } else if (S_ISREG(st->st_mode)) {
      push_file(FileId{st->st_dev, st->st_ino}, 0, m.source);
    } else if (S_ISDIR(st->st_mode)) {
      out_.folders.insert(FileId{st->st_dev, st->st_ino});
      fs_of(m.source);
    }
  }

  void overlay(const MountInfo& m) {
    struct statvfs own;
    const bool have_own = ::statvfs(m.mount_point.c_str(), &own) == 0;
    for (const std::string& option : m.options) {
      const size_t eq = option.find('=');
      const std::string_view key = std::string_view(option).substr(0, eq);
      if (eq == std::string::npos || (key != "upperdir" && key != "workdir")) continue;
      const fs::path layer = overlay_path(std::string_view(option).substr(eq + 1));
      bool known = false;
      if (layer.is_absolute()) {
        struct statvfs there;
        known = ::statvfs(layer.c_str(), &there) == 0 && (!have_own || same_statistics(own, there));
        fs_of(layer);
      }
      if (!known && have_own) same_as(m, own);
    }
  }

  // The mounted file systems on a disk whose statistics are the overlay's:
  // where a layer the options cannot lead to lies.
  void same_as(const MountInfo& overlay, const struct statvfs& own) {
    unsigned asked = 0;
    for (const MountInfo& m : mounts_) {
      if (m.id == overlay.id || m.fs_type == "overlay") continue;
      // Only file systems on a disk are asked (a network or FUSE mount may
      // hang), and only those can stand on evidence.
      std::error_code ec;
      const bool on_disk = fs::exists(sys_folder(paths_.sys_dev_block, m.dev), ec) ||
                           (m.fs_type == "btrfs" && !m.source.empty() && m.source.front() == '/');
      if (!on_disk || ++asked > limits::kMaxStorageLayers) continue;
      struct statvfs there;
      if (::statvfs(m.mount_point.c_str(), &there) == 0 && same_statistics(own, there))
        push_mount(m);
    }
  }

  void file(FileId id, dev_t node, const std::string& path) {
    if (node != 0) push_device(node);
    // The file system the file is on, and the mount its path leads to while
    // the path still names it (a Btrfs subvolume has a number of its own).
    push_device(id.dev);
    struct stat st;
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) fs_of(path);
  }

  void block_layers(dev_t d) {
    std::error_code ec;
    const fs::path folder = fs::canonical(sys_folder(paths_.sys_dev_block, d), ec);
    if (ec) return;
    // A partition writes into its disk.
    if (fs::exists(folder / "partition", ec))
      if (const auto disk = dev_file(folder.parent_path())) push_device(*disk);
    // A device-mapper or md device writes into its members.
    ec.clear();
    unsigned examined = 0;
    for (fs::directory_iterator it(folder / "slaves", ec), end;
         !ec && it != end && ++examined <= limits::kMaxSysfsEntries; it.increment(ec))
      if (const auto member = dev_file(it->path())) push_device(*member);
    if (folder.filename().string().starts_with("loop"))
      if (const auto backing = loop_backing(folder, paths_.dev)) {
        if (backing->file) {
          push_file(*backing->file, backing->rdev, backing->text);
        } else if (backing->folder_dev) {
          out_.untold_files_on.insert(*backing->folder_dev);
          push_device(*backing->folder_dev);
        }
      }
  }

  // Every device of the Btrfs volume that has `d` among its devices.
  void btrfs_devices(dev_t d) {
    std::error_code ec;
    unsigned examined = 0;
    for (fs::directory_iterator volume(paths_.sys_fs_btrfs, ec), end;
         !ec && volume != end && ++examined <= limits::kMaxSysfsEntries; volume.increment(ec)) {
      std::vector<dev_t> devs;
      std::error_code dev_ec;
      for (fs::directory_iterator it(volume->path() / "devices", dev_ec), stop;
           !dev_ec && it != stop && ++examined <= limits::kMaxSysfsEntries; it.increment(dev_ec))
        if (const auto n = dev_file(it->path())) devs.push_back(*n);
      if (std::find(devs.begin(), devs.end(), d) != devs.end())
        for (dev_t other : devs) push_device(other);
    }
  }

  const LayerPaths& paths_;
  const std::vector<MountInfo> mounts_;
  std::deque<Work> todo_;
  std::set<uint64_t> seen_mounts_;
  unsigned steps_ = 0;
  Layers out_;
};

}  // namespace

Layers layers_below(int folder, const LayerPaths& paths) {
  return LayerWalk(paths).run(identity_of(folder, "", AT_EMPTY_PATH));
}

Layers layers_below(const fs::path& path, const LayerPaths& paths) {
  return LayerWalk(paths).run(identity_of(AT_FDCWD, path.c_str(), 0));
}

}  // namespace zelto
