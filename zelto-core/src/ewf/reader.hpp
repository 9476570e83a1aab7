#pragma once
// Expert Witness images (E01 and Ex01 segment sets) read as the disk they
// hold. Opening walks every segment file's sections once into one chunk list;
// reading decodes one chunk at a time and keeps the last few decoded, so that
// reads in pieces smaller than a chunk decode each chunk once, also when
// several readers (the scan, its probes, previews) work in different chunks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

// How one chunk is stored.
enum class EwfChunkKind : uint8_t {
  Raw,         // the bytes as they are
  RawChecked,  // the bytes followed by their 4-byte Adler-32
  Zlib,
  Bzip2,
  Pattern,     // an 8-byte pattern repeated over the whole chunk
};

struct EwfChunk {
  uint64_t offset = 0;  // in its segment file; the pattern's 8 bytes for Pattern
  uint32_t stored = 0;  // bytes the chunk occupies in the file
  uint32_t segment = 0; // position of its file in the set
  EwfChunkKind kind = EwfChunkKind::Raw;
};

// What opening found: the files of the set in order, one entry per chunk
// (index = chunk number), and the image's geometry.
struct EwfLayout {
  std::vector<SourcePtr> segments;
  std::vector<EwfChunk> chunks;
  uint64_t chunk_size = 0;
  uint64_t media_size = 0;
  // When the records (the E01 volume's chunk count, the media size) promise
  // more than the tables hold: what they promise, in bytes; else 0.
  uint64_t promised_size = 0;
  bool closed = false;  // the last file read ends with "done"
  // The case texts of an E01 set (key, value in UTF-8: "c" case number, "n"
  // evidence number, "a" description, "e" examiner, "t" notes, ...).
  std::vector<std::pair<std::string, std::string>> case_info;
  // The digests of the disk the acquiring tool stored (E01 "hash" and
  // "digest" sections, the last file's wins), lower-case hex; empty when the
  // set stores none (or zeros, as a writer that computed none leaves them).
  std::string stored_md5, stored_sha1;
};

// Walks the sections of a set already opened, in set order. Throws CoreError:
// "segmento EWF truncado" (I/O, unexpected end) when a file ends before a
// needed byte, an I/O error of a file as it came, or a message naming what is
// wrong with the set.
EwfLayout read_ewf_layout(std::vector<SourcePtr> segments);

// The files of the set that `path` starts: the file itself, then each
// successor name while a file of that name exists and opens (their paths in
// `names` when given). Throws CoreError (I/O) when the first cannot be opened.
std::vector<SourcePtr> find_ewf_segments(const std::string& path, std::vector<std::string>* names = nullptr);

class EwfSource final : public ByteSource {
 public:
  explicit EwfSource(EwfLayout layout);
  ~EwfSource() override;
  EwfSource(const EwfSource&) = delete;
  EwfSource& operator=(const EwfSource&) = delete;

  uint64_t size() const override { return layout_.media_size; }
  // Serves reads one after another under the source's lock. A chunk that
  // cannot be decoded fails with "chunk EWF {n} corrompido: {decoder text}".
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;

  uint64_t chunk_size() const { return layout_.chunk_size; }
  size_t chunk_count() const { return layout_.chunks.size(); }
  const std::vector<std::pair<std::string, std::string>>& case_info() const { return layout_.case_info; }
  const std::string& stored_md5() const { return layout_.stored_md5; }
  const std::string& stored_sha1() const { return layout_.stored_sha1; }
  // Set on an image opened although it holds less than it describes: the
  // warning every job on it carries.
  const std::optional<std::string>& incomplete() const { return incomplete_; }
  void set_incomplete(std::optional<std::string> warning) { incomplete_ = std::move(warning); }

 private:
  struct Decoder;
  struct Cached {
    uint64_t n = UINT64_MAX;  // chunk number; UINT64_MAX: empty
    uint64_t valid = 0;       // bytes of the chunk decoded
    uint64_t used = 0;        // when it was last used (a tick of the source)
    Bytes bytes;              // chunk_size bytes
  };
  // The cached chunk n: found, or decoded into the least recently used
  // slot. Throws (and leaves that slot empty) when the chunk cannot be had.
  const Cached& fetch(uint64_t n) const;
  const Cached* cached(uint64_t n) const;
  // Stored chunks from chunk n (from its byte q on) that lie back to back in
  // one segment file, read with one vectored read straight into dst (their
  // checksums into a scratch word). Answers the bytes placed, 0 when the
  // run cannot be read that way (then the caller goes chunk by chunk).
  size_t read_stored_run(uint64_t n, uint64_t q, uint8_t* dst, uint64_t room) const;

  EwfLayout layout_;
  std::optional<std::string> incomplete_;
  std::vector<int> fds_;  // each segment's descriptor, -1 when it is no file
  mutable std::mutex mutex_;
  mutable std::unique_ptr<Decoder> decoder_;
  // Decoded chunks: at most limits::kMaxEwfCachedChunks, and together at
  // most limits::kMaxEwfCacheBytes (one at least, whatever its size).
  mutable std::vector<Cached> cache_;
  size_t cache_slots_ = 1;
  mutable uint64_t tick_ = 0;
  mutable Bytes stored_;   // a compressed chunk's stored bytes
  mutable uint8_t scratch_word_[4] = {};  // checksums skipped by vectored reads
};

// Opens the set that `path` starts (`find_ewf_segments`, `read_ewf_layout`).
// A set that holds less than its records describe (a segment missing, a
// file cut) is refused with "imagem EWF incompleta: ..." naming the missing
// file, unless `allow_incomplete`: then it opens as far as its tables go and
// carries the warning (`incomplete`).
std::shared_ptr<EwfSource> open_ewf(const std::string& path, bool allow_incomplete = false);

}  // namespace zelto
