#include "aff4/reader.hpp"

#include <lz4.h>
#include <snappy.h>
#include <sys/uio.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "limits.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

constexpr size_t kIndexEntryBytes = 12;
// Whole chunks of a read decoded straight into the caller's buffer: at most
// this many at a time, their stored bytes read in one piece of at most this
// size.
constexpr uint64_t kAff4DirectChunks = 256;
constexpr uint64_t kAff4DirectStoredBytes = 8u << 20;
constexpr size_t kMapEntryBytes = 28;

// A buffer that only grows and is never cleared: stored bytes are read into
// it whole, so zeroing it first would only cost time.
struct Scratch {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  uint8_t* reserve(size_t n) {
    if (n > size) {
      bytes.reset(new uint8_t[n]);
      size = n;
    }
    return bytes.get();
  }
};

CoreError invalid(std::string text) { return CoreError::invalid_data(std::move(text)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The largest stored form of a chunk any of the compressors makes (Snappy's
// bound is the widest), with room to spare.
uint64_t max_stored_chunk(uint64_t chunk_size) { return chunk_size + chunk_size / 2 + 1024; }

// A bevy member's number when `rest` (the name after "{stream}/") is the
// name of one, as "%08llu" writes it: at least eight digits, leading zeros
// only up to eight; `index` tells whether it is the bevy's ".index".
std::optional<uint64_t> bevy_number(std::string_view rest, bool& index) {
  index = rest.ends_with(".index");
  if (index) rest.remove_suffix(6);
  if (rest.size() < 8 || (rest.size() > 8 && rest.front() == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return v;
}

// A member read whole (stored or deflated, its CRC checked); the message
// error "AFF4: entrada {} ausente" when the volume lacks it.
Bytes read_data_member(const ZipDirectory& zip, const ByteSource& volume, const std::string& name, uint64_t cap) {
  const ZipEntry* e = zip.find(name);
  if (!e) throw CoreError::message("AFF4: entrada " + name + " ausente");
  return zip.read_member(volume, *e, cap);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string> idx_lines(ByteSpan bytes) {
  std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<uint8_t> symbolic_byte(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v, 16);
  if (ec != std::errc() || end != rest.data() + rest.size() || v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

void inflate_chunk(bool raw, ByteSpan stored, Bytes& out, const char* what) {
  z_stream z{};
  if (inflateInit2(&z, raw ? -15 : 15) != Z_OK) throw invalid(std::string(what) + ": " + (z.msg ? z.msg : "init"));
  z.next_in = const_cast<Bytef*>(stored.data());
  z.avail_in = static_cast<uInt>(stored.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  std::string err;
  if (rc == Z_STREAM_END || z.avail_out == 0) {
    // Complete, or the chunk is full: what follows is not needed.
  } else if (rc == Z_BUF_ERROR || rc == Z_OK) {
    err = "fluxo incompleto";
  } else {
    err = z.msg ? z.msg : zError(rc);
  }
  size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (!err.empty()) throw invalid(std::string(what) + ": " + err);
  out.resize(produced);
}

}  // namespace

Aff4Compression aff4_compression(std::string_view method) {
  std::string m = lower(method);
  if (m.find("snappy") != std::string::npos) return Aff4Compression::Snappy;
  if (m.find("lz4") != std::string::npos) return Aff4Compression::Lz4;
  if (m.find("rfc1951") != std::string::npos) return Aff4Compression::Deflate;
  if (m.find("rfc1950") != std::string::npos) return Aff4Compression::Zlib;
  return Aff4Compression::None;
}

Aff4Stream describe_stream(const TurtleGraph& graph, const std::string& urn) {
  auto it = graph.find(urn);
  if (it == graph.end()) throw CoreError::message("AFF4: fluxo " + urn + " não descrito");
  const TurtleSubject& s = it->second;
  Aff4Stream st;
  st.urn = urn;
  st.chunk_size = first_number(s, aff4_term("chunkSize")).value_or(32768);
  st.chunks_in_segment = first_number(s, aff4_term("chunksInSegment")).value_or(2048);
  st.size = first_number(s, aff4_term("size")).value_or(0);
  st.compression = aff4_compression(first_value(s, aff4_term("compressionMethod")).value_or(""));
  // A chunk size of 0 cannot be read at all, and a huge one would size every
  // chunk buffer from the volume's word.
  if (st.chunk_size == 0 || st.chunk_size > limits::kMaxAff4ChunkSize)
    throw CoreError::message("AFF4: fluxo " + urn + " com tamanho de bloco inválido (" +
                             std::to_string(st.chunk_size) + ")");
  if (st.chunks_in_segment == 0) throw CoreError::message("AFF4: fluxo " + urn + " com 0 blocos por bevy");
  return st;
}

Bytes decode_aff4_chunk(Aff4Compression compression, ByteSpan stored, uint64_t chunk_size) {
  Bytes out;
  switch (compression) {
    case Aff4Compression::None:
      out.assign(stored.begin(), stored.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(stored.size(), chunk_size)));
      return out;
    case Aff4Compression::Snappy: {
      size_t declared = 0;
      const char* in = reinterpret_cast<const char*>(stored.data());
      // The declared length is looked at before anything is allocated.
      if (!snappy::GetUncompressedLength(in, stored.size(), &declared)) throw invalid("snappy: cabeçalho inválido");
      if (declared > std::max<uint64_t>(chunk_size, limits::kMaxAff4ChunkSize))
        throw invalid("snappy: o bloco declara " + std::to_string(declared) + " bytes");
      out.resize(declared);
      if (!snappy::RawUncompress(in, stored.size(), reinterpret_cast<char*>(out.data())))
        throw invalid("snappy: bloco corrompido");
      if (out.size() > chunk_size) out.resize(chunk_size);
      return out;
    }
    case Aff4Compression::Lz4: {
      out.resize(chunk_size);
      if (stored.size() > static_cast<size_t>(INT32_MAX)) throw invalid("lz4: bloco grande demais");
      int n = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(stored.data()),
                                          reinterpret_cast<char*>(out.data()), static_cast<int>(stored.size()),
                                          static_cast<int>(chunk_size), static_cast<int>(chunk_size));
      if (n < 0) throw invalid("lz4: bloco corrompido");
      out.resize(static_cast<size_t>(n));
      return out;
    }
    case Aff4Compression::Deflate:
    case Aff4Compression::Zlib:
      out.resize(chunk_size);
      inflate_chunk(compression == Aff4Compression::Deflate, stored, out,
                    compression == Aff4Compression::Deflate ? "deflate" : "zlib");
      return out;
  }
  return out;
}

std::shared_ptr<Aff4Source> open_aff4(const std::string& path) { return open_aff4_volume(open_file_source(path)); }

std::shared_ptr<Aff4Source> open_aff4_volume(SourcePtr volume) {
  std::shared_ptr<Aff4Source> src(new Aff4Source());
  src->volume_ = volume;
  if (const auto* file = dynamic_cast<const FileSource*>(volume.get())) src->volume_fd_ = file->fd();
  // The directory straight from the file: one pass over it, no member opened.
  src->zip_ = ZipDirectory::read(*volume, limits::kMaxAff4Members);
  const ZipDirectory& zip = src->zip_;

  TurtleGraph graph;
  {
    const ZipEntry* entry = zip.find("information.turtle");
    if (!entry || (entry->flags & 1) != 0 || (entry->method != 0 && entry->method != 8))
      throw CoreError::message("AFF4 sem information.turtle");
    const Bytes turtle = zip.read_member(*volume, *entry, limits::kMaxAff4TurtleBytes);
    graph = aff4_statements(std::string_view(reinterpret_cast<const char*>(turtle.data()), turtle.size()));
  }

  const std::string kImage = aff4_term("Image"), kDiskImage = aff4_term("DiskImage"),
                    kDataStream = aff4_term("dataStream"), kSize = aff4_term("size");
  const TurtleSubject* image = nullptr;
  for (const auto& [subject_name, subject] : graph) {
    (void)subject_name;
    if ((has_type(subject, kImage) || has_type(subject, kDiskImage)) && first_value(subject, kDataStream)) {
      image = &subject;
      break;
    }
  }
  if (!image) throw CoreError::message("AFF4 sem objeto de imagem (aff4:Image com aff4:dataStream)");
  std::string stream_urn = *first_value(*image, kDataStream);
  auto stream_it = graph.find(stream_urn);
  if (stream_it == graph.end()) throw CoreError::message("AFF4: fluxo de dados da imagem não encontrado");

  if (has_type(stream_it->second, aff4_term("Map"))) {
    src->size_ = first_number(stream_it->second, kSize).value_or(0);
    const std::string base = urn_to_member_name(stream_urn);
    // The map's own members are read through the library, so they may also
    // be stored compressed.
    Bytes idx = read_data_member(zip, *volume, base + "/idx", limits::kMaxAff4IdxBytes);
    const std::string symbolic = aff4_term("SymbolicStream");
    const std::string zero = aff4_term("Zero");
    for (const std::string& line : idx_lines(idx)) {
      Aff4Target t;
      if (line.starts_with(symbolic)) {
        auto byte = symbolic_byte(std::string_view(line).substr(symbolic.size()));
        if (!byte) throw CoreError::message("AFF4: fluxo simbólico inválido");
        t.kind = Aff4Target::Kind::Symbolic;
        t.byte = *byte;
      } else if (line == zero || line.starts_with(kAff4Ns)) {
        t.kind = Aff4Target::Kind::Zero;
      } else {
        t.kind = Aff4Target::Kind::Stream;
        t.stream = src->streams_.size();
        src->streams_.push_back(describe_stream(graph, line));
      }
      src->targets_.push_back(t);
    }
    Bytes map = read_data_member(zip, *volume, base + "/map", limits::kMaxAff4MapBytes);
    for (size_t at = 0; at + kMapEntryBytes <= map.size(); at += kMapEntryBytes) {
      Aff4MapEntry e{le64(map, at), le64(map, at + 8), le64(map, at + 16),
                     le32(map, at + 24)};
      if (e.mapped_offset + e.length < e.mapped_offset || e.target_offset + e.length < e.target_offset)
        throw CoreError::message("AFF4: mapa com entrada além de 2^64 bytes");
      if (e.length > 0) src->map_.push_back(e);  // an empty piece maps nothing
    }
    std::stable_sort(src->map_.begin(), src->map_.end(),
                     [](const Aff4MapEntry& a, const Aff4MapEntry& b) { return a.mapped_offset < b.mapped_offset; });
    for (size_t i = 1; i < src->map_.size(); ++i)
      if (src->map_[i].mapped_offset < src->map_[i - 1].mapped_offset + src->map_[i - 1].length)
        throw CoreError::message("AFF4: mapa com entradas sobrepostas");
  } else {
    Aff4Stream st = describe_stream(graph, stream_urn);
    // A stream that states no size takes its image's: its single map entry
    // then covers the image's data instead of reading it as zeros.
    if (st.size == 0) st.size = first_number(*image, kSize).value_or(0);
    src->size_ = st.size;
    src->streams_.push_back(st);
    src->targets_.push_back(Aff4Target{Aff4Target::Kind::Stream, 0, 0});
    if (st.size > 0) src->map_.push_back(Aff4MapEntry{0, st.size, 0, 0});
  }
  if (src->size_ == 0) src->size_ = first_number(*image, kSize).value_or(0);

  for (const auto& st : src->streams_) src->stream_bases_.push_back(urn_to_member_name(st.urn));
  // Each stream's bevies by number. Chunk data and indexes are read straight
  // from the volume file: a stream member stored compressed would be read as
  // if stored, so such a volume is refused instead.
  src->bevies_.resize(src->streams_.size());
  // What each stream must hold: its stated size (past it a stream reads as
  // zeros), or, for a stream that states none, all that the map takes of it.
  std::vector<uint64_t> needed(src->streams_.size(), 0);
  for (size_t i = 0; i < src->streams_.size(); ++i) needed[i] = src->streams_[i].size;
  for (const Aff4MapEntry& e : src->map_)
    if (e.target_id < src->targets_.size() && src->targets_[e.target_id].kind == Aff4Target::Kind::Stream) {
      const uint64_t t = src->targets_[e.target_id].stream;
      if (src->streams_[t].size == 0) needed[t] = std::max(needed[t], e.target_offset + e.length);  // no wrap: refused above
    }
  for (size_t i = 0; i < src->streams_.size(); ++i) {
    const Aff4Stream& st = src->streams_[i];
    const std::string prefix = src->stream_bases_[i] + "/";
    auto& table = src->bevies_[i];
    uint64_t held = 0;  // chunks the indexes describe
    for (const ZipEntry& e : zip.with_prefix(prefix)) {
      bool index = false;
      const auto number = bevy_number(std::string_view(e.name).substr(prefix.size()), index);
      if (!number) continue;
      if (!e.stored())
        throw CoreError::message("AFF4: a entrada " + e.name +
                                 " está comprimida no ZIP; só entradas armazenadas podem ser lidas");
      auto& b = table[*number];
      if (index) {
        b.index = &e;
        held += std::min<uint64_t>(e.size / kIndexEntryBytes, st.chunks_in_segment);
      } else {
        b.data = &e;
      }
    }
    const uint64_t can_hold = saturating_mul(held, st.chunk_size);
    if (needed[i] > can_hold)
      throw CoreError::message("AFF4: o fluxo " + st.urn + " tem " + std::to_string(needed[i]) +
                               " bytes, mas seus bevies guardam só " + std::to_string(can_hold) +
                               " (volume incompleto ou danificado)");
  }
  return src;
}

const Aff4Source::Bevy* Aff4Source::bevy(uint64_t stream, uint64_t number) const {
  const auto& table = bevies_[stream];
  auto it = table.find(number);
  return it == table.end() ? nullptr : &it->second;
}

std::shared_ptr<const Bytes> Aff4Source::bevy_index(uint64_t stream, uint64_t number) const {
  std::lock_guard lock(index_mutex_);
  auto key = std::make_pair(stream, number);
  if (auto it = index_cache_.find(key); it != index_cache_.end()) return it->second;
  const Bevy* b = bevy(stream, number);
  if (!b || !b->index) throw CoreError::io(IoKind::NotFound, "índice do bevy ausente");
  const ZipEntry& m = *b->index;
  if (m.size > limits::kMaxAff4IndexBytes) throw invalid("AFF4: índice do bevy grande demais");
  auto bytes = std::make_shared<Bytes>(static_cast<size_t>(m.size));
  if (read_full(*volume_, zip_.data_start(*volume_, m), *bytes) < bytes->size())
    throw CoreError::io(IoKind::UnexpectedEof, "failed to fill whole buffer");
  if (index_cache_bytes_ + bytes->size() > limits::kMaxAff4IndexCacheBytes) {
    index_cache_.clear();
    index_cache_bytes_ = 0;
  }
  index_cache_bytes_ += bytes->size();
  index_cache_.emplace(key, bytes);
  return bytes;
}

std::shared_ptr<const Bytes> Aff4Source::load_chunk(uint64_t i, uint64_t c) const {
  {
    std::lock_guard lock(chunk_mutex_);
    if (chunk_cache_.valid && chunk_cache_.stream == i && chunk_cache_.index == c) return chunk_cache_.bytes;
  }
  const Aff4Stream& st = streams_[i];
  const uint64_t number = c / st.chunks_in_segment, entry = c % st.chunks_in_segment;
  auto index = bevy_index(i, number);
  if (entry >= index->size() / kIndexEntryBytes)
    throw CoreError::io(IoKind::UnexpectedEof, "bloco fora do índice");
  const uint64_t offset = le64(*index, entry * kIndexEntryBytes);
  const uint64_t length = le32(*index, entry * kIndexEntryBytes + 8);
  const Bevy* b = bevy(i, number);
  if (!b || !b->data) throw CoreError::io(IoKind::NotFound, "bevy ausente");
  const ZipEntry& m = *b->data;
  if (length > max_stored_chunk(st.chunk_size)) throw invalid("AFF4: bloco armazenado grande demais");
  if (offset > m.size || length > m.size - offset) throw invalid("AFF4: bloco fora do bevy");
  Bytes stored(static_cast<size_t>(length));
  const auto at = checked_add(zip_.data_start(*volume_, m), offset);
  if (!at || read_full(*volume_, *at, stored) < stored.size())
    throw CoreError::io(IoKind::UnexpectedEof, "failed to fill whole buffer");

  uint64_t expected = 0;
  if (c < st.size / st.chunk_size + 1 && st.chunk_size * c < st.size)
    expected = std::min(st.chunk_size, st.size - st.chunk_size * c);
  auto bytes = std::make_shared<Bytes>(length == st.chunk_size ? std::move(stored)
                                                                : decode_aff4_chunk(st.compression, stored, st.chunk_size));
  if (bytes->size() < expected) bytes->resize(expected, 0);
  {
    std::lock_guard lock(chunk_mutex_);
    chunk_cache_.valid = true;
    chunk_cache_.stream = i;
    chunk_cache_.index = c;
    chunk_cache_.bytes = bytes;
  }
  return bytes;
}

size_t Aff4Source::read_whole_chunks(uint64_t i, uint64_t c, std::span<uint8_t> out) const {
  const Aff4Stream& st = streams_[i];
  const uint64_t cs = st.chunk_size;
  if (st.compression != Aff4Compression::Snappy && st.compression != Aff4Compression::None) return 0;
  // Only chunks wholly inside the stream: the last, short one goes the
  // general way.
  if (cs == 0 || c >= st.size / cs) return 0;
  const uint64_t number = c / st.chunks_in_segment, first = c % st.chunks_in_segment;
  const uint64_t want = std::min<uint64_t>({out.size() / cs, st.size / cs - c, st.chunks_in_segment - first,
                                            kAff4DirectChunks});
  if (want == 0) return 0;
  const auto index = bevy_index(i, number);
  const Bevy* b = bevy(i, number);
  if (!b || !b->data) return 0;
  const ZipEntry* m = b->data;
  const uint64_t entries = index->size() / kIndexEntryBytes;
  // The run of chunks whose stored bytes follow each other.
  uint64_t k = 0, start = 0, end = 0;
  for (; k < want && first + k < entries; ++k) {
    const uint64_t at = (first + k) * kIndexEntryBytes;
    const uint64_t offset = le64(*index, at), length = le32(*index, at + 8);
    if (length == 0 || length > max_stored_chunk(cs) || offset > m->size || length > m->size - offset) break;
    if (k == 0) start = offset;
    else if (offset != end || offset + length - start > kAff4DirectStoredBytes) break;
    end = offset + length;
  }
  if (k == 0) return 0;
  // Raw chunks are read straight into their place in `out`; the compressed
  // ones' stored bytes are packed into a scratch buffer, each back-to-back
  // group of them one piece of a single vectored read.
  const auto at = checked_add(zip_.data_start(*volume_, *m), start);
  if (!at) return 0;
  thread_local Scratch scratch;
  uint8_t* const packed = scratch.reserve(static_cast<size_t>(end - start));
  if (!read_run(*at, first, k, end - start, cs, *index, out.data(), packed)) return 0;
  size_t done = 0;
  uint64_t packed_at = 0;
  for (uint64_t j = 0; j < k; ++j) {
    const uint64_t length = le32(*index, (first + j) * kIndexEntryBytes + 8);
    if (length == cs) {
      done = static_cast<size_t>(j + 1);
      continue;  // already in place
    }
    const char* in = reinterpret_cast<const char*>(packed + packed_at);
    packed_at += length;
    size_t declared = 0;
    if (st.compression != Aff4Compression::Snappy || !snappy::GetUncompressedLength(in, length, &declared) ||
        declared != cs || !snappy::RawUncompress(in, length, reinterpret_cast<char*>(out.data() + j * cs)))
      break;  // the general way gives this chunk's own answer
    done = static_cast<size_t>(j + 1);
  }
  return done;
}

bool Aff4Source::read_run(uint64_t at, uint64_t first, uint64_t k, uint64_t bytes_in_run, uint64_t cs,
                          const Bytes& index, uint8_t* out, uint8_t* packed) const {
  // The run must lie inside the volume: a member that claims more than the
  // file holds is left to the chunk-by-chunk reads, which say so.
  const auto end_at = checked_add(at, bytes_in_run);
  if (!end_at || *end_at > volume_->size()) return false;
  const uint64_t start = le64(index, first * kIndexEntryBytes);
  if (volume_fd_ < 0) {
    // Not a file: the whole run into the scratch buffer, the raw chunks
    // moved to their place, the compressed ones packed at its front.
    thread_local Scratch whole;
    uint8_t* const bytes = whole.reserve(static_cast<size_t>(bytes_in_run));
    if (read_full(*volume_, at, std::span(bytes, static_cast<size_t>(bytes_in_run))) < bytes_in_run)
      throw CoreError::io(IoKind::UnexpectedEof, "failed to fill whole buffer");
    uint64_t packed_at = 0;
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t offset = le64(index, (first + j) * kIndexEntryBytes) - start;
      const uint64_t length = le32(index, (first + j) * kIndexEntryBytes + 8);
      if (length == cs) {
        std::memcpy(out + j * cs, bytes + offset, static_cast<size_t>(length));
      } else {
        std::memcpy(packed + packed_at, bytes + offset, static_cast<size_t>(length));
        packed_at += length;
      }
    }
    return true;
  }
  iovec iov[kAff4DirectChunks];
  size_t count = 0;
  uint64_t expected = 0, packed_at = 0;
  bool last_packed = false;
  for (uint64_t j = 0; j < k; ++j) {
    const uint64_t length = le32(index, (first + j) * kIndexEntryBytes + 8);
    if (length == cs) {
      iov[count++] = {out + j * cs, static_cast<size_t>(length)};
      last_packed = false;
    } else if (last_packed) {
      iov[count - 1].iov_len += static_cast<size_t>(length);  // follows the previous one in both places
      packed_at += length;
    } else {
      iov[count++] = {packed + packed_at, static_cast<size_t>(length)};
      packed_at += length;
      last_packed = true;
    }
    expected += length;
  }
  ssize_t r;
  do r = ::preadv(volume_fd_, iov, static_cast<int>(count), static_cast<off_t>(at));
  while (r < 0 && errno == EINTR);
  if (r < 0) throw CoreError::os(errno);
  // A file cut underneath: the chunk-by-chunk reads say where it ends.
  return static_cast<uint64_t>(r) == expected;
}

void Aff4Source::read_stream(uint64_t i, uint64_t s, std::span<uint8_t> out) const {
  const uint64_t cs = streams_[i].chunk_size;
  // Past a stream's stated end there is nothing to read: zeros, without a
  // look at its chunks.
  if (const uint64_t size = streams_[i].size; size > 0) {
    const uint64_t inside = s >= size ? 0 : std::min<uint64_t>(out.size(), size - s);
    std::memset(out.data() + inside, 0, out.size() - static_cast<size_t>(inside));
    out = out.first(static_cast<size_t>(inside));
  }
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t c = s / cs, within = s % cs;
    if (within == 0 && out.size() - done >= cs) {
      const size_t whole = read_whole_chunks(i, c, out.subspan(done));
      if (whole != 0) {
        done += whole * cs;
        s += whole * cs;
        continue;
      }
    }
    auto chunk_ptr = load_chunk(i, c);
    const Bytes& chunk = *chunk_ptr;
    if (within >= chunk.size()) {
      std::memset(out.data() + done, 0, out.size() - done);
      return;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, chunk.size() - within));
    std::memcpy(out.data() + done, chunk.data() + within, n);
    done += n;
    s += n;
  }
}

size_t Aff4Source::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  size_t done = 0;
  while (done < n) {
    const uint64_t p = offset + done;
    // The first entry whose end lies beyond p; entries do not overlap, so
    // their ends rise with their starts.
    auto it = std::upper_bound(map_.begin(), map_.end(), p,
                               [](uint64_t pos, const Aff4MapEntry& e) { return pos < e.mapped_offset + e.length; });
    if (it == map_.end()) {
      std::memset(out.data() + done, 0, n - done);
      break;
    }
    if (p < it->mapped_offset) {
      size_t gap = static_cast<size_t>(std::min<uint64_t>(n - done, it->mapped_offset - p));
      std::memset(out.data() + done, 0, gap);
      done += gap;
      continue;
    }
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, it->mapped_offset + it->length - p));
    std::span<uint8_t> dst = out.subspan(done, piece);
    if (it->target_id >= targets_.size()) {
      std::memset(dst.data(), 0, piece);
    } else {
      const Aff4Target& t = targets_[it->target_id];
      switch (t.kind) {
        case Aff4Target::Kind::Zero: std::memset(dst.data(), 0, piece); break;
        case Aff4Target::Kind::Symbolic: std::memset(dst.data(), t.byte, piece); break;
        case Aff4Target::Kind::Stream:
          read_stream(t.stream, it->target_offset + (p - it->mapped_offset), dst);
          break;
      }
    }
    done += piece;
  }
  return n;
}

}  // namespace zelto
