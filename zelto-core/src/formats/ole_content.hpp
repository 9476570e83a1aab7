#pragma once
// The streams of an OLE compound file judged by their own content. The
// file's tables (FAT, directory, mini FAT) hold together by themselves
// whatever lies in the streams' sectors, and a writer may put them first:
// cut and written over, such a file keeps whole tables. Streams of the kinds
// Office writes carry structure of their own that covers their bytes: a
// Word document's file information block and the formatting pages it points
// at, an Excel workbook's record chain, a PowerPoint document's records,
// the summary property sets. Other streams' bytes hold nothing to check.

#include <cstdint>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

enum class OleContent : uint8_t {
  Checked,  // every stream of any size was checked, and held
  Opaque,   // streams whose bytes nothing checks hold more than a few KiB
  Broken,   // a stream's own structure does not hold
};

// `dir`: the directory's entries; `fat`, `minifat`: the allocation tables;
// `sector`: the sector size; `cutoff`: streams below it live in the mini
// stream. The tables were checked to hold. A read error is thrown.
OleContent check_ole_streams(const ByteSource& src, uint64_t offset, uint64_t sector,
                             const std::vector<uint32_t>& fat, ByteSpan dir, const std::vector<uint32_t>& minifat,
                             uint64_t cutoff);

}  // namespace zelto
