#pragma once
// Reading a found file's bytes through its data location, as if it were a
// file of its own: random access, clipped to the file's size, holes and zero
// pieces read as zeros, compressed pieces inflated on every read (no cache).
// Stateless; any number of threads may read the same file at once.

#include <cstdint>
#include <span>
#include <utility>

#include "source/byte_source.hpp"
#include "types/data_loc.hpp"
#include "types/found.hpp"

namespace zelto {

// Places bytes of `file` from `offset` at the start of `out` and answers how
// many; 0 at or past the file's size or for an empty buffer. One call reads
// from one run or piece only, so short counts are normal: callers loop. A run
// read answers what the source answers there (a short read, 0 past its end,
// or its error, passed up unchanged). A damaged packed piece fails with
// "extensão comprimida ilegível ({codec})" (I/O, invalid data).
size_t read_found_bytes(const ByteSource& source, const Found& file, uint64_t offset, std::span<uint8_t> out);

// How many bytes, at most `max`, read_found_bytes gives in a row from
// `offset` on before it first answers 0: up to where the data location stops
// covering the file, or where a run meets the end of the source. Reads
// nothing, so an answer can announce its length before its bytes are read.
// Packed pieces count whole (their cut bytes read as zeros).
uint64_t found_bytes_available(const ByteSource& source, const Found& file, uint64_t offset, uint64_t max);

// Exactly piece.len bytes: the piece's stored bytes read from the source and
// inflated with its codec, from position skip. Stored bytes that end early
// (at the end of the source) or inflate to too little leave zeros. A recorded
// length beyond what a piece can hold (limits::kMaxPackedPiece), or a window
// [skip, skip + len) outside the piece's ram_len, is damage and fails like
// unreadable data.
Bytes read_compressed_extent(const Packed& piece, const ByteSource& source);

// One found file as a source: size is the file's size, read_at is
// read_found_bytes. A view: the source and the record must outlive it.
class FoundFileSource final : public ByteSource {
 public:
  FoundFileSource(const ByteSource& source, const Found& file) : source_(source), file_(file) {}
  uint64_t size() const override { return file_.size; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    return read_found_bytes(source_, file_, offset, out);
  }

 private:
  const ByteSource& source_;
  const Found& file_;
};

// The same, holding a share of the source and its own copy of the record,
// for readers that keep their source beyond the caller's scope (the SQLite
// reader of a found database).
class SharedFoundSource final : public ByteSource {
 public:
  SharedFoundSource(SourcePtr source, Found file) : source_(std::move(source)), file_(std::move(file)) {}
  uint64_t size() const override { return file_.size; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    return read_found_bytes(*source_, file_, offset, out);
  }
  bool gone() const override { return source_->gone(); }

 private:
  SourcePtr source_;
  Found file_;
};

}  // namespace zelto
