#pragma once
// A volume holding one deleted file the file system still lists, FOTO.JPG
// of 3,000,000 bytes, over whose clusters later photos were written without
// any entry naming them any more: one from its first cluster on, one near
// its middle. Made with the field's tools: mkfs.fat and mtools for FAT16
// (4 KiB clusters), mke2fs -d and debugfs rm (which keeps the deleted
// inode's blocks) for ext4; the photos are cjpeg's, written with dd where a
// later file's clusters would lie. Cached with the fixtures.

#include <cstdint>
#include <filesystem>
#include <string>

#include "source/binary.hpp"

namespace zelto::test {

struct PhotoOverListed {
  std::filesystem::path image;
  uint64_t listed_size = 0;  // FOTO.JPG's, as its entry keeps it
  Bytes first;               // the photo from its first cluster on
  Bytes middle;              // the one near its middle
  uint64_t middle_at = 0;    // bytes into FOTO.JPG
};

// `kind`: "fat16" or "ext4".
PhotoOverListed photo_over_listed(const std::string& kind);

}  // namespace zelto::test
