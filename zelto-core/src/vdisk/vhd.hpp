#pragma once
// VHD images (Virtual PC): fixed disks (the raw bytes with a footer behind
// them), dynamic disks (blocks found through the block allocation table, each
// behind its sector bitmap) and differencing disks, whose clear bitmap bits
// read the parent named in the parent locators or the dynamic header.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "source/byte_source.hpp"
#include "vdisk/mod.hpp"

namespace zelto {

// Keeps no mutable state: any number of threads read it at once.
class VhdSource final : public ByteSource {
 public:
  // A fixed disk: the file's own bytes up to `size`.
  VhdSource(std::shared_ptr<FileSource> file, uint64_t size);
  // A dynamic or differencing disk.
  VhdSource(std::shared_ptr<FileSource> file, uint64_t size, std::vector<uint64_t> table, uint64_t block_size,
            uint64_t bitmap_bytes, std::unique_ptr<ByteSource> parent);

  uint64_t size() const override { return size_; }
  // Never crosses the end of the block `offset` lies in, nor a change between
  // sectors the image holds and sectors it does not.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;
  // A fixed disk's are its file's; a dynamic disk's unallocated blocks are
  // holes unless the parent holds data there (an allocated block counts as
  // data whole, whatever its bitmap says).
  uint64_t next_data(uint64_t offset) const override;

  bool fixed() const { return block_size_ == 0; }
  uint64_t block_size() const { return block_size_; }
  uint64_t bitmap_bytes() const { return bitmap_bytes_; }
  const ByteSource* parent() const { return parent_.get(); }

 private:
  std::shared_ptr<FileSource> file_;
  uint64_t size_;
  std::vector<uint64_t> table_;
  uint64_t block_size_ = 0;  // 0 for a fixed disk
  uint64_t bitmap_bytes_ = 0;
  std::unique_ptr<ByteSource> parent_;
};

// Whether 512 bytes are a VHD footer: the cookie and the checksum hold.
bool vhd_footer_valid(ByteSpan footer);

// The opener: `file` is the image, `path` its name (parents are looked for
// beside it), `depth` its place in a chain. Throws CoreError (I/O, invalid
// data) with the reason.
std::unique_ptr<VhdSource> parse_vhd(std::shared_ptr<FileSource> file, const std::string& path, unsigned depth,
                                     const ImageReach& reach);

}  // namespace zelto
