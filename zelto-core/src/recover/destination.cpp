#include "recover/destination.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "config/user_files.hpp"
#include "device/block_devices.hpp"
#include "device/fs_layers.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Whether the device text names the source or one of its partitions by the
// kernel's naming: /dev/sdb covers /dev/sdb1, /dev/nvme0n1 /dev/nvme0n1p2 and
// /dev/mmcblk0 /dev/mmcblk0p1, but /dev/sda not /dev/sdab.
bool named_after(const std::string& device, const std::string& source) {
  if (device == source) return true;
  if (source.empty() || device.size() <= source.size() || device.compare(0, source.size(), source) != 0)
    return false;
  const char next = device[source.size()];
  return (next >= '0' && next <= '9') || next == 'p' || next == 's';
}

// `inner` is `outer` or lies below it, comparing whole components.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The top of the mount that holds `path`: its highest folder on the same
// device.
fs::path mount_top(const fs::path& path, dev_t dev) {
  fs::path top = path;
  while (top.has_relative_path()) {
    fs::path up = top.parent_path();
    auto st = stat_of(up);
    if (!st || st->st_dev != dev) break;
    top = up;
  }
  return top;
}

[[noreturn]] void refuse_root(const std::string& source) {
  throw CoreError::message("A origem " + source +
                           " contém o sistema (/). Recupere para um disco externo ou use uma imagem.");
}

[[noreturn]] void refuse(const fs::path& destination, const fs::path& mount_point, const std::string& source) {
  throw CoreError::message("O destino " + destination.string() + " fica em " + mount_point.string() +
                           " (montado a partir da origem " + source +
                           "). Escolha outro disco para não sobrescrever dados recuperáveis.");
}

}  // namespace

namespace {

// Adds the device and everything built on it: partitions are sub-folders of
// its sysfs folder carrying a "partition" file, devices built on it are links
// under holders/.
void add_device_tree(std::set<dev_t>& devs, dev_t dev, const DestinationPaths& paths) {
  devs.insert(dev);
  std::deque<fs::path> todo;
  std::set<fs::path> seen;
  std::error_code ec;
  todo.push_back(paths.sys_dev_block / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))));
  unsigned examined = 0;
  while (!todo.empty() && examined < limits::kMaxSysfsEntries) {
    fs::path folder = fs::canonical(todo.front(), ec);
    todo.pop_front();
    if (ec || !seen.insert(folder).second) continue;
    if (auto d_text = read_sys_text(folder, "dev"))
      if (auto d = parse_device_numbers(*d_text)) devs.insert(*d);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && examined < limits::kMaxSysfsEntries;
         it.increment(ec)) {
      ++examined;
      std::error_code entry_ec;
      if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec) && fs::exists(it->path() / "partition", entry_ec))
        todo.push_back(it->path());
    }
    ec.clear();
    for (fs::directory_iterator it(folder / "holders", ec), end;
         !ec && it != end && examined < limits::kMaxSysfsEntries; it.increment(ec)) {
      ++examined;
      todo.push_back(it->path());
    }
    ec.clear();
  }
}

// The loop devices that read the image file `image` (the same file: same
// device and inode, whatever the path they were given, renamed or deleted
// since). A loop device whose file cannot be told (see LoopBacking) counts
// when that file was in a folder on the image's file system: it may be it.
std::vector<dev_t> loops_of(const struct stat& image, const DestinationPaths& paths) {
  std::vector<dev_t> out;
  std::error_code ec;
  unsigned examined = 0;
  for (fs::directory_iterator it(paths.sys_block, ec), end; !ec && it != end && examined < limits::kMaxSysfsEntries;
       it.increment(ec)) {
    ++examined;
    if (it->path().filename().string().rfind("loop", 0) != 0) continue;
    const auto backing = loop_backing(it->path(), paths.dev);
    if (!backing) continue;
    const bool same = backing->file ? backing->file->dev == image.st_dev && backing->file->ino == image.st_ino
                                    : backing->folder_dev == image.st_dev;
    if (!same) continue;
    if (auto d_text = read_sys_text(it->path(), "dev"))
      if (auto d = parse_device_numbers(*d_text)) out.push_back(*d);
  }
  return out;
}

}  // namespace

std::set<dev_t> source_devices(const std::string& source, const DestinationPaths& paths) {
  std::set<dev_t> devs;
  auto st = stat_of(source);
  if (!st) return devs;
  if (S_ISBLK(st->st_mode)) {
    add_device_tree(devs, st->st_rdev, paths);
  } else if (S_ISREG(st->st_mode)) {
    // An image attached as a loop device is that disk too: writing into a
    // mount of it writes into the image.
    for (dev_t loop : loops_of(*st, paths)) add_device_tree(devs, loop, paths);
  }
  return devs;
}

namespace {

// The folders that hold an image file, by device and inode: its own folder
// and every one above it.
std::vector<std::pair<dev_t, ino_t>> folders_holding(const std::string& image) {
  std::vector<std::pair<dev_t, ino_t>> out;
  std::error_code ec;
  fs::path folder = fs::canonical(image, ec).parent_path();
  if (ec) return out;
  for (unsigned n = 0; n < limits::kMaxSysfsEntries; ++n) {
    if (auto st = stat_of(folder)) out.emplace_back(st->st_dev, st->st_ino);
    if (!folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  return out;
}

// Whether a mount's source field names the image file (by device and inode,
// whatever the name: ntfs-3g, fuse2fs or exfat-fuse mount a file itself) or
// a folder holding it (a FUSE view of the folder). A bind mount of such a
// mount carries its source field along.
bool mounts_the_image(const std::string& mount_source, const struct stat& image,
                      const std::vector<std::pair<dev_t, ino_t>>& holders) {
  if (mount_source.empty() || mount_source.front() != '/') return false;
  const auto st = stat_of(mount_source);
  if (!st) return false;
  if (S_ISREG(st->st_mode)) return st->st_dev == image.st_dev && st->st_ino == image.st_ino;
  if (S_ISDIR(st->st_mode))
    for (const auto& [dev, ino] : holders)
      if (st->st_dev == dev && st->st_ino == ino) return true;
  return false;
}

// Refuses when `dest` (canonical; it may not exist yet) lies on the source.
// `existing` is `dest` itself or, while it does not exist, its nearest
// existing folder (canonical too): the file system the folder would be made
// on.
void refuse_if_on_source(const std::string& source, const fs::path& dest, const fs::path& existing,
                         const DestinationPaths& paths) {
  const std::set<dev_t> devs = source_devices(source, paths);
  if (!devs.empty()) {
    if (auto root = stat_of("/"); root && devs.count(root->st_dev)) refuse_root(source);
    if (auto st = stat_of(existing); st && devs.count(st->st_dev)) refuse(dest, mount_top(existing, st->st_dev), source);
  }
  // Mounts of the source: by device number (a by-id or mapper link in the
  // table), by the device's name, or, for an image file, every mount made
  // straight from the file or from a folder holding it (no loop device in
  // between: a FUSE driver writes into the image itself).
  const auto image = stat_of(source);
  const bool image_file = image && S_ISREG(image->st_mode);
  const auto holders = image_file ? folders_holding(source) : std::vector<std::pair<dev_t, ino_t>>{};
  for (const MountEntry& m : read_all_mounts(SystemPaths{.proc_mounts = paths.proc_mounts})) {
    // Partitions follow a device's name; another file's name is only itself.
    bool ours = m.device.starts_with("/dev/") ? named_after(m.device, source) : m.device == source;
    if (!ours && !devs.empty()) {
      auto st = stat_of(m.device);
      ours = st && S_ISBLK(st->st_mode) && devs.count(st->st_rdev);
    }
    if (!ours && image_file) ours = mounts_the_image(m.device, *image, holders);
    if (!ours) continue;
    const fs::path point(m.mount_point);
    if (point.lexically_normal() == "/") refuse_root(source);
    if (is_within(dest, point)) refuse(dest, point, source);
  }
}

// The file a loop device reads, when `dev` is one or a partition of one: the
// disk behind it, which every other loop device and every mount of that file
// writes into as well.
std::optional<LoopBacking> backing_of(dev_t dev, const DestinationPaths& paths) {
  std::error_code ec;
  fs::path folder =
      fs::canonical(paths.sys_dev_block / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))), ec);
  if (ec) return std::nullopt;
  if (fs::exists(folder / "partition", ec)) folder = folder.parent_path();
  return loop_backing(folder, paths.dev);
}

// The sources with the files behind their loop devices (as their paths
// still name them), each once: for the checks by name and mount table.
std::vector<std::string> with_backing_files(const std::vector<std::string>& sources, const DestinationPaths& paths) {
  std::vector<std::string> all;
  const auto add = [&all](const std::string& s) {
    if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  };
  for (const std::string& s : sources) add(s);
  for (const std::string& s : sources) {
    const auto st = stat_of(s);
    if (!st || !S_ISBLK(st->st_mode)) continue;
    if (const auto backing = backing_of(st->st_rdev, paths); backing && backing->file)
      if (const auto named = stat_of(backing->text);
          named && named->st_dev == backing->file->dev && named->st_ino == backing->file->ino)
        add(backing->text);
  }
  return all;
}

// One disk or file a job reads, as something a write could land in.
struct Evidence {
  std::string name;  // what a refusal names
  // The device with its partitions and holders; for a file, the loop
  // devices reading it with theirs.
  std::set<dev_t> devices;
  std::optional<FileId> file;
  std::vector<std::pair<dev_t, ino_t>> holders;  // the folders holding the file
};

// Every source by what it is, and the files behind the loop devices among
// them, down to the last (a loop device may read another): by device and
// inode, which no rename or deletion changes.
std::vector<Evidence> identify(const std::vector<std::string>& sources, const DestinationPaths& paths) {
  std::vector<Evidence> out;
  std::set<FileId> files;
  std::set<dev_t> devices;
  struct Todo {
    std::string name;
    std::string path;  // empty when only the device is known
    dev_t dev = 0;
  };
  std::deque<Todo> todo;
  for (const std::string& s : sources) todo.push_back({s, s, 0});
  for (unsigned steps = 0; !todo.empty() && steps < limits::kMaxStorageLayers; ++steps) {
    Todo t = std::move(todo.front());
    todo.pop_front();
    Evidence e{t.name, {}, std::nullopt, {}};
    dev_t block = t.dev;
    if (!t.path.empty()) {
      const auto st = stat_of(t.path);
      if (st && S_ISREG(st->st_mode)) {
        const FileId id{st->st_dev, st->st_ino};
        if (!files.insert(id).second) continue;
        e.file = id;
        e.devices = source_devices(t.path, paths);
        e.holders = folders_holding(t.path);
        out.push_back(std::move(e));
        continue;
      }
      if (!st || !S_ISBLK(st->st_mode)) {
        out.push_back(std::move(e));  // known by its name alone
        continue;
      }
      block = st->st_rdev;
    }
    if (!devices.insert(block).second) continue;
    add_device_tree(e.devices, block, paths);
    out.push_back(std::move(e));
    const auto backing = backing_of(block, paths);
    if (!backing || !backing->file) continue;
    // Named by the path the loop device was given while it still leads to
    // the file; otherwise by the source it was found through.
    const auto named = stat_of(backing->text);
    const bool text_leads = named && named->st_dev == backing->file->dev && named->st_ino == backing->file->ino;
    if (backing->rdev != 0) {
      todo.push_back({text_leads ? backing->text : t.name, "", backing->rdev});
    } else if (text_leads) {
      todo.push_back({backing->text, backing->text, 0});
    } else if (files.insert(*backing->file).second) {
      Evidence f{t.name, {}, *backing->file, {}};
      struct stat id {};
      id.st_dev = backing->file->dev;
      id.st_ino = backing->file->ino;
      for (dev_t loop : loops_of(id, paths)) add_device_tree(f.devices, loop, paths);
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Whether writing into the file system with these layers writes into `e`.
bool lies_on(const Layers& layers, const Evidence& e) {
  for (dev_t d : e.devices)
    if (layers.devices.count(d)) return true;
  if (e.file && (layers.files.count(*e.file) || layers.untold_files_on.count(e.file->dev))) return true;
  for (const auto& [dev, ino] : e.holders)
    if (layers.folders.count(FileId{dev, ino})) return true;
  return false;
}

LayerPaths layer_paths(const DestinationPaths& paths) {
  return LayerPaths{paths.sys_dev_block, paths.mount_info, paths.sys_fs_btrfs, paths.dev};
}

// The canonical path of an open folder.
fs::path path_of(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) throw CoreError::os(ec.value());
  return p;
}

// Refuses when the folder open as `folder` (at the canonical path `at`),
// where `dest` is or would be made, lies on any source: by the sources'
// devices and mounts, and by what the kernel says the folder's file system
// and the root's are made of, every layer down.
void judge(const std::vector<std::string>& texts, const std::vector<Evidence>& evidence, const fs::path& dest,
           int folder, const fs::path& at, const DestinationPaths& paths) {
  for (const std::string& source : texts) refuse_if_on_source(source, dest, at, paths);
  const Layers root = layers_below(fs::path("/"), layer_paths(paths));
  for (const Evidence& e : evidence)
    if (lies_on(root, e)) refuse_root(e.name);
  const Layers here = layers_below(folder, layer_paths(paths));
  struct stat st;
  if (::fstat(folder, &st) != 0) throw CoreError::os(errno);
  for (const Evidence& e : evidence)
    if (lies_on(here, e)) refuse(dest, mount_top(at, st.st_dev), e.name);
}

}  // namespace

void check_destination(const std::optional<std::string>& source, const fs::path& destination,
                       const DestinationPaths& paths, const Environment& env) {
  check_destination(source ? std::vector<std::string>{*source} : std::vector<std::string>{}, destination, paths, env);
}

void check_destination(const std::vector<std::string>& sources, const fs::path& destination,
                       const DestinationPaths& paths, const Environment& env) {
  if (sources.empty()) {
    create_dirs_for_user(destination, env);
    return;
  }
  const std::vector<std::string> texts = with_backing_files(sources, paths);
  const std::vector<Evidence> evidence = identify(sources, paths);
  if (destination.native().find('\0') == std::string::npos) {
    // Nothing is made on the examined disk: a new folder there already writes
    // to it (on FAT into the slots of deleted entries). So where the folder
    // would be made, reached as making it would reach it (through any link,
    // one that leads nowhere yet included), is judged before it is made.
    const FolderToMake where = folder_to_make(destination, env);
    const fs::path at = path_of(where.existing.get());
    judge(texts, evidence, where.missing.empty() ? at : at / where.missing, where.existing.get(), at, paths);
  }
  // Again on what was made: a link planted meanwhile changes nothing.
  const UniqueFd made = open_dirs_for_user(destination, env);
  const fs::path at = path_of(made.get());
  judge(texts, evidence, at, made.get(), at, paths);
}

uint64_t available_bytes(uint64_t blocks, uint64_t fragment_size) {
  uint64_t n;
  return __builtin_mul_overflow(blocks, fragment_size, &n) ? UINT64_MAX : n;
}

std::optional<uint64_t> free_space(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  fs::path p = path;
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    if (!p.has_relative_path() && p.has_root_directory()) return std::nullopt;
    fs::path up = p.parent_path();
    if (up.empty() || up == p) return std::nullopt;
    p = std::move(up);
  }
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
  // A file system of no blocks at all (proc, sysfs) holds no files to count
  // room for: its "0 free" is no answer, and refusing for lack of space would
  // hide why writing there fails.
  if (vfs.f_blocks == 0) return std::nullopt;
  return available_bytes(vfs.f_bavail, vfs.f_frsize);
}

}  // namespace zelto
