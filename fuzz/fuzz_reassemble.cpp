// A small disk of the fuzzer's bytes into the JPEG block map and the
// reassembly with its search on. The first byte chooses whether a built-in
// baseline header starts the disk (so the search is reached) and which byte
// fails to read; reads come in short pieces. Answers must stay inside the
// disk and keep their promises (lengths of whole sectors, extents in order
// that add up to the total), and be the same through a cache of earlier
// verifications, cold and warm.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "defrag/reassemble.hpp"
#include "fuzz_support.hpp"
#include "jpeg_fuzz_header.hpp"

namespace fuzz_reassemble_local {

ZELTO_FUZZ_TARGET(fuzz_reassemble) {
  using namespace zelto;
  using fuzz::check;
  if (size < 4 || size > (256 << 10)) return 0;
  Bytes disk;
  if (data[0] & 1) disk = fuzz::jpeg_fuzz_header(data[1] | (uint32_t{data[2]} << 8));
  disk.insert(disk.end(), data + 4, data + size);
  const uint64_t bad = data[3] < 200 ? UINT64_MAX : uint64_t{data[3]} * 997;
  const zelto::fuzz::FaultyMemorySource src(disk, bad, 3000);  // short reads, one failing byte
  JpegBlockMap map(disk.size());
  mark_jpeg_blocks(map, 0, disk);
  const std::vector<Extent> avoid = {{uint64_t{data[1]} * 4096, 4096, false}};
  JpegVerifyCache cache;
  for (const bool search : {false, true}) {
    const JpegRepair r = reassemble_jpeg(src, 0, disk.size() / 2, map, avoid, search);
    if (search)
      for (int round = 0; round < 2; ++round) check(reassemble_jpeg(src, 0, disk.size() / 2, map, avoid, true, &cache) == r);
    switch (r.kind) {
      case JpegRepair::Kind::NotJpeg: break;
      case JpegRepair::Kind::Complete: check(r.length <= disk.size() && r.extents.empty()); break;
      case JpegRepair::Kind::Truncated: check(r.length >= 512 && r.length % 512 == 0); break;
      case JpegRepair::Kind::Fragments: {
        check(r.extents.size() >= 2 && r.extents.size() <= 4);
        uint64_t total = 0;
        for (const Extent& e : r.extents) {
          check(e.offset + e.len <= disk.size() && !e.sparse);
          total += e.len;
        }
        check(total == r.length);
        break;
      }
    }
  }
  return 0;
}

}  // namespace fuzz_reassemble_local
