// A DMG built around the fuzzer's bytes, held in a memory file, opened and
// read. The first byte picks the shape: the bytes as the whole property list
// (the walk over the blkx array and its data elements), or the bytes as one
// block table (put into a property list in base64) followed by the data
// fork. A koly trailer naming the list ends the file. Nothing may crash,
// hang, read outside its buffers, and every answer must keep the source's
// contract.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "types/base64.hpp"
#include "vdisk/dmg.hpp"

namespace fuzz_dmg_local {

void put_be(zelto::Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

ZELTO_FUZZ_TARGET(fuzz_dmg) {
  if (size < 5) return 0;
  const bool table = data[0] & 1;
  const uint32_t sectors = static_cast<uint32_t>(data[1]) << 8 | data[2];
  const size_t split = (size_t{data[3]} << 8 | data[4]) % (size - 4);
  const zelto::ByteSpan body(data + 5, size - 5);
  std::string xml;
  zelto::Bytes fork;
  if (table) {
    const zelto::ByteSpan t = body.first(std::min(split, body.size()));
    xml = "<plist><dict><key>blkx</key><array><dict><data>\n\t" + zelto::base64::encode(t) + "\n\t</data></dict></array></dict></plist>";
    fork.assign(body.begin() + static_cast<std::ptrdiff_t>(t.size()), body.end());
  } else {
    xml.assign(reinterpret_cast<const char*>(body.data()), body.size());
    try {
      zelto::dmg_block_tables(xml, split);
    } catch (const zelto::CoreError&) {
    }
  }
  zelto::Bytes file(fork);
  if (file.size() < 1024) file.resize(1024, 0);
  const uint64_t xml_at = file.size();
  file.insert(file.end(), xml.begin(), xml.end());
  zelto::Bytes koly(512, 0);
  std::memcpy(koly.data(), "koly", 4);
  put_be(koly, 4, 4, 4);
  put_be(koly, 8, 512, 4);
  put_be(koly, 216, xml_at, 8);
  put_be(koly, 224, xml.size(), 8);
  put_be(koly, 492, sectors, 8);
  file.insert(file.end(), koly.begin(), koly.end());

  const int fd = ::memfd_create("fuzz-dmg", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    auto img = zelto::parse_dmg(zelto::open_file_source(path));
    zelto::fuzz::check(!img->chunks().empty());
    zelto::fuzz::check_reads(*img, 20);
  } catch (const zelto::CoreError&) {
  }
  ::close(fd);
  return 0;
}

}  // namespace fuzz_dmg_local
