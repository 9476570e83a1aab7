#pragma once
// Apple disk images in the UDIF layout: a data fork of chunks, an XML
// property list whose "blkx" array carries the block tables ("mish", in
// base64), and a 512-byte "koly" trailer at the end of the file. Chunks are
// stored raw, as zeros, or compressed with ADC, zlib, bzip2 or LZFSE; a
// compressed chunk is decoded when first read and kept while reads stay in
// it. Encrypted images are refused, sparse images are not read. A DMG has no
// parent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "source/byte_source.hpp"
#include "vdisk/unit_codec.hpp"

namespace zelto {

// Chunk types of a block table.
namespace dmg {
inline constexpr uint32_t kZero = 0;
inline constexpr uint32_t kRaw = 1;
inline constexpr uint32_t kIgnored = 2;
inline constexpr uint32_t kAdc = 0x80000004;
inline constexpr uint32_t kZlib = 0x80000005;
inline constexpr uint32_t kBzip2 = 0x80000006;
inline constexpr uint32_t kLzfse = 0x80000007;
inline constexpr uint32_t kComment = 0x7FFFFFFE;
inline constexpr uint32_t kEnd = 0xFFFFFFFF;
}  // namespace dmg

// One chunk of the disk: where it lies on the disk and in the file, in bytes.
struct DmgChunk {
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t stored_offset = 0;
  uint64_t stored_length = 0;
  uint32_t type = 0;
  bool operator==(const DmgChunk&) const = default;
};

// The chunks of every block table in the property list's "blkx" array, in
// table order (comment and end entries dropped), their stored offsets taken
// from `data_fork`. Throws CoreError (I/O, invalid data): "tabela blkx não
// encontrada no DMG", or "tabela de chunks do DMG inválida" for an entry
// whose sectors or offsets do not fit in 64 bits.
std::vector<DmgChunk> dmg_block_tables(std::string_view plist, uint64_t data_fork);

class DmgSource final : public ByteSource {
 public:
  // `chunks` sorted by start; `size` covers them all.
  DmgSource(std::shared_ptr<FileSource> file, std::vector<DmgChunk> chunks, uint64_t size);
  ~DmgSource() override;

  uint64_t size() const override { return size_; }
  // Answers at most up to the end of the chunk or gap `offset` lies in.
  // Throws CoreError (I/O): the file's errors, "fim da origem" for a stored
  // range past the file's end, "chunk de DMG grande demais", "tipo de chunk
  // DMG 0x{:08x} desconhecido", the ADC texts, "chunk LZFSE inválido: {}",
  // "chunk zlib inválido: {}", "chunk bzip2 inválido: {}". The source stays
  // usable after any of them.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override { return file_->gone(); }
  // Zero and ignored chunks and the gaps between chunks are holes.
  uint64_t next_data(uint64_t offset) const override;

  const std::vector<DmgChunk>& chunks() const { return chunks_; }

 private:
  size_t read_decoded(size_t index, uint64_t within, std::span<uint8_t> out) const;
  void decode(const DmgChunk& c, std::span<uint8_t> into) const;

  std::shared_ptr<FileSource> file_;
  std::vector<DmgChunk> chunks_;
  uint64_t size_;
  std::vector<uint64_t> reach_;  // the largest chunk end up to each chunk
  // One decoded chunk, kept while reads stay inside it.
  mutable std::mutex mutex_;
  mutable UnitDecoder zlib_;
  mutable UnitDecoder bzip2_;
  mutable Bytes cache_;
  mutable Bytes spare_;  // the next chunk is decoded here, then swapped in
  mutable Bytes stored_;
  mutable size_t cached_ = SIZE_MAX;
};

inline constexpr const char* kDmgEncryptedText = "DMG cifrado (encrcdsa) não é suportado; desproteja a imagem antes";

// The opener: reads the trailer and the block tables of `file`. Throws
// CoreError (I/O): kDmgEncryptedText, "plist do DMG ausente ou grande
// demais", the texts of dmg_block_tables, "DMG sem chunks", and the file's
// read errors.
std::unique_ptr<DmgSource> parse_dmg(std::shared_ptr<FileSource> file);

}  // namespace zelto
