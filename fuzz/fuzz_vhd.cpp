// A VHD held in a memory file, opened and read. Nothing may crash, hang,
// read outside its buffers or allocate beyond the limits' scale, and every
// answer must keep the source's contract. Parents are looked for under a
// folder that admits nothing. When the input's first byte is odd, its first
// 512 bytes are made a valid footer copy (cookie and checksum), so that the
// runs spend their time behind the footer.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "vdisk/vhd.hpp"

namespace fuzz_vhd_local {

ZELTO_FUZZ_TARGET(fuzz_vhd) {
  zelto::Bytes file(data, data + size);
  if (size >= 512 && (data[0] & 1)) {
    std::memcpy(file.data(), "conectix", 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; ++i)
      if (i < 64 || i >= 68) sum += file[i];
    sum = ~sum;
    for (size_t i = 0; i < 4; ++i) file[64 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
  }
  const int fd = ::memfd_create("fuzz-vhd", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, file.data(), size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    auto img = zelto::parse_vhd(zelto::open_file_source(path), path, 0, zelto::ImageReach{"/nonexistent-fuzz-reach"});
    zelto::fuzz::check_reads(*img, 22);
  } catch (const zelto::CoreError&) {
  }
  ::close(fd);
  return 0;
}

}  // namespace fuzz_vhd_local
