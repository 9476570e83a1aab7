// Reading an Expert Witness image: one chunk decoded at a time, behind one lock.

#include "ewf/reader.hpp"

#include <bzlib.h>
#include <limits.h>
#include <sys/uio.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "limits.hpp"

namespace zelto {

namespace {

CoreError truncated_segment() { return CoreError::io(IoKind::UnexpectedEof, "segmento EWF truncado"); }

CoreError corrupt(uint64_t n, const std::string& why) {
  return CoreError::invalid_data("chunk EWF " + std::to_string(n) + " corrompido: " + why);
}

// The stored bytes a compressed chunk of `chunk` bytes can need: deflate and
// bzip2 grow incompressible data by well under 1/16 plus a few hundred bytes.
// A stored size beyond it (a table entry pointing far away) is not read
// whole; the stream must end inside this much.
uint64_t stored_read_cap(uint64_t chunk) { return chunk + chunk / 16 + 4096; }

const char* bzip2_text(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "dados bzip2 inválidos";
    case BZ_DATA_ERROR_MAGIC: return "assinatura bzip2 ausente";
    case BZ_MEM_ERROR: return "memória insuficiente";
    default: return "erro bzip2";
  }
}

}  // namespace

// One inflate state for the life of the source, reset for every chunk.
struct EwfSource::Decoder {
  z_stream z{};
  Decoder() {
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  }
  ~Decoder() { inflateEnd(&z); }

  // Decodes into out; answers the bytes produced, or no value when the
  // stream ran out of input before its end and before out was full. Stops
  // when out is full. Damage throws.
  std::optional<size_t> inflate_chunk(uint64_t n, ByteSpan in, std::span<uint8_t> out) {
    inflateReset(&z);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (true) {
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END || z.avail_out == 0) break;
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR) return std::nullopt;
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      throw corrupt(n, z.msg ? z.msg : zError(rc));
    }
    return out.size() - z.avail_out;
  }

  static std::optional<size_t> bunzip_chunk(uint64_t n, ByteSpan in, std::span<uint8_t> out) {
    bz_stream b{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) throw std::bad_alloc();
    b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    b.avail_in = static_cast<unsigned>(in.size());
    b.next_out = reinterpret_cast<char*>(out.data());
    b.avail_out = static_cast<unsigned>(out.size());
    int rc = BZ_OK;
    while (true) {
      rc = BZ2_bzDecompress(&b);
      if (rc == BZ_STREAM_END || b.avail_out == 0) break;
      if (rc != BZ_OK) break;
      if (b.avail_in == 0) {
        rc = BZ_UNEXPECTED_EOF;
        break;
      }
    }
    const size_t produced = out.size() - b.avail_out;
    BZ2_bzDecompressEnd(&b);
    if (rc == BZ_UNEXPECTED_EOF) return std::nullopt;
    if (rc != BZ_OK && rc != BZ_STREAM_END) throw corrupt(n, bzip2_text(rc));
    return produced;
  }
};

EwfSource::EwfSource(EwfLayout layout) : layout_(std::move(layout)) {
  if (layout_.chunk_size != 0)
    cache_slots_ = static_cast<size_t>(
        std::clamp<uint64_t>(limits::kMaxEwfCacheBytes / layout_.chunk_size, 1, limits::kMaxEwfCachedChunks));
  for (const SourcePtr& s : layout_.segments) {
    const auto* file = dynamic_cast<const FileSource*>(s.get());
    fds_.push_back(file ? file->fd() : -1);
  }
}

namespace {

bool is_stored(EwfChunkKind k) { return k == EwfChunkKind::Raw || k == EwfChunkKind::RawChecked; }

// The image bytes a stored chunk holds.
uint64_t stored_valid(const EwfChunk& c, uint64_t chunk) {
  uint64_t valid = c.stored;
  if (c.kind == EwfChunkKind::RawChecked && valid > 4) valid -= 4;
  return std::min(valid, chunk);
}

}  // namespace

size_t EwfSource::read_stored_run(uint64_t n, uint64_t q, uint8_t* dst, uint64_t room) const {
  const EwfChunk& head = layout_.chunks[n];
  const int fd = fds_[head.segment];
  if (fd < 0) return 0;
  const uint64_t chunk = layout_.chunk_size;
  iovec iov[IOV_MAX < 1024 ? IOV_MAX : 1024];
  const size_t max_iov = sizeof iov / sizeof iov[0];
  size_t count = 0;
  uint64_t placed = 0, expected = 0, zeros = 0;
  uint64_t end = 0;  // where the previous chunk's stored bytes end
  for (uint64_t k = n; k < layout_.chunks.size() && count + 2 <= max_iov; ++k) {
    const EwfChunk& c = layout_.chunks[k];
    if (!is_stored(c.kind) || c.segment != head.segment || (k != n && c.offset != end)) break;
    const uint64_t start = k == n ? q : 0;
    const uint64_t valid = stored_valid(c, chunk);
    if (valid <= start || valid - start > room - placed) break;
    if (k != n) {
      // The previous chunk's checksum lies between the two: read and dropped.
      const uint64_t gap = end - (layout_.chunks[k - 1].offset + stored_valid(layout_.chunks[k - 1], chunk));
      if (gap > sizeof(scratch_word_)) break;
      if (gap > 0) {
        iov[count++] = {scratch_word_, static_cast<size_t>(gap)};
        expected += gap;
      }
    }
    iov[count++] = {dst + placed, static_cast<size_t>(valid - start)};
    expected += valid - start;
    placed += valid - start;
    end = c.offset + c.stored;
    if (valid < chunk) {
      // A chunk shorter than the image's chunk reads as zeros after it.
      zeros = std::min(chunk - valid, room - placed);
      break;
    }
  }
  // Offsets come from the disk: a run that does not lie inside its file is
  // left to the chunk-by-chunk reads, which say where the file ends.
  const auto at = checked_add(head.offset, q);
  if (count == 0 || !at || !bin::fits(layout_.segments[head.segment]->size(), *at, expected)) return 0;
  const ssize_t r = ::preadv(fd, iov, static_cast<int>(count), static_cast<off_t>(*at));
  if (r < 0) throw CoreError::os(errno);
  if (static_cast<uint64_t>(r) != expected) return 0;  // the file ends inside: chunk by chunk says where
  std::memset(dst + placed, 0, zeros);
  return placed + zeros;
}

EwfSource::~EwfSource() = default;

bool EwfSource::gone() const {
  for (const SourcePtr& s : layout_.segments)
    if (s->gone()) return true;
  return false;
}

const EwfSource::Cached* EwfSource::cached(uint64_t n) const {
  for (Cached& c : cache_)
    if (c.n == n) {
      c.used = ++tick_;
      return &c;
    }
  return nullptr;
}

const EwfSource::Cached& EwfSource::fetch(uint64_t n) const {
  if (const Cached* hit = cached(n)) return *hit;
  const EwfChunk& c = layout_.chunks[n];
  const uint64_t chunk = layout_.chunk_size;
  const ByteSource& file = *layout_.segments[c.segment];
  Cached* slot = nullptr;
  if (cache_.size() < cache_slots_) {
    slot = &cache_.emplace_back();
  } else {
    slot = &*std::min_element(cache_.begin(), cache_.end(),
                              [](const Cached& a, const Cached& b) { return a.used < b.used; });
  }
  slot->n = UINT64_MAX;
  Bytes& out = slot->bytes;
  if (out.size() != chunk) out.resize(chunk);
  uint64_t valid = 0;
  switch (c.kind) {
    case EwfChunkKind::Pattern: {
      uint8_t pattern[8];
      for (int i = 0; i < 8; ++i) pattern[i] = static_cast<uint8_t>(c.offset >> (8 * i));
      for (uint64_t i = 0; i < chunk; ++i) out[i] = pattern[i % 8];
      valid = chunk;
      break;
    }
    case EwfChunkKind::Raw:
    case EwfChunkKind::RawChecked: {
      valid = stored_valid(c, chunk);
      if (read_full(file, c.offset, std::span(out.data(), valid)) != valid) throw truncated_segment();
      break;
    }
    case EwfChunkKind::Zlib:
    case EwfChunkKind::Bzip2: {
      if (c.stored == 0) break;
      const uint64_t len = std::min<uint64_t>(c.stored, stored_read_cap(chunk));
      if (stored_.size() < len) stored_.resize(len);
      // A stream may end before its stored size says; only a stream that
      // needs bytes the file does not have is a cut file.
      const size_t got = read_full(file, c.offset, std::span(stored_.data(), len));
      ByteSpan in(stored_.data(), got);
      std::span<uint8_t> dst(out.data(), chunk);
      std::optional<size_t> made;
      if (c.kind == EwfChunkKind::Zlib) {
        if (!decoder_) decoder_ = std::make_unique<Decoder>();
        made = decoder_->inflate_chunk(n, in, dst);
      } else {
        made = Decoder::bunzip_chunk(n, in, dst);
      }
      if (!made && got < len) throw truncated_segment();
      if (!made) throw corrupt(n, c.kind == EwfChunkKind::Zlib ? "fluxo zlib incompleto" : "fluxo bzip2 incompleto");
      valid = *made;
      break;
    }
  }
  slot->n = n;
  slot->valid = valid;
  slot->used = ++tick_;
  return *slot;
}

size_t EwfSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t media = layout_.media_size;
  if (offset >= media || out.empty()) return 0;
  std::lock_guard lock(mutex_);
  const uint64_t want = std::min<uint64_t>(out.size(), media - offset);
  const uint64_t chunk = layout_.chunk_size;
  uint64_t placed = 0;
  while (placed < want) {
    const uint64_t p = offset + placed;
    const uint64_t n = p / chunk;
    if (n >= layout_.chunks.size()) break;
    const uint64_t q = p % chunk;
    const uint64_t room = want - placed;
    uint8_t* dst = out.data() + placed;
    const EwfChunk& c = layout_.chunks[n];
    // Stored chunks wanted to their end go straight into the caller's
    // buffer: no cache, no second copy, one system call for a whole run.
    const Cached* hit = cached(n);
    if (!hit && is_stored(c.kind)) {
      const uint64_t valid = stored_valid(c, chunk);
      if (q < valid && room >= valid - q) {
        size_t run = read_stored_run(n, q, dst, room);
        if (run > 0) {
          placed += run;
          continue;
        }
        const uint64_t len = valid - q;
        if (read_full(*layout_.segments[c.segment], c.offset + q, std::span(dst, len)) != len) throw truncated_segment();
        const uint64_t zeros = std::min(room - len, chunk - valid);
        std::memset(dst + len, 0, zeros);
        placed += len + zeros;
        continue;
      }
    }
    const Cached& got = hit ? *hit : fetch(n);
    if (q < got.valid) {
      const uint64_t len = std::min(room, got.valid - q);
      std::memcpy(dst, got.bytes.data() + q, len);
      placed += len;
    } else {
      const uint64_t len = std::min(room, chunk - q);
      std::memset(dst, 0, len);
      placed += len;
    }
  }
  return placed;
}

}  // namespace zelto
