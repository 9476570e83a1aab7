#pragma once
// What a JPEG says about itself: the picture size of its frame header and,
// from its EXIF block, camera, lens, exposure, dates, owner, orientation and
// GPS position, as Portuguese-labelled rows and structured values; and the
// small picture a camera stores inside the EXIF block. Works on bytes in
// memory and never fails: whatever cannot be read is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/binary.hpp"
#include "types/result_values.hpp"

namespace zelto {

// The TIFF data of an EXIF block and its byte order.
struct TiffData {
  ByteSpan data;
  bool big_endian = false;
};

// One IFD entry: where its value lies in the TIFF data, and its tag, type and
// count as stored.
struct IfdEntry {
  uint64_t value_pos = 0;
  uint32_t count = 0;
  uint16_t tag = 0;
  uint16_t type = 0;
};

// Walks the JPEG's segments and adds what it finds to `metadata`.
void read_exif(ByteSpan bytes, MediaMetadata& metadata);

// The embedded picture of the first EXIF block, if there is one.
std::optional<Bytes> find_exif_segment(ByteSpan bytes);

// The entries of the IFD at `offset`, at most kMaxIfdEntries of them; an entry
// whose tag, type and count do not lie in the data ends the list.
inline constexpr unsigned kMaxIfdEntries = 200;
std::vector<IfdEntry> read_ifd(const TiffData& tiff, uint64_t offset);

// An entry's text value: its bytes as UTF-8 (ill-formed sequences replaced),
// trailing NULs removed, then white space trimmed at both ends.
std::string exif_ascii(const TiffData& tiff, const IfdEntry& entry);

// "2021:05:03 14:22:01" -> "2021-05-03T14:22:01"; other texts unchanged.
std::string format_exif_date(std::string_view text);

// Days since 1970-01-01 in the proleptic Gregorian calendar (negative
// before); days past a month's end run on into the next month.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// Adds the row (label, value trimmed of white space) unless the trimmed value
// is empty. The one way every metadata reader adds a row.
void push_field(MediaMetadata& metadata, std::string_view label, std::string_view value);

}  // namespace zelto
