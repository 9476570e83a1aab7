#pragma once
// Writing a whole source as an E01 segment set: chunks read ahead in large
// blocks, hashed and compressed on every free thread and written in order, so
// the result is byte for byte the same whatever the number of threads.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ewf/image_io.hpp"
#include "source/byte_source.hpp"
#include "types/imaging.hpp"

namespace zelto {

struct E01Params {
  // The five texts of the header (tabs and line breaks written as spaces).
  std::string case_number, description, evidence_number, examiner, notes;
  uint64_t segment_size = 0;  // bytes per segment file; 0 = one file
  uint32_t sectors_per_chunk = 64;
  uint32_t bytes_per_sector = 512;
  uint32_t compression = 1;  // zlib level; 0 stores every chunk raw; above 9 is 9
  unsigned threads = 0;      // threads beside the caller that read, hash and compress; 0 = one per
                             // core (never more than the cores less one)
  // The acquisition time (seconds since 1970, UTC); none = now.
  std::optional<std::time_t> acquired;
};

// Writes `source` as base.E01, base.E02, … (base's own extension replaced)
// and the map file base.map.json. Unreadable 512-byte pieces are written as
// zeros and listed. A stop ends the run with what is written kept, cancelled
// set and empty digests. Any other failure deletes the segment files of this
// run and throws CoreError; an existing segment file is never opened.
ImageResult write_e01_image(const SourcePtr& source, const std::string& base, const E01Params& params,
                            const ImageStop& stop, const ImageProgress& progress);

// A zlib stream (window 15) of `bytes` at min(level, 9).
Bytes compress_chunk(std::span<const uint8_t> bytes, uint32_t level);

namespace ewf {
// The 76-byte descriptor of a section at `position` holding `data_len` bytes;
// `last` ("next", "done") points it at itself.
std::array<uint8_t, 76> section_descriptor(std::string_view type, uint64_t position, uint64_t data_len, bool last);
// The header text of the five texts, version, system name and date text;
// tab, CR and LF inside the texts become spaces.
std::string header_text(const E01Params& params, std::string_view version, std::string_view os,
                        std::string_view date);
// "year month day hour minute second" in UTC, without leading zeros; a time
// before 1970 counts as 1970's start.
std::string acquisition_date(std::time_t t);
}  // namespace ewf

}  // namespace zelto
