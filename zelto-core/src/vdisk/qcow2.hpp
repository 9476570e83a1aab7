#pragma once
// QCOW2 images (versions 2 and 3): clusters found through the L1 and L2
// tables, compressed clusters (deflate or zstd), and a local backing file.
// Snapshots, reference counts and the dirty and corrupt bits are not
// consulted: the active L1 table is read as it stands.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "source/byte_source.hpp"
#include "vdisk/mod.hpp"
#include "vdisk/unit_codec.hpp"

namespace zelto {

class Qcow2Source final : public ByteSource {
 public:
  Qcow2Source(std::shared_ptr<FileSource> file, uint64_t virtual_size, uint32_t cluster_bits,
              std::vector<uint64_t> l1, UnitCodec codec, std::unique_ptr<ByteSource> backing);
  ~Qcow2Source() override;

  uint64_t size() const override { return size_; }
  // Answers at most up to the end of the cluster `offset` lies in (or more,
  // when the following clusters lie back to back in the file).
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;
  // Clusters marked zero are holes; so are clusters not allocated (no L2
  // table, an empty entry) where the backing file, if any, has holes.
  uint64_t next_data(uint64_t offset) const override;

  uint32_t cluster_bits() const { return cluster_bits_; }
  const ByteSource* backing() const { return backing_.get(); }

 private:
  size_t read_compressed(uint64_t offset, uint64_t entry, std::span<uint8_t> out) const;

  std::shared_ptr<FileSource> file_;
  uint64_t size_;
  uint32_t cluster_bits_;
  std::vector<uint64_t> l1_;
  std::unique_ptr<ByteSource> backing_;
  // One inflated cluster, kept while the same cluster is read again.
  mutable std::mutex mutex_;
  mutable UnitDecoder decoder_;
  mutable Bytes cache_;
  mutable Bytes spare_;   // the next cluster is decoded here, then swapped in
  mutable Bytes stored_;
  mutable uint64_t cached_ = UINT64_MAX;
};

// The opener: `file` is the image, `path` its name (parents are looked for
// beside it), `depth` its place in a chain. Throws CoreError (I/O, invalid
// data) with the reason.
std::unique_ptr<Qcow2Source> parse_qcow2(std::shared_ptr<FileSource> file, const std::string& path, unsigned depth,
                                         const ImageReach& reach);

}  // namespace zelto
