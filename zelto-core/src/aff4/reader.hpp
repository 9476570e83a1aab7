#pragma once
// Reading an AFF4 volume as the disk image it holds: a plain image stream
// (chunks grouped in bevies, each bevy with its index) or a map stream that
// assembles the image from pieces of image streams, zeros and constant bytes.
//
// The ZIP directory is read once, at opening, straight from the file; a read
// then fetches chunk data and indexes with positioned reads. The last decoded
// chunk and the bevy indexes used are kept, each behind its own lock, held
// only to look up or store: decoding runs outside them.
//
// A stream must hold what it is said to hold: a stream whose stated size (or
// the part a map takes of it) is larger than the chunks its bevy indexes
// describe is refused at opening, so that a small file cannot pass for a huge
// disk whose reads all fail. What a map leaves out reads as zeros.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aff4/turtle.hpp"
#include "aff4/zip_directory.hpp"
#include "source/byte_source.hpp"

namespace zelto {

enum class Aff4Compression : uint8_t { None, Deflate, Zlib, Snappy, Lz4 };

// The method of a stream's aff4:compressionMethod text (absent: none).
Aff4Compression aff4_compression(std::string_view method);

struct Aff4Stream {
  std::string urn;
  uint64_t chunk_size = 32768;
  uint64_t chunks_in_segment = 2048;
  uint64_t size = 0;
  Aff4Compression compression = Aff4Compression::None;
};

struct Aff4Target {
  enum class Kind : uint8_t { Stream, Zero, Symbolic };
  Kind kind = Kind::Zero;
  uint64_t stream = 0;  // index into the source's streams
  uint8_t byte = 0;     // the constant of a symbolic target
};

struct Aff4MapEntry {
  uint64_t mapped_offset = 0;
  uint64_t length = 0;
  uint64_t target_offset = 0;
  uint32_t target_id = 0;
};

// The stream described by the subject `urn`, or the message error
// "AFF4: fluxo {} não descrito". Chunk sizes outside 1 byte..64 MiB and a
// chunks-per-bevy value of 0 fail opening, naming the stream.
Aff4Stream describe_stream(const TurtleGraph& graph, const std::string& urn);

// Decodes one stored chunk that is not a raw chunk into at most chunk_size
// bytes (more are cut). Failures are I/O invalid-data errors "snappy: {}",
// "lz4: {}", "deflate: {}" or "zlib: {}".
Bytes decode_aff4_chunk(Aff4Compression compression, ByteSpan stored, uint64_t chunk_size);

class Aff4Source final : public ByteSource {
 public:
  uint64_t size() const override { return size_; }
  // A successful read is never short.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override { return volume_->gone(); }

  const std::vector<Aff4Stream>& streams() const { return streams_; }
  const std::vector<Aff4MapEntry>& map() const { return map_; }

 private:
  friend std::shared_ptr<Aff4Source> open_aff4_volume(SourcePtr volume);
  Aff4Source() = default;

  struct Chunk {
    bool valid = false;
    uint64_t stream = 0, index = 0;
    std::shared_ptr<const Bytes> bytes;  // shared with readers: no copy under the lock
  };
  // Fills `out` with the stream's bytes from stream position s.
  void read_stream(uint64_t stream, uint64_t s, std::span<uint8_t> out) const;
  // Whole chunks from chunk c on decoded straight into `out` (a multiple of
  // the chunk size long), their stored bytes read in one piece when they lie
  // back to back in one bevy. Answers how many it did; 0 leaves the chunk to
  // load_chunk (a short, odd or damaged chunk).
  size_t read_whole_chunks(uint64_t stream, uint64_t c, std::span<uint8_t> out) const;
  // Reads the k chunks from index entry `first` on, whose stored bytes lie
  // back to back from volume offset `at` on: raw ones into their place in
  // `out`, the others packed one after another into `packed`. False when the
  // run does not lie wholly inside the volume file.
  bool read_run(uint64_t at, uint64_t first, uint64_t k, uint64_t bytes_in_run, uint64_t cs, const Bytes& index,
                uint8_t* out, uint8_t* packed) const;
  std::shared_ptr<const Bytes> load_chunk(uint64_t stream, uint64_t c) const;
  std::shared_ptr<const Bytes> bevy_index(uint64_t stream, uint64_t bevy) const;

  // The members of one bevy: its chunk data and its index.
  struct Bevy {
    const ZipEntry* data = nullptr;
    const ZipEntry* index = nullptr;
  };
  const Bevy* bevy(uint64_t stream, uint64_t number) const;

  SourcePtr volume_;
  int volume_fd_ = -1;  // the volume's descriptor when it is a file: vectored reads
  std::vector<Aff4Stream> streams_;
  std::vector<std::string> stream_bases_;  // member-name base of each stream
  std::vector<Aff4Target> targets_;
  std::vector<Aff4MapEntry> map_;
  ZipDirectory zip_;
  std::vector<std::unordered_map<uint64_t, Bevy>> bevies_;  // each stream's, by bevy number
  uint64_t size_ = 0;

  mutable std::mutex chunk_mutex_;
  mutable Chunk chunk_cache_;
  mutable std::mutex index_mutex_;
  mutable std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const Bytes>> index_cache_;
  mutable uint64_t index_cache_bytes_ = 0;
};

// Opens the volume file read-only. Throws CoreError: I/O errors of the file,
// or the message errors of a volume that cannot be read.
std::shared_ptr<Aff4Source> open_aff4(const std::string& path);
// The same over a volume already open as a source (a file, or bytes in memory).
std::shared_ptr<Aff4Source> open_aff4_volume(SourcePtr volume);

}  // namespace zelto
