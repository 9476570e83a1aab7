// A QCOW2 image held in a memory file, opened and read. Nothing may crash,
// hang, read outside its buffers or allocate beyond the limits' scale, and
// every answer must keep the source's contract. Backing files are looked for
// under a folder that admits nothing, so every chain ends at once.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "vdisk/qcow2.hpp"

namespace fuzz_qcow2_local {

ZELTO_FUZZ_TARGET(fuzz_qcow2) {
  const int fd = ::memfd_create("fuzz-qcow2", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    auto img = zelto::parse_qcow2(zelto::open_file_source(path), path, 0, zelto::ImageReach{"/nonexistent-fuzz-reach"});
    zelto::fuzz::check_reads(*img, 21);
  } catch (const zelto::CoreError&) {
  }
  ::close(fd);
  return 0;
}

}  // namespace fuzz_qcow2_local
