#include "open/open.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "aff4/reader.hpp"
#include "ewf/reader.hpp"
#include "vdisk/mod.hpp"

namespace zelto {

namespace {

constexpr uint64_t kMiB = 1 << 20;

bool contains(ByteSpan window, std::string_view needle) {
  if (window.size() < needle.size()) return false;
  for (size_t i = 0; i + needle.size() <= window.size(); ++i)
    if (std::memcmp(window.data() + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(ByteSpan b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
  std::string hex() {
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    return hex_encode(ByteSpan(out, len));
  }
};

// Reads the range and feeds what was read to the digest; false on a read error.
bool hash_range(const ByteSource& src, uint64_t offset, uint64_t length, Sha256& digest) {
  try {
    Bytes b = read_range(src, offset, length);
    digest.update(b);
    return true;
  } catch (const CoreError&) {
    return false;
  }
}

}  // namespace

ContainerKind detect_container(ByteSpan head) {
  size_t n = std::min<size_t>(head.size(), 96);
  if (n < 4) return ContainerKind::None;
  // An AFF4 container is a ZIP whose first member is its description.
  if (n >= 51 && bytes_at(head, 0, "PK\x03\x04")) {
    ByteSpan name_window = head.subspan(30, std::min<size_t>(n, 80) - 30);
    if (contains(name_window, "container.description") || contains(name_window, "version.txt"))
      return ContainerKind::Aff4;
  }
  static constexpr uint8_t kEwf1[8] = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
  static constexpr uint8_t kEwf2[8] = {0x45, 0x56, 0x46, 0x32, 0x0D, 0x0A, 0x81, 0x00};
  if (n >= 8 && (bytes_at(head, 0, ByteSpan(kEwf1)) || bytes_at(head, 0, ByteSpan(kEwf2))))
    return ContainerKind::Ewf;
  return ContainerKind::None;
}

namespace {

// What each path's last open read, for the destination checks.
struct OpenedWith {
  std::mutex m;
  std::map<std::string, std::vector<std::string>> files;
};

OpenedWith& opened_with() {
  static OpenedWith registry;
  return registry;
}

SourcePtr open_source_here(const std::string& path, const OpenOptions& options);

}  // namespace

SourcePtr open_source(const std::string& path, const OpenOptions& options) {
  OpenedFiles opened;
  SourcePtr source = open_source_here(path, options);
  OpenedWith& registry = opened_with();
  std::lock_guard lk(registry.m);
  registry.files[path] = opened.paths();
  return source;
}

std::vector<std::string> files_read_with(const std::string& path) {
  std::vector<std::string> out{path};
  OpenedWith& registry = opened_with();
  std::lock_guard lk(registry.m);
  if (auto it = registry.files.find(path); it != registry.files.end())
    for (const std::string& f : it->second)
      if (f != path) out.push_back(f);
  return out;
}

namespace {

SourcePtr open_source_here(const std::string& path, const OpenOptions& options) {
  auto file = open_file_source(path);
  std::array<uint8_t, 96> head{};
  size_t n = 0;
  try {
    n = file->read_at(0, head);
  } catch (const CoreError&) {
    n = 0;  // a real read problem shows later, on the plain file
  }
  // Container images and virtual disks are opened by their own readers,
  // decided on these bytes alone. A container whose reader fails is never
  // read as raw bytes: the examiner would see the container, not the disk.
  switch (detect_container(ByteSpan(head.data(), n))) {
    case ContainerKind::Ewf:
      file.reset();  // the reader opens every file of the set itself
      try {
        return open_ewf(path, options.allow_incomplete);
      } catch (const CoreError& e) {
        throw rewrap_as_invalid_data(e);
      }
    case ContainerKind::Aff4:
      try {
        return open_aff4_volume(std::move(file));
      } catch (const CoreError& e) {
        throw rewrap_as_invalid_data(e);
      }
    case ContainerKind::None:
      break;
  }
  // Virtual disks (QCOW2, VMDK, ...) are read as the disks they hold; the
  // test opens the file again itself, so this descriptor is not kept.
  file.reset();
  std::optional<VirtualDisk> disk;
  try {
    disk = open_virtual_disk(path, 0);
  } catch (const CoreError& e) {
    throw rewrap_as_invalid_data(e);
  }
  if (disk) return std::make_shared<FullReadSource>(std::move(disk->source), disk->kind);
  return open_file_source(path);
}

}  // namespace

std::optional<std::string> incomplete_source_warning(const ByteSource& src) {
  if (const auto* ewf = dynamic_cast<const EwfSource*>(&src)) return ewf->incomplete();
  return std::nullopt;
}

std::optional<StoredDigests> stored_source_digests(const ByteSource& src) {
  const auto* ewf = dynamic_cast<const EwfSource*>(&src);
  if (!ewf || (ewf->stored_md5().empty() && ewf->stored_sha1().empty())) return std::nullopt;
  return StoredDigests{ewf->stored_md5(), ewf->stored_sha1()};
}

std::optional<std::string> source_fingerprint(const ByteSource& src) {
  uint64_t s = src.size();
  Sha256 digest;
  uint8_t size_le[8];
  for (int i = 0; i < 8; ++i) size_le[i] = static_cast<uint8_t>(s >> (8 * i));
  digest.update(size_le);
  if (!hash_range(src, 0, std::min(s, kMiB), digest)) return std::nullopt;
  if (s > 2 * kMiB && !hash_range(src, s - kMiB, kMiB, digest)) return std::nullopt;
  return digest.hex();
}

}  // namespace zelto
