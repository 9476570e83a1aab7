// Arbitrary bytes as an md member: the first byte picks where the md magic
// and version are laid over the data (1.1, 1.2, 1.0 or 0.90 place, or none)
// and the source's size; what the probe finds is then assembled with copies
// of itself in other roles and read. Nothing may crash or loop; an array
// answers no more than asked.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "raid/md.hpp"

namespace fuzz_md_probe_local {

using zelto::Bytes;
using zelto::fuzz::check;
using zelto::fuzz::put32;

ZELTO_FUZZ_TARGET(fuzz_md_probe) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  // Sizes around the thresholds of the 1.0 and 0.90 places.
  static constexpr uint64_t kSizes[] = {8192, 16384, 16385, 20480, 131072, 135168, 200000, 262144};
  const uint64_t total = kSizes[(mode >> 3) % 8];
  Bytes disk(total, 0);
  const size_t body = std::min<size_t>(size - 1, total);
  uint64_t at = 0;
  switch (mode % 5) {
    case 0: at = 0; break;
    case 1: at = 4096; break;
    case 2: at = total > 8192 ? total / 4096 * 4096 - 8192 : 0; break;
    case 3: at = total > 65536 ? total / 65536 * 65536 - 65536 : 0; break;
    default: at = total; break;
  }
  const uint64_t start = std::min<uint64_t>(at, total - body);
  std::copy(data + 1, data + 1 + body, disk.begin() + static_cast<ptrdiff_t>(start));
  if (at + 8 <= total) {
    put32(disk, at, 0xA92B4EFC);
    put32(disk, at + 4, mode % 5 == 3 ? 0 : 1);
  }
  auto src = std::make_shared<zelto::MemorySource>(std::move(disk));
  auto m = zelto::md_probe_superblock(src);
  if (!m) return 0;
  std::vector<std::pair<zelto::SourcePtr, zelto::MdMember>> members;
  for (uint32_t role = 0; role < 4; ++role) {
    zelto::MdMember copy = *m;
    if (role > 0) copy.role = (m->role + role) % 5;
    copy.events += role % 3;
    members.emplace_back(src, copy);
  }
  for (const auto& r : zelto::md_assemble_arrays(members)) {
    const auto* a = std::get_if<zelto::MdArray>(&r);
    if (!a) continue;
    std::vector<uint8_t> buf(70000);
    for (uint64_t off : {uint64_t{0}, a->array->size() / 3, a->array->size() - std::min<uint64_t>(a->array->size(), 5)}) {
      try {
        check(a->array->read_at(off, buf) <= buf.size());
      } catch (const zelto::CoreError&) {
      }
    }
  }
  return 0;
}

}  // namespace fuzz_md_probe_local
