#include "recover/destination.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "config/user_files.hpp"
#include "device/block_devices.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

std::optional<dev_t> parse_dev(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto r1 = std::from_chars(b, b + colon, major);
  auto r2 = std::from_chars(b + colon + 1, e, minor);
  if (r1.ec != std::errc{} || r1.ptr != b + colon || r2.ec != std::errc{} || r2.ptr != e) return std::nullopt;
  return makedev(major, minor);
}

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
      if (auto d = parse_dev(*d_text)) devs.insert(*d);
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

// The path a loop device reads, as its sysfs attribute gives it (one line);
// absent when the device is not bound to a file.
std::optional<std::string> loop_backing_file(const fs::path& device_folder) {
  std::ifstream in(device_folder / "loop" / "backing_file", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limits::kMaxSysAttributeBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.empty() || text.size() > limits::kMaxSysAttributeBytes) return std::nullopt;
  if (text.back() == '\n') text.pop_back();
  return text;
}

// The loop devices that read the image file `image` (the same file: same
// device and inode, whatever the path they were given).
std::vector<dev_t> loops_of(const struct stat& image, const DestinationPaths& paths) {
  std::vector<dev_t> out;
  std::error_code ec;
  unsigned examined = 0;
  for (fs::directory_iterator it(paths.sys_block, ec), end; !ec && it != end && examined < limits::kMaxSysfsEntries;
       it.increment(ec)) {
    ++examined;
    if (it->path().filename().string().rfind("loop", 0) != 0) continue;
    const auto backing = loop_backing_file(it->path());
    if (!backing) continue;
    const auto st = stat_of(*backing);
    if (!st || st->st_dev != image.st_dev || st->st_ino != image.st_ino) continue;
    if (auto d_text = read_sys_text(it->path(), "dev"))
      if (auto d = parse_dev(*d_text)) out.push_back(*d);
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

// The nearest part of `path` that exists: the path itself or a parent.
std::optional<fs::path> nearest_existing(const fs::path& start) {
  fs::path path = start;
  for (;;) {
    const fs::path probe = path.empty() ? fs::path(".") : path;
    if (stat_of(probe)) return probe;
    if (path.empty()) return std::nullopt;
    fs::path up = path.parent_path();
    if (up == path) return std::nullopt;  // not even the root
    path = std::move(up);
  }
}

// The file a loop device reads, when `source` is one or a partition of one:
// the disk behind it, which every other loop device and every mount of that
// file writes into as well.
std::optional<std::string> backing_file_of(const std::string& source, const DestinationPaths& paths) {
  const auto st = stat_of(source);
  if (!st || !S_ISBLK(st->st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::canonical(
      paths.sys_dev_block / (std::to_string(major(st->st_rdev)) + ":" + std::to_string(minor(st->st_rdev))), ec);
  if (ec) return std::nullopt;
  if (fs::exists(folder / "partition", ec)) folder = folder.parent_path();
  return loop_backing_file(folder);
}

// The sources with the files behind their loop devices, each once.
std::vector<std::string> with_backing_files(const std::vector<std::string>& sources, const DestinationPaths& paths) {
  std::vector<std::string> all;
  const auto add = [&all](const std::string& s) {
    if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  };
  for (const std::string& s : sources) add(s);
  for (const std::string& s : sources)
    if (auto file = backing_file_of(s, paths)) add(*file);
  return all;
}

}  // namespace

void check_destination(const std::optional<std::string>& source, const fs::path& destination,
                       const DestinationPaths& paths, const Environment& env) {
  check_destination(source ? std::vector<std::string>{*source} : std::vector<std::string>{}, destination, paths, env);
}

void check_destination(const std::vector<std::string>& sources, const fs::path& destination,
                       const DestinationPaths& paths, const Environment& env) {
  const std::vector<std::string> evidence = with_backing_files(sources, paths);
  std::error_code ec;
  if (!evidence.empty() && destination.native().find('\0') == std::string::npos) {
    // Nothing is made on the examined disk: a new folder there already writes
    // to it (on FAT into the slots of deleted entries). So where the folder
    // would be is checked, against every source, before it is made.
    // (Below something that is not a folder nothing can be made at all.)
    if (auto existing = nearest_existing(destination); existing && fs::is_directory(*existing, ec)) {
      const fs::path at = fs::canonical(*existing, ec);
      const fs::path dest = ec ? fs::path() : fs::weakly_canonical(destination, ec);
      if (!ec)
        for (const std::string& source : evidence) refuse_if_on_source(source, dest, at, paths);
    }
  }
  create_dirs_for_user(destination, env);
  const fs::path canonical = fs::canonical(destination, ec);
  if (ec) throw CoreError::os(ec.value());
  // Again on what was made: a link planted meanwhile changes nothing.
  for (const std::string& source : evidence) refuse_if_on_source(source, canonical, canonical, paths);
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
