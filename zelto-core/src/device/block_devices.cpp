#include "device/block_devices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <set>

#include "text/utf8.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// A mountinfo line has ten fields and a few optional ones (shared, master,
// propagate_from, unbindable); past this many the line is not believed.
constexpr size_t kMaxMountInfoFields = 64;

// Reads a whole file of at most `cap` bytes; absent on any error or when the
// file holds more. Sizes reported by /proc and sysfs are not to be trusted,
// so the file is read to its end.
std::optional<std::string> read_capped(const fs::path& p, uint64_t cap) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > cap) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// An unsigned 64-bit decimal: one optional "+", then digits only.
std::optional<uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Kernel names that are not disks a file could be recovered from.
constexpr std::array<std::string_view, 8> kSkippedPrefixes = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};

bool skipped(std::string_view name) {
  return std::any_of(kSkippedPrefixes.begin(), kSkippedPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// The names of a folder's entries other than "." and "..", in directory
// order, as raw bytes; empty when it cannot be opened.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (names.size() < limits::kMaxSysfsEntries) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;  // the end, or an error that ends the walk
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

bool has_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool opens_for_reading(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The mount table only escapes a space as "\040" for us; the other escapes of
// the kernel (tab, new line, back slash) are kept as they stand.
std::string decode_space_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size();) {
    if (field.substr(i, 4) == "\\040") {
      out += ' ';
      i += 4;
    } else {
      out += field[i++];
    }
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::string> read_sys_text(const fs::path& folder, const std::string& name) {
  auto text = read_capped(folder / name, limits::kMaxSysAttributeBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::string(trim_unicode_whitespace(*text));
}

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // The kernel separates fields with single spaces and escapes white space
    // inside them; a non-ASCII space inside a name is part of the name.
    std::array<std::string_view, 2> fields;
    size_t count = 0;
    size_t i = 0;
    while (count < fields.size()) {
      while (i < line.size() && is_ascii_space(line[i])) ++i;
      if (i >= line.size()) break;
      const size_t start = i;
      while (i < line.size() && !is_ascii_space(line[i])) ++i;
      fields[count++] = line.substr(start, i - start);
    }
    if (count < 2 || !fields[0].starts_with("/dev/")) continue;
    entries.push_back({std::string(fields[0]), decode_space_escapes(fields[1])});
  }
  return entries;
}

namespace {

// The kernel escapes a space, tab, new line and back slash in a mount field
// as a back slash and three octal digits.
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size();) {
    if (field[i] == '\\' && i + 4 <= field.size()) {
      const auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3]) && field[i + 1] <= '3') {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 4;
        continue;
      }
    }
    out += field[i++];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_all_mounts(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    std::array<std::string_view, 2> fields;
    size_t count = 0;
    size_t i = 0;
    while (count < fields.size()) {
      while (i < line.size() && is_ascii_space(line[i])) ++i;
      if (i >= line.size()) break;
      const size_t start = i;
      while (i < line.size() && !is_ascii_space(line[i])) ++i;
      fields[count++] = line.substr(start, i - start);
    }
    if (count < 2) continue;
    entries.push_back({decode_octal_escapes(fields[0]), decode_octal_escapes(fields[1])});
  }
  return entries;
}

std::vector<MountEntry> read_all_mounts(const SystemPaths& paths) {
  const auto text = read_capped(paths.proc_mounts, limits::kMaxMountTableBytes);
  if (!text) return {};
  return parse_all_mounts(*text);
}

namespace {

// Decimal digits of at most 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.empty() || s.front() == '+') return std::nullopt;
  const auto v = parse_decimal_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::optional<dev_t> parse_device_numbers(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major = parse_u32(s.substr(0, colon));
  const auto minor = parse_u32(s.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return makedev(*major, *minor);
}

std::vector<MountInfo> parse_mount_info(std::string_view text) {
  std::vector<MountInfo> mounts;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Fields are separated by single spaces (white space inside one is
    // escaped): id, parent, major:minor, root, mount point, mount options,
    // optional fields up to a lone "-", then type, source, options.
    std::vector<std::string_view> fields;
    while (!line.empty() && fields.size() < kMaxMountInfoFields) {
      const size_t space = line.find(' ');
      fields.push_back(line.substr(0, space));
      line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;
    const auto id = parse_decimal_u64(fields[0]);
    const auto dev = parse_device_numbers(fields[2]);
    if (!id || fields[0].front() == '+' || !dev) continue;
    MountInfo m;
    m.id = *id;
    m.dev = *dev;
    m.mount_point = decode_octal_escapes(fields[4]);
    m.fs_type = decode_octal_escapes(fields[dash + 1]);
    m.source = decode_octal_escapes(fields[dash + 2]);
    if (dash + 3 < fields.size()) {
      std::string_view opts = fields[dash + 3];
      while (!opts.empty()) {
        const size_t comma = opts.find(',');
        m.options.push_back(decode_octal_escapes(opts.substr(0, comma)));
        opts = comma == std::string_view::npos ? std::string_view{} : opts.substr(comma + 1);
      }
    }
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<MountInfo> read_mount_info(const fs::path& file) {
  const auto text = read_capped(file, limits::kMaxMountTableBytes);
  if (!text) return {};
  return parse_mount_info(*text);
}

std::vector<MountEntry> read_mount_table(const SystemPaths& paths) {
  const auto text = read_capped(paths.proc_mounts, limits::kMaxMountTableBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  return parse_mount_table(*text);
}

std::vector<std::string> disk_partitions(const fs::path& disk_folder) {
  std::vector<std::string> parts;
  for (const auto& entry : folder_entries(disk_folder)) {
    if (has_file(disk_folder / entry / "partition")) parts.push_back(utf8_lossy(entry));
  }
  return parts;
}

std::vector<Device> devices(const SystemPaths& paths) {
  const std::vector<MountEntry> mounts = read_mount_table(paths);
  std::vector<Device> list;
  for (const auto& entry : folder_entries(paths.sys_block)) {
    const std::string name = utf8_lossy(entry);
    if (skipped(name)) continue;
    const fs::path folder = paths.sys_block / entry;
    const auto attribute = [&](const char* n) { return read_sys_text(folder, n); };

    const auto size_text = attribute("size");
    const auto sectors = size_text ? parse_decimal_u64(*size_text) : std::nullopt;
    // Sectors of 512 bytes whatever the logical sector size. A count whose
    // byte size would not fit in 64 bits is no more a size than letters are.
    if (!sectors || *sectors == 0 || *sectors > UINT64_MAX / 512) continue;

    Device d;
    d.removable = attribute("removable") == "1";
    const bool rotational = attribute("queue/rotational") == "1";
    std::optional<bool> discards;
    if (const auto text = attribute("queue/discard_max_bytes")) {
      if (const auto limit = parse_decimal_u64(*text)) discards = *limit != 0;
    }
    d.path = "/dev/" + name;
    if (d.removable) {
      d.kind = "USB";
    } else if (name.starts_with("nvme")) {
      d.kind = "NVMe";
    } else if (rotational) {
      d.kind = "HD";
    } else {
      d.kind = "SSD";
    }
    d.model = attribute("device/model");
    if (!d.model) d.model = attribute("device/name");

    // A mount belongs to the disk when its device is the disk itself or one
    // of the partitions the kernel lists inside the disk's folder. Matching
    // names by prefix would take /dev/nvme0n10 for a partition of
    // /dev/nvme0n1.
    std::set<std::string> own = {d.path};
    for (const auto& part : disk_partitions(folder)) own.insert("/dev/" + part);
    for (const auto& m : mounts) {
      if (own.count(m.device)) d.mounted_at.push_back(m.mount_point);
    }

    d.readable = opens_for_reading(paths.dev / entry);
    d.name = d.model ? *d.model : name;
    d.size = *sectors * 512;
    d.trim = rotational ? std::nullopt : discards;
    list.push_back(std::move(d));
  }
  std::sort(list.begin(), list.end(), [](const Device& a, const Device& b) { return a.path < b.path; });
  return list;
}

}  // namespace zelto
