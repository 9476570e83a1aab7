#pragma once
// How far a carved JPEG really goes, and the JPEG stored in several pieces
// put back together. reassemble_jpeg decodes the carved bytes with the
// stream scanner: a JPEG that decodes to its end marker is complete; one that
// breaks is good up to the break. With the search on (the repair pass), the
// marked blocks of the JpegBlockMap near the picture are tried as the piece
// that continues it, judged by how well the pixels meet across the seam and
// by the bytes the candidate spends per MCU; up to four pieces in all.

#include <cstdint>
#include <vector>

#include "defrag/block_map.hpp"
#include "source/byte_source.hpp"
#include "types/data_loc.hpp"

namespace zelto {

struct JpegRepair {
  enum class Kind : uint8_t {
    NotJpeg,    // unreadable first bytes, or no usable header
    Complete,   // `length` bytes from the SOI to the end of the EOI
    Truncated,  // good up to about `length` (a multiple of 512, at least 512)
    Fragments,  // `extents` in file order, `length` their sum
  };
  Kind kind = Kind::NotJpeg;
  uint64_t length = 0;
  std::vector<Extent> extents;
  bool operator==(const JpegRepair&) const = default;
};

// `hint`: the carved length. `avoid`: runs other found files hold (never
// tried as a continuation). `search`: look for continuations at all.
JpegRepair reassemble_jpeg(const ByteSource& source, uint64_t offset, uint64_t hint, const JpegBlockMap& map,
                           const std::vector<Extent>& avoid, bool search);

// Adjacent fragments joined: one run is Complete, more are Fragments.
JpegRepair merge_fragments(const std::vector<Extent>& fragments);

}  // namespace zelto
