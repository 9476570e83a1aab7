#include "vdisk/mod.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "limits.hpp"
#include "text/utf8.hpp"
#include "vdisk/dmg.hpp"
#include "vdisk/qcow2.hpp"
#include "vdisk/vhd.hpp"
#include "vdisk/vhdx.hpp"
#include "vdisk/vmdk.hpp"

namespace zelto {

namespace {

// The path as text for the examiner: bytes that are not UTF-8 as U+FFFD.
std::string display_path(const std::string& path) { return utf8_lossy(path); }

// The resolved form of a path, links followed; no value when it does not exist.
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool be_u32_at(ByteSpan b, size_t off, uint32_t want) {
  auto v = try_be32(b, off);
  return v && *v == want;
}

template <size_t W, bool BE>
std::vector<uint64_t> table(ByteSpan b) {
  std::vector<uint64_t> out;
  out.reserve(b.size() / W);
  for (size_t i = 0; i + W <= b.size(); i += W) out.push_back(bin::load<W, BE>(b, i));
  return out;
}

// The text of an opener's error as it goes behind the image's context.
std::string cause_text(const CoreError& e) {
  if (const IoError* io = e.io_error()) return io->text();
  return e.display();
}

}  // namespace

namespace {

// `path` is `top` or lies below it, by whole components.
bool under(std::string_view path, std::string_view top) {
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

// The system's own folders: what lies there is never part of a case.
bool system_path(std::string_view path, std::string_view image_folder) {
  for (std::string_view top : {"/etc", "/proc", "/sys", "/dev", "/boot"})
    if (under(path, top)) return true;
  if (under(path, "/run")) {
    // Removable media and the user's mounted shares are where cases lie.
    if (path.starts_with("/run/media/")) return false;
    if (path.starts_with("/run/user/")) {
      const size_t uid_end = path.find('/', 10);
      if (uid_end != std::string_view::npos && path.substr(uid_end).starts_with("/gvfs/")) return false;
    }
    return true;
  }
  // Below /root only the case's own folder, never /root itself.
  return under(path, "/root") && !image_folder.starts_with("/root/");
}

}  // namespace

ImageReach ImageReach::of_image(const std::string& path) {
  namespace fs = std::filesystem;
  const auto real = resolved(path);
  std::string folder = fs::path(real ? *real : path).parent_path().string();
  if (folder.empty()) folder = real ? "/" : ".";
  return ImageReach{folder};
}

bool ImageReach::holds(std::string_view path) const {
  if (root.empty() || root.front() != '/' || path.size() <= root.size()) return false;
  if (system_path(path, root)) return false;
  if (root == "/") return path.front() == '/' && path.find('/', 1) == std::string_view::npos;
  return path.starts_with(root) && path[root.size()] == '/';
}

std::optional<std::string> ImageReach::admit(const std::string& path) const {
  const auto real = resolved(path);
  if (!real) return std::nullopt;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!holds(*real)) return std::nullopt;
  return real;
}

std::string ImageReach::refusal(const std::string& path) const {
  const auto real = resolved(path);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "não é um arquivo comum";
  return "fica fora da pasta da imagem (" + display_path(root) + ")";
}

std::optional<ImageKind> detect_image_kind(const ByteSource& file, ByteSpan header) {
  const ByteSpan h = header.first(std::min<size_t>(header.size(), 96));
  if (h.size() >= 4) {
    if (bytes_at(h, 0, "QFI\xFB")) return ImageKind::Qcow2;
    if (bytes_at(h, 0, "KDMV")) return ImageKind::Vmdk;
  }
  if (h.size() >= 21 && bytes_at(h, 0, "# Disk DescriptorFile")) return ImageKind::Vmdk;
  if (h.size() >= 8) {
    if (bytes_at(h, 0, "vhdxfile")) return ImageKind::Vhdx;
    if (bytes_at(h, 0, "conectix")) return ImageKind::Vhd;
  }
  const uint64_t size = file.size();
  std::array<uint8_t, 512> tail{};
  auto read_tail = [&]() {
    try {
      return size >= 1024 && read_full(file, size - 512, tail) == tail.size();
    } catch (const CoreError&) {
      return false;
    }
  };
  const bool have_tail = read_tail();
  // A fixed disk is only a footer behind the raw bytes: its checksum, type
  // and missing header decide, not the magic alone.
  if (have_tail && vhd_footer_valid(tail) && be32(tail, 60) == 2 && be64(tail, 16) == UINT64_MAX)
    return ImageKind::Vhd;
  if (h.size() >= 8 && (bytes_at(h, 0, "encrcdsa") || bytes_at(h, 0, "cdsaencr"))) return ImageKind::Dmg;
  if (size < 1024 || !have_tail) return std::nullopt;
  if (bytes_at(tail, 0, "koly") && be_u32_at(tail, 4, 4) && be_u32_at(tail, 8, 512)) return ImageKind::Dmg;
  return std::nullopt;
}

std::optional<VirtualDisk> open_virtual_disk(const std::string& path, unsigned depth) {
  return open_virtual_disk(path, depth, ImageReach::of_image(path));
}

std::optional<VirtualDisk> open_virtual_disk(const std::string& path, unsigned depth, const ImageReach& reach) {
  if (depth > limits::kMaxImageChain) throw CoreError::message(kChainTooLongText);
  std::shared_ptr<FileSource> file = open_file_source(path);
  std::array<uint8_t, 96> head{};
  size_t n = 0;
  try {
    n = file->read_at(0, head);
  } catch (const CoreError&) {
    n = 0;
  }
  const auto kind = detect_image_kind(*file, ByteSpan(head.data(), n));
  if (!kind) return std::nullopt;
  const std::string context = std::string(image_kind_name(*kind)) + " " + display_path(path);
  try {
    switch (*kind) {
      case ImageKind::Qcow2:
        return VirtualDisk{parse_qcow2(std::move(file), path, depth, reach), *kind};
      case ImageKind::Vmdk:
        return VirtualDisk{parse_vmdk_descriptor(std::move(file), path, depth, reach), *kind};
      case ImageKind::Vhd:
        return VirtualDisk{parse_vhd(std::move(file), path, depth, reach), *kind};
      case ImageKind::Vhdx:
        return VirtualDisk{parse_vhdx(std::move(file), path, depth, reach), *kind};
      case ImageKind::Dmg:
        return VirtualDisk{parse_dmg(std::move(file)), *kind};
    }
  } catch (const CoreError& e) {
    throw CoreError::message(context + ": " + cause_text(e));
  }
  return std::nullopt;
}

std::vector<std::string> parent_path_candidates(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  auto join = [&](const std::string& name) { return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name; };
  for (const std::string& stored : names) {
    std::string name(trim_unicode_whitespace(stored));
    if (name.empty()) continue;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.rfind("file:///", 0) == 0) {
      if (name.size() == 8) continue;
      name.erase(0, 8);
    }
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    add(name.front() == '/' ? name : join(name));
    const size_t slash = name.find_last_of('/');
    add(join(slash == std::string::npos ? name : name.substr(slash + 1)));
  }
  return out;
}

std::unique_ptr<ByteSource> open_parent_disk(const std::vector<std::string>& candidates, unsigned depth,
                                             bool raw_only, const ImageReach& reach) {
  std::optional<std::string> outside;  // the first candidate found elsewhere
  for (const std::string& candidate : candidates) {
    const auto admitted = reach.admit(candidate);
    if (!admitted) {
      struct stat st {};
      if (!outside && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) outside = candidate;
      continue;
    }
    if (raw_only) {
      if (depth + 1 > limits::kMaxImageChain) throw CoreError::invalid_data(kChainTooLongText);
      auto plain = open_file_source(*admitted);
      const uint64_t size = plain->size();
      return std::make_unique<SliceSource>(std::move(plain), 0, size);
    }
    std::optional<VirtualDisk> disk;
    try {
      disk = open_virtual_disk(*admitted, depth + 1, reach);
    } catch (const CoreError& e) {
      throw CoreError::invalid_data(core_error_to_string(e));
    }
    if (disk) return std::make_unique<FullReadSource>(std::move(disk->source), disk->kind);
    auto plain = open_file_source(*admitted);
    const uint64_t size = plain->size();
    return std::make_unique<SliceSource>(std::move(plain), 0, size);
  }
  // A parent that exists but lies elsewhere is named: the examiner can copy
  // it beside the image.
  if (outside)
    throw CoreError::invalid_data("disco pai " + display_path(*outside) + " recusado: " + reach.refusal(*outside));
  std::string list;
  for (const std::string& c : candidates) list += (list.empty() ? "" : ", ") + display_path(c);
  throw CoreError::invalid_data("disco pai não encontrado (procurado: " + list + ")");
}

uint64_t check_table_size(uint64_t count, uint64_t entry_size, const std::string& table_name) {
  const auto bytes = checked_mul(count, entry_size);
  if (!bytes || *bytes > limits::kMaxTableBytes)
    throw CoreError::invalid_data(table_name + " grande demais (" + std::to_string(count) + " entradas)");
  return count;
}

std::vector<uint64_t> be_u32_table(ByteSpan b) { return table<4, true>(b); }
std::vector<uint64_t> le_u32_table(ByteSpan b) { return table<4, false>(b); }
std::vector<uint64_t> le_u64_table(ByteSpan b) { return table<8, false>(b); }
std::vector<uint64_t> be_u64_table(ByteSpan b) { return table<8, true>(b); }

std::string decode_utf16_name(ByteSpan bytes, bool big_endian) {
  std::string out;
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> uint32_t {
    return big_endian ? (uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1] : (uint32_t{bytes[2 * i + 1]} << 8) | bytes[2 * i];
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void read_parent(const ByteSource* parent, uint64_t offset, std::span<uint8_t> out) {
  size_t got = parent ? read_full(*parent, offset, out) : 0;
  std::memset(out.data() + got, 0, out.size() - got);
}

uint64_t parent_next_data(const ByteSource* parent, uint64_t offset, uint64_t size) {
  if (!parent || offset >= parent->size()) return size;
  const uint64_t next = parent->next_data(offset);
  return next >= parent->size() ? size : std::max(offset, next);
}

BitRun bitmap_run(const ByteSource& file, uint64_t bitmap_at, uint64_t first, uint64_t last, bool msb_first) {
  std::array<uint8_t, 4096> bits{};
  BitRun run{false, first};
  // Most runs end within a few bytes: the pieces start small and grow.
  uint64_t piece = 64;
  for (uint64_t byte = first / 8; run.end <= last; piece = std::min<uint64_t>(2 * piece, bits.size())) {
    const uint64_t want = std::min<uint64_t>(piece, last / 8 - byte + 1);
    const auto at = checked_add(bitmap_at, byte);
    if (!at || read_full(file, *at, std::span(bits.data(), static_cast<size_t>(want))) != want)
      throw CoreError::end_of_source();
    for (uint64_t k = 0; k < want; ++k) {
      const uint8_t b = bits[k];
      const uint64_t s0 = (byte + k) * 8;
      // Whole bytes equal to the run go at once.
      if (run.end > first && s0 >= run.end && b == (run.present ? 0xFF : 0x00)) {
        run.end = s0 + 8;
        continue;
      }
      for (unsigned bit = 0; bit < 8; ++bit) {
        const uint64_t s = s0 + bit;
        if (s < first) continue;
        const bool set = (b >> (msb_first ? 7 - bit : bit)) & 1;
        if (s == first) run.present = set;
        else if (set != run.present) return run;
        run.end = s + 1;
      }
    }
    byte += want;
  }
  return run;
}

}  // namespace zelto
