#pragma once
// VHDX images (Hyper-V): fixed, dynamic and differencing disks found through
// the region table, the metadata items and the block allocation table with
// its interleaved sector-bitmap entries. The headers at 64 and 128 KiB and
// the log are not read: an image with a pending log reads as its blocks
// stand on disk.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/byte_source.hpp"
#include "vdisk/mod.hpp"

namespace zelto {

using VhdxGuid = std::array<uint8_t, 16>;

// A GUID text ("2DC27766-F623-4200-9D64-115E9BFD4A08") in its stored layout:
// the first three groups little-endian, the last two as bytes in order.
// Throws CoreError (invalid data) on a text of another shape.
VhdxGuid parse_vhdx_guid(std::string_view text);

// Where an item lies in the metadata region: its offset and length.
struct VhdxItem {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The first of the `count` entries of a metadata region that carries `guid`
// and lies, with its item, inside `region`; no value when none does.
std::optional<VhdxItem> vhdx_metadata_item(uint64_t count, ByteSpan region, const VhdxGuid& guid);

// Keeps no mutable state: any number of threads read it at once.
class VhdxSource final : public ByteSource {
 public:
  VhdxSource(std::shared_ptr<FileSource> file, uint64_t size, uint64_t block_size, uint64_t sector_size,
             std::vector<uint64_t> bat, std::unique_ptr<ByteSource> parent);

  uint64_t size() const override { return size_; }
  // Never crosses the end of the block `offset` lies in, nor a change between
  // sectors the image holds and sectors it does not.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;
  // Blocks marked zero or unmapped are holes, and so are those not present
  // unless the parent holds data there; present blocks count as data whole.
  uint64_t next_data(uint64_t offset) const override;

  uint64_t block_size() const { return block_size_; }
  uint64_t sector_size() const { return sector_size_; }
  uint64_t chunk_ratio() const { return chunk_ratio_; }
  const std::vector<uint64_t>& bat() const { return bat_; }
  const ByteSource* parent() const { return parent_.get(); }

 private:
  std::shared_ptr<FileSource> file_;
  uint64_t size_;
  uint64_t block_size_;
  uint64_t sector_size_;
  uint64_t chunk_ratio_;
  std::vector<uint64_t> bat_;
  std::unique_ptr<ByteSource> parent_;
};

// The opener: `file` is the image, `path` its name (parents are looked for
// beside it), `depth` its place in a chain. Throws CoreError (I/O, invalid
// data) with the reason.
std::unique_ptr<VhdxSource> parse_vhdx(std::shared_ptr<FileSource> file, const std::string& path, unsigned depth,
                                       const ImageReach& reach);

}  // namespace zelto
