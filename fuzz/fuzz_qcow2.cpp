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

namespace {

using zelto::fuzz::check;

void read_some(const zelto::ByteSource& img) {
  const uint64_t size = img.size();
  std::vector<uint8_t> buf(1 << 16);
  auto read = [&](uint64_t off, size_t len) {
    try {
      const size_t n = img.read_at(off, std::span(buf.data(), std::min(len, buf.size())));
      check(n <= len && (off >= size ? n == 0 : n <= size - off));
    } catch (const zelto::CoreError&) {
    }
  };
  read(0, buf.size());
  for (uint64_t k = 1; k < 32; ++k) read(k * 4096 - 3, 9000);
  for (uint64_t k = 0; k < 16; ++k) read(k << 21, 512);
  if (size > 0) read(size - 1, 100);
  read(size, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("fuzz-qcow2", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    auto img = zelto::parse_qcow2(zelto::open_file_source(path), path, 0, zelto::ImageReach{"/nonexistent-fuzz-reach"});
    read_some(*img);
  } catch (const zelto::CoreError&) {
  }
  ::close(fd);
  return 0;
}
