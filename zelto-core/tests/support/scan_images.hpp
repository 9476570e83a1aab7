#pragma once
// A partitioned disk for whole-scan tests, made the way a user's machine
// would make it: sfdisk writes an MBR with one FAT32 partition at 1 MiB,
// mkfs.fat formats it and mtools copies and deletes files without mounting;
// then JPEG (cjpeg), PNG (ffmpeg) and hand-written PDF files are written with
// dd into free clusters and into the unpartitioned space behind the
// partition. Cached in the fixture folder with the original files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

struct PlantedFile {
  std::string ext;
  Bytes bytes;
  uint64_t offset = 0;  // carved files: where dd wrote them on the disk
};

struct ScanImage {
  std::filesystem::path path;
  uint64_t size = 0;
  uint64_t part_start = 0;
  std::vector<PlantedFile> deleted;  // deleted from the FAT volume
  std::vector<PlantedFile> carved;   // only carving can find these
};

ScanImage fat32_scan_image();

// A small PDF whose page shows `text` (hand-written objects, exact xref).
Bytes handmade_pdf(const std::string& text);
// A JPEG of width x height made by cjpeg from a pattern picked by `seed`.
Bytes cjpeg_image(const std::filesystem::path& dir, int width, int height, int seed);
// A PNG of width x height made by ffmpeg from one of its test patterns.
Bytes ffmpeg_png(const std::filesystem::path& dir, int width, int height, const std::string& pattern);

}  // namespace zelto::test
