#pragma once
// Real NTFS volumes for tests: mkntfs formats a sparse file and ntfs-3g
// mounts it through FUSE, so files can be written, made sparse or compressed
// and deleted the way a system does it. Images are built once and cached in
// the fixture folder.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace zelto::test {

// ntfs-3g running in the foreground on `mountpoint` for as long as this
// lives. unmount() (or the destructor) unmounts and waits for ntfs-3g to end,
// so the image holds everything once it returns.
class NtfsMount {
 public:
  NtfsMount(const std::filesystem::path& image, const std::filesystem::path& mountpoint);
  ~NtfsMount();
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;

  const std::filesystem::path& path() const { return mountpoint_; }
  std::filesystem::path operator/(const std::string& name) const { return mountpoint_ / name; }
  void unmount();

 private:
  std::filesystem::path mountpoint_;
  pid_t pid_ = -1;
};

// `size` bytes of sparse file formatted by mkntfs with 512-byte sectors and
// the given cluster size (quick format, no zeroing).
void make_ntfs(const std::filesystem::path& image, uint64_t size, uint64_t cluster_size);

// Single-quoted for /bin/sh.
std::string shell_quote(const std::string& s);

}  // namespace zelto::test
