// Arbitrary bytes as a disk: the partition reader with and without the
// lost-partition search, and the volume detection over the same bytes.
// Nothing may crash, hang or read outside its buffers, and every layout must
// keep its shape: partitions sorted and numbered, gaps ascending and larger
// than 1 MiB, lost volumes marked as such.

#include <cstddef>
#include <cstdint>

#include "partition/detect.hpp"
#include "partition/layout.hpp"
#include "fuzz_support.hpp"

namespace fuzz_partition_local {

using zelto::fuzz::check;

void check_layout(const zelto::DiskLayout& l, uint64_t size, bool searched) {
  check(l.size == size);
  check(l.table == "none" || l.table == "mbr" || l.table == "gpt");
  for (size_t i = 0; i < l.partitions.size(); ++i) {
    const zelto::PartInfo& p = l.partitions[i];
    check(p.index == i);
    if (i > 0) check(l.partitions[i - 1].start <= p.start);
    check(!p.lost || (searched && p.table_type == "encontrada por varredura"));
    check(p.encrypted == zelto::encryption_scheme(p.fs));
  }
  uint64_t end = 0;
  for (const zelto::Gap& g : l.gaps) {
    check(g.start >= end && g.len > (1u << 20));
    end = g.start + g.len;
    check(end <= size);
  }
}

ZELTO_FUZZ_TARGET(fuzz_partition) {
  const zelto::MemorySource disk(zelto::Bytes(data, data + size));
  const zelto::DiskLayout quick = zelto::read_disk_layout(disk, false);
  check_layout(quick, size, false);
  const zelto::DiskLayout deep = zelto::read_disk_layout(disk, true);
  check_layout(deep, size, true);
  // The search only adds volumes; the table's own partitions stay.
  size_t listed = 0;
  for (const auto& p : deep.partitions) listed += p.lost ? 0 : 1;
  check(listed == quick.partitions.size());

  const auto guess = zelto::detect_fs_kind(zelto::ByteSpan(data, size));
  check(!guess || size >= zelto::kMinDetectBytes);
  return 0;
}

}  // namespace fuzz_partition_local
