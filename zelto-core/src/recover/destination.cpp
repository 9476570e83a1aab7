#include "recover/destination.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <deque>
#include <system_error>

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

std::set<dev_t> source_devices(const std::string& source, const DestinationPaths& paths) {
  std::set<dev_t> devs;
  auto st = stat_of(source);
  if (!st || !S_ISBLK(st->st_mode)) return devs;
  devs.insert(st->st_rdev);
  // Walk the device's sysfs folder: partitions are sub-folders carrying a
  // "partition" file, devices built on it are links under holders/.
  std::deque<fs::path> todo;
  std::set<fs::path> seen;
  std::error_code ec;
  todo.push_back(paths.sys_dev_block / (std::to_string(major(st->st_rdev)) + ":" + std::to_string(minor(st->st_rdev))));
  unsigned examined = 0;
  while (!todo.empty() && examined < limits::kMaxSysfsEntries) {
    fs::path folder = fs::canonical(todo.front(), ec);
    todo.pop_front();
    if (ec || !seen.insert(folder).second) continue;
    if (auto dev = read_sys_text(folder, "dev"))
      if (auto d = parse_dev(*dev)) devs.insert(*d);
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
  return devs;
}

void check_destination(const std::optional<std::string>& source, const fs::path& destination,
                       const DestinationPaths& paths, const Environment& env) {
  create_dirs_for_user(destination, env);
  std::error_code ec;
  const fs::path canonical = fs::canonical(destination, ec);
  if (ec) throw CoreError::os(ec.value());
  if (!source) return;

  const std::set<dev_t> devs = source_devices(*source, paths);
  if (!devs.empty()) {
    if (auto root = stat_of("/"); root && devs.count(root->st_dev)) refuse_root(*source);
    if (auto dest = stat_of(canonical); dest && devs.count(dest->st_dev))
      refuse(canonical, mount_top(canonical, dest->st_dev), *source);
  }
  // Mounts of the source: by device number (a by-id or mapper link in the
  // table) or by the device's name.
  for (const MountEntry& m : read_mount_table(SystemPaths{.proc_mounts = paths.proc_mounts})) {
    bool ours = named_after(m.device, *source);
    if (!ours && !devs.empty()) {
      auto st = stat_of(m.device);
      ours = st && S_ISBLK(st->st_mode) && devs.count(st->st_rdev);
    }
    if (!ours) continue;
    const fs::path point(m.mount_point);
    if (point.lexically_normal() == "/") refuse_root(*source);
    if (is_within(canonical, point)) refuse(canonical, point, *source);
  }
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
  return available_bytes(vfs.f_bavail, vfs.f_frsize);
}

}  // namespace zelto
