// Arbitrary bytes as a disk handed to storage assembly with nothing asked:
// its partitions, md members, LVM physical volumes and encrypted volumes are
// taken apart in up to four passes and placed behind its end. Nothing may
// crash or loop; placed volumes never overlap and lie behind the disk's end
// on whole MiB; the combined space and every volume keep the source's
// contract.
//
// The first byte picks where the md magic is laid over the data (none, the
// 1.2 place, the 1.1 place) so that arrays are reached at once.

#include <cstddef>
#include <cstdint>

#include "assemble/assemble.hpp"
#include "fuzz_support.hpp"

namespace fuzz_assemble_local {

using zelto::Bytes;
using zelto::fuzz::check;
using zelto::fuzz::put32;

ZELTO_FUZZ_TARGET(fuzz_assemble) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  Bytes disk(std::max<size_t>(size - 1, 16384), 0);
  std::copy(data + 1, data + size, disk.begin());
  switch (mode % 3) {
    case 1: put32(disk, 4096, 0xA92B4EFC); put32(disk, 4100, 1); break;
    case 2: put32(disk, 0, 0xA92B4EFC); put32(disk, 4, 1); break;
    default: break;
  }
  const uint64_t base_size = disk.size();
  auto src = std::make_shared<zelto::MemorySource>(std::move(disk));
  zelto::Assembled a;
  try {
    a = zelto::assemble_storage(src, zelto::Assembly{});
  } catch (const zelto::CoreError&) {
    return 0;
  }
  check(a.source != nullptr && a.source->size() >= base_size);
  zelto::fuzz::check_reads(*a.source, 20);
  if (const auto* space = dynamic_cast<const zelto::OverlaySource*>(a.source.get())) {
    uint64_t free_from = base_size;
    for (const zelto::MountedVolume& v : space->items()) {
      // Unlocked plaintext lies over its ciphertext; everything else behind the end.
      const bool in_place = v.start < base_size;
      if (!in_place) check(v.start % (1 << 20) == 0 && v.start >= free_from);
      check(v.size > 0 && v.start + v.size >= v.start);
      free_from = std::max(free_from, v.start + v.size);
      zelto::fuzz::check_reads(*v.source, 16);
    }
  }
  for (size_t i = 1; i < a.covered.size(); ++i) check(a.covered[i - 1] < a.covered[i]);
  return 0;
}

}  // namespace fuzz_assemble_local
