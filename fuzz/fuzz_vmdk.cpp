// A VMDK held in a memory file (a sparse extent with its descriptor, a
// stream-optimized one, or a descriptor file), opened and read, and its text
// searched for descriptor values. Nothing may crash, hang, read outside its
// buffers or allocate beyond the limits' scale, and every answer must keep
// the source's contract. Extents and parents are looked for under a folder
// that admits nothing.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "vdisk/vmdk.hpp"

namespace fuzz_vmdk_local {

ZELTO_FUZZ_TARGET(fuzz_vmdk) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"CID", "parentCID", "ddb.uuid.parent", "parentFileNameHint"}) {
    const auto v = zelto::vmdk_descriptor_value(text, key);
    zelto::fuzz::check(!v || v->size() <= size);
  }
  const int fd = ::memfd_create("fuzz-vmdk", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    auto img = zelto::parse_vmdk_descriptor(zelto::open_file_source(path), path, 0,
                                            zelto::ImageReach{"/nonexistent-fuzz-reach"});
    zelto::fuzz::check_reads(*img, 22);
  } catch (const zelto::CoreError&) {
  }
  ::close(fd);
  return 0;
}

}  // namespace fuzz_vmdk_local
