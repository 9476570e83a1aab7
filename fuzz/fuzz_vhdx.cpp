// A VHDX held in a memory file, opened and read. Nothing may crash, hang,
// read outside its buffers or allocate beyond the limits' scale, and every
// answer must keep the source's contract. Parents are looked for under a
// folder that admits nothing. The input is the region table onwards: it is
// placed at 192 KiB behind the file identifier, and the offsets of its first
// region entries are moved by as much, so that they name the input's bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "vdisk/vhdx.hpp"

namespace fuzz_vhdx_local {

ZELTO_FUZZ_TARGET(fuzz_vhdx) {
  constexpr size_t kRegionTableAt = 0x30000;
  zelto::Bytes input(data, data + size);
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = 16 + 32 * i + 16;
    if (at + 8 > input.size()) break;
    zelto::fuzz::put64(input, at, zelto::le64(input, at) + kRegionTableAt);
  }
  const int fd = ::memfd_create("fuzz-vhdx", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // The zeros before the region table stay a hole.
  if (::pwrite(fd, "vhdxfile", 8, 0) != 8 || ::ftruncate(fd, kRegionTableAt) != 0 ||
      (size > 0 && ::pwrite(fd, input.data(), size, kRegionTableAt) != static_cast<ssize_t>(size))) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    auto img = zelto::parse_vhdx(zelto::open_file_source(path), path, 0, zelto::ImageReach{"/nonexistent-fuzz-reach"});
    zelto::fuzz::check_reads(*img, 22);
  } catch (const zelto::CoreError&) {
  }
  ::close(fd);
  return 0;
}

}  // namespace fuzz_vhdx_local
