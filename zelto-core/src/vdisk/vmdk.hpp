#pragma once
// VMDK images: a monolithic sparse file (its descriptor embedded, grains
// plain or compressed as in the stream-optimized variant), or a descriptor
// file listing sparse, flat and zero extents in separate files; a
// differencing disk reads what it does not hold from its parent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/byte_source.hpp"
#include "vdisk/mod.hpp"
#include "vdisk/unit_codec.hpp"

namespace zelto {

struct VmdkExtent {
  enum class Type : uint8_t { Zero, Flat, Sparse };
  Type type = Type::Zero;
  uint64_t start = 0;  // virtual offset
  uint64_t size = 0;   // bytes
  std::shared_ptr<FileSource> file;
  uint64_t file_offset = 0;  // flat: where the extent's bytes begin in the file
  // Sparse extents.
  std::vector<uint64_t> directory;  // sector of each grain table
  uint64_t grain_bytes = 0;
  uint32_t per_table = 0;
  bool compressed = false;
  uint64_t capacity_bytes = 0;
  std::optional<std::string> descriptor;  // the embedded text
  // One inflated grain of a compressed extent, under its own lock.
  struct GrainCache {
    std::mutex mutex;
    UnitDecoder decoder{UnitCodec::Zlib, "grão VMDK comprimido inválido"};
    Bytes bytes;
    Bytes spare;   // the next grain is decoded here, then swapped in
    Bytes stored;  // marker and compressed bytes as read
    uint64_t grain = UINT64_MAX;
  };
  std::unique_ptr<GrainCache> cache;
};

class VmdkSource final : public ByteSource {
 public:
  VmdkSource(std::vector<VmdkExtent> extents, std::unique_ptr<ByteSource> parent);
  uint64_t size() const override { return size_; }
  // Never crosses the end of the extent `offset` lies in.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;
  // Zero extents, a flat extent's file holes, and a sparse extent's grains
  // with no table, an empty entry or the zero mark are holes, unless the
  // parent holds data there.
  uint64_t next_data(uint64_t offset) const override;

  const std::vector<VmdkExtent>& extents() const { return extents_; }
  const ByteSource* parent() const { return parent_.get(); }

 private:
  size_t read_sparse(const VmdkExtent& e, uint64_t offset, std::span<uint8_t> out) const;
  // Within extent `e`, from `offset` (a virtual offset inside it): the first
  // offset of its own data, or the extent's end when it holds none more.
  // `budget`: grain-table entries left to read before answering anyway.
  uint64_t next_own_data(const VmdkExtent& e, uint64_t offset, uint64_t& budget) const;

  std::vector<VmdkExtent> extents_;
  uint64_t size_ = 0;
  std::unique_ptr<ByteSource> parent_;
};

// The value of the first line that, trimmed, starts with `key`, optional
// blanks and "="; trimmed, double quotes at its ends removed.
std::optional<std::string> vmdk_descriptor_value(std::string_view text, std::string_view key);

// The descriptor text of the VMDK at `path` (embedded in a sparse file, or a
// descriptor file's first 12 KiB); no value when it holds none.
std::optional<std::string> read_embedded_descriptor(const std::string& path);

// A sparse extent file's header (or stream-optimized footer), embedded
// descriptor and grain directory; start and size are the caller's.
VmdkExtent parse_vmdk_sparse(std::shared_ptr<FileSource> file);

// The opener. Throws CoreError (I/O, invalid data) with the reason.
std::unique_ptr<VmdkSource> parse_vmdk_descriptor(std::shared_ptr<FileSource> file, const std::string& path,
                                                  unsigned depth, const ImageReach& reach);

}  // namespace zelto
