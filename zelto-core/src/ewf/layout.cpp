// Opening a segment set: finding its files by name and walking every file's
// sections once into one chunk list.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "ewf/reader.hpp"
#include "ewf/segment.hpp"
#include "limits.hpp"
#include "source/binary.hpp"

namespace zelto {

namespace {

using namespace ewf;

CoreError truncated() { return CoreError::io(IoKind::UnexpectedEof, "segmento EWF truncado"); }

// Exactly len bytes at off of a segment file, or "segmento EWF truncado".
// The caller has bounded len.
void read_exact(const ByteSource& f, uint64_t off, std::span<uint8_t> out) {
  if (read_full(f, off, out) != out.size()) throw truncated();
}

Bytes read_exact(const ByteSource& f, uint64_t off, uint64_t len) {
  // A length that cannot lie inside the file never sizes a buffer.
  if (!bin::fits(f.size(), off, len)) throw truncated();
  Bytes b(len);
  read_exact(f, off, b);
  return b;
}

// The bytes of all files of a set. Every chunk a real set describes has its
// own table entry on disk (4 bytes in E01, 16 in Ex01), so more entries than
// the files could hold means tables read over and over (descriptors chained
// over the same bytes): refused before it fills memory.
uint64_t set_bytes(const std::vector<SourcePtr>& segments) {
  uint64_t total = 0;
  for (const SourcePtr& s : segments) {
    auto t = checked_add(total, s->size());
    total = t ? *t : UINT64_MAX;
  }
  return total;
}

// A zlib stream's output, at most `cap` bytes; what came out before a
// failure still counts.
Bytes inflate_text(ByteSpan data, uint64_t cap) {
  Bytes out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  uint8_t buf[64 << 10];
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(std::min<uint64_t>(data.size(), UINT32_MAX));
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < cap) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buf - z.avail_out;
    if (got == 0 && rc == Z_OK) break;
    out.insert(out.end(), buf, buf + std::min<uint64_t>(got, cap - out.size()));
  }
  inflateEnd(&z);
  return out;
}

// The case texts of an E01 set's first file: "header2" (UTF-16LE) when it
// gives any, else "header" (Windows-1252).
void read_header_section(const ByteSource& f, uint64_t data_start, uint64_t data_len, bool utf16,
                         EwfLayout& layout, bool& from_header2) {
  if (from_header2) return;
  Bytes z;
  try {
    z = read_exact(f, data_start, std::min(data_len, limits::kMaxEwfHeaderStored));
  } catch (const CoreError&) {
    return;  // the texts are not needed to read the image
  }
  const Bytes raw = inflate_text(z, limits::kMaxEwfHeaderText);
  const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  auto values = ewf::header_values(utf16 ? ewf::utf16_header_to_utf8(bytes) : ewf::cp1252_to_utf8(bytes));
  if (values.empty()) return;
  layout.case_info = std::move(values);
  from_header2 = utf16;
}

// Geometry gathered while walking.
struct Geometry {
  uint32_t bytes_per_sector = 0;
  uint64_t sectors = 0;
  uint64_t chunk_size = 0;
  uint64_t candidate = 0;  // media size the records promise
  uint64_t chunk_count = 0;  // chunks the E01 volume record promises
  bool closed = false;       // the last file of the set ends with "done"
};

// Lower-case hex of a digest the set stores; empty for all zeros, which is
// what a writer that computed none leaves.
std::string stored_digest_hex(ByteSpan d) {
  if (std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; })) return {};
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// "hash": the MD5 (16 bytes) of the disk; "digest": its MD5 and SHA-1 (20
// bytes). A section too short for them stores nothing.
void read_stored_digests(const ByteSource& f, uint64_t data_start, uint64_t data_len, bool digest,
                         EwfLayout& layout) {
  const Bytes d = read_exact(f, data_start, std::min<uint64_t>(data_len, 36));
  if (d.size() < 16) return;
  if (std::string md5 = stored_digest_hex(ByteSpan(d).first(16)); !md5.empty()) layout.stored_md5 = md5;
  if (digest && d.size() >= 36)
    if (std::string sha1 = stored_digest_hex(ByteSpan(d).subspan(16, 20)); !sha1.empty()) layout.stored_sha1 = sha1;
}

void walk_e01(const std::vector<SourcePtr>& segments, EwfLayout& layout, Geometry& g) {
  std::vector<EwfChunk>& chunks = layout.chunks;
  bool from_header2 = false;
  const uint64_t max_entries = set_bytes(segments) / 4;
  for (size_t s = 0; s < segments.size(); ++s) {
    const ByteSource& f = *segments[s];
    const uint64_t fsize = f.size();
    if (fsize < kE01FileHeader + kE01Descriptor) continue;  // keeps its place in the set
    uint64_t off = kE01FileHeader;
    uint64_t end_of_sectors = 0;
    g.closed = false;
    for (unsigned walked = 0; walked < limits::kMaxEwfSections; ++walked) {
      uint8_t d[kE01Descriptor];
      read_exact(f, off, d);
      size_t name_len = 0;
      while (name_len < 16 && d[name_len] != 0) ++name_len;
      const std::string_view type(reinterpret_cast<const char*>(d), name_len);
      const uint64_t next = le64(ByteSpan(d), kE01DescNext);
      const uint64_t size = le64(ByteSpan(d), kE01DescSize);
      const uint64_t data_start = off + kE01Descriptor;  // off + 76 <= fsize
      uint64_t data_len = size < kE01Descriptor ? 0 : size - kE01Descriptor;
      data_len = std::min(data_len, fsize - data_start);

      if ((type == "header" || type == "header2") && s == 0) {
        read_header_section(f, data_start, data_len, type == "header2", layout, from_header2);
      } else if ((type == "volume" || type == "disk") && s == 0) {
        Bytes v = read_exact(f, data_start, std::min<uint64_t>(data_len, 2048));
        if (v.size() >= 24) {
          const uint32_t per_chunk = le32(v, kVolSectorsPerChunk);
          const uint32_t bps = le32(v, kVolBytesPerSector);
          const uint64_t chunk = uint64_t{per_chunk} * bps;  // both u32: no overflow
          // A chunk size of 0 or past what any writer makes leaves the record
          // unusable: it sizes nothing and replaces nothing.
          if (chunk != 0 && chunk <= limits::kMaxEwfChunkBytes) {
            g.bytes_per_sector = bps;
            // The short record of the oldest layouts (94 bytes: EnCase 1,
            // SMART) counts sectors in 32 bits; what follows is other fields.
            g.sectors = v.size() < kVolumeRecord ? le32(v, kVolSectorCount) : le64(v, kVolSectorCount);
            g.chunk_size = chunk;
            g.chunk_count = le32(v, kVolChunkCount);
          }
        }
      } else if (type == "hash" || type == "digest") {
        read_stored_digests(f, data_start, data_len, type == "digest", layout);
      } else if (type == "sectors") {
        auto end = checked_add(off, size);
        end_of_sectors = end ? *end : UINT64_MAX;
      } else if (type == "table") {
        Bytes h = read_exact(f, data_start, std::min<uint64_t>(data_len, kTableHead));
        const uint32_t n = h.size() == kTableHead ? le32(h, kTableCount) : 0;
        if (n != 0) {
          const uint64_t base = le64(h, kTableBase);
          Bytes e = read_exact(f, off + kE01Descriptor + kTableHead, uint64_t{n} * 4);
          if (n > max_entries - chunks.size()) throw CoreError::message("tabela EWF inconsistente");
          chunks.reserve(chunks.size() + n);
          auto entry_offset = [&](uint32_t i) -> uint64_t {
            auto o = checked_add(base, le32(e, uint64_t{i} * 4) & kTableOffsetMask);
            if (!o) throw CoreError::message("tabela EWF inconsistente");
            return *o;
          };
          uint64_t start = entry_offset(0);
          // The oldest layouts (EnCase 1, SMART) have no "sectors" section:
          // the chunks follow the entries inside the table section itself,
          // and the last one ends where that section ends.
          const uint64_t entries_end = data_start + kTableHead + uint64_t{n} * 4;  // read above: inside the file
          const auto table_end = checked_add(off, size);
          const bool inside = table_end && start >= entries_end && start < *table_end;
          const uint64_t last_end = inside ? std::min(*table_end, fsize) : end_of_sectors;
          for (uint32_t i = 0; i < n; ++i) {
            const uint32_t raw = le32(e, uint64_t{i} * 4);
            const uint64_t end = i + 1 < n ? entry_offset(i + 1) : last_end;
            if (start >= end) throw CoreError::message("tabela EWF inconsistente");
            EwfChunk c;
            c.offset = start;
            c.stored = static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX));
            c.segment = static_cast<uint32_t>(s);
            c.kind = (raw & kTableCompressed) ? EwfChunkKind::Zlib : EwfChunkKind::RawChecked;
            chunks.push_back(c);
            start = end;
          }
        }
      }
      if (type == "done") g.closed = true;
      // "next" and "done" point at themselves; anything not forward ends the file.
      if (type == "done" || next == 0 || next <= off) break;
      auto next_end = checked_add(next, kE01Descriptor);
      if (!next_end || *next_end > fsize) break;
      off = next;
    }
  }
  if (g.chunk_size == 0) throw CoreError::message("cabeçalho de volume EWF ausente");
  g.candidate = saturating_mul(g.bytes_per_sector, g.sectors);
}

// Decimal digits with an optional leading "+", as the case texts write them.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto m = checked_mul(v, 10);
    auto a = m ? checked_add(*m, static_cast<uint64_t>(c - '0')) : std::nullopt;
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

// The text of a device-information or case-data section: zlib when it looks
// like a zlib stream, UTF-16LE either way. Only ASCII matters to the keys
// read, so every other code unit becomes a byte that matches nothing.
std::vector<std::string> section_lines(const Bytes& data) {
  Bytes text;
  if (data.size() >= 3 && data[0] == 0x78) text = inflate_text(data, limits::kMaxEx01TextBytes);
  if (text.empty()) text = data;
  std::string units;
  units.reserve(text.size() / 2);
  bool leading = true;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const uint16_t u = static_cast<uint16_t>(text[i] | (text[i + 1] << 8));
    if (leading && u == 0xFEFF) continue;
    leading = false;
    units.push_back(u < 0x80 ? static_cast<char>(u) : '\x01');
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= units.size()) {
    size_t lf = units.find('\n', start);
    std::string line = units.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> split_tabs(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t t = s.find('\t', start);
    out.push_back(s.substr(start, t == std::string_view::npos ? std::string_view::npos : t - start));
    if (t == std::string_view::npos) return out;
    start = t + 1;
  }
}

void read_case_text(const Bytes& data, uint32_t type, Geometry& g) {
  std::vector<std::string> lines = section_lines(data);
  if (lines.size() < 4) return;
  std::vector<std::string_view> keys = split_tabs(lines[2]);
  std::vector<std::string_view> values = split_tabs(lines[3]);
  for (size_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
    if (values[i].empty()) continue;
    auto v = parse_decimal(values[i]);
    if (type == kEx01DeviceInfo && keys[i] == "ts") {
      g.sectors = v ? *v : 0;
    } else if (type == kEx01DeviceInfo && keys[i] == "bp") {
      g.bytes_per_sector = v && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : 512;
    } else if (type == kEx01CaseData && keys[i] == "sb") {
      auto bytes = v ? checked_mul(*v, 512) : std::nullopt;
      g.chunk_size = bytes ? *bytes : 32768;
    }
  }
}

struct NumberedChunk {
  uint64_t number;
  EwfChunk chunk;
};

void walk_ex01(const std::vector<SourcePtr>& segments, std::vector<EwfChunk>& chunks, Geometry& g) {
  Bytes header = read_exact(*segments[0], 0, kEx01FileHeader);
  const EwfChunkKind codec = le16(header, kEx01Compression) == 2 ? EwfChunkKind::Bzip2 : EwfChunkKind::Zlib;
  // Chunk numbers come from the disk: they are kept beside their chunks and
  // sorted, never used to size anything.
  std::vector<NumberedChunk> numbered;
  const uint64_t max_entries = set_bytes(segments) / kEx01TableEntry;
  for (size_t s = 0; s < segments.size(); ++s) {
    const ByteSource& f = *segments[s];
    const uint64_t fsize = f.size();
    if (fsize < kEx01FileHeader + kEx01Descriptor) continue;
    uint64_t off = fsize - kEx01Descriptor;
    for (unsigned walked = 0; walked < limits::kMaxEx01Sections; ++walked) {
      uint8_t d[kEx01Descriptor];
      read_exact(f, off, d);
      const uint32_t type = le32(ByteSpan(d), 0);
      const uint64_t previous = le64(ByteSpan(d), kEx01DescPrevious);
      const uint64_t data_size = le64(ByteSpan(d), kEx01DescDataSize);
      const uint64_t data_start = data_size > off ? 0 : off - data_size;
      if ((type == kEx01DeviceInfo || type == kEx01CaseData) && s == 0) {
        try {
          read_case_text(read_exact(f, data_start, std::min(data_size, limits::kMaxEx01TextStored)), type, g);
        } catch (const CoreError&) {
          // an unreadable text section is skipped
        }
        if (g.bytes_per_sector != 0) {
          if (g.bytes_per_sector != 512 && g.chunk_size != 0)
            g.chunk_size = saturating_mul(g.bytes_per_sector, g.chunk_size / 512);
          g.candidate = saturating_mul(g.bytes_per_sector, g.sectors);
        }
      } else if (type == kEx01SectorTable) {
        Bytes t = read_exact(f, data_start, std::min(data_size, limits::kMaxEx01TableBytes));
        if (t.size() >= kEx01TableHead) {
          const uint64_t first = le64(t, 0);
          const uint32_t count = le32(t, 8);
          const uint64_t fit = (t.size() - kEx01TableHead) / kEx01TableEntry;
          if (std::min<uint64_t>(count, fit) > max_entries - numbered.size())
            throw CoreError::message("tabela EWF inconsistente");
          for (uint64_t i = 0; i < count && i < fit; ++i) {
            auto number = checked_add(first, i);
            if (!number) break;
            const uint64_t at = kEx01TableHead + i * kEx01TableEntry;
            const uint32_t flags = le32(t, at + 12);
            EwfChunk c;
            c.offset = le64(t, at);
            c.stored = le32(t, at + 8);
            c.segment = static_cast<uint32_t>(s);
            c.kind = (flags & kEx01ChunkPattern)      ? EwfChunkKind::Pattern
                     : (flags & kEx01ChunkCompressed) ? codec
                     : (flags & kEx01ChunkChecksum)   ? EwfChunkKind::RawChecked
                                                      : EwfChunkKind::Raw;
            numbered.push_back({*number, c});
          }
        }
      }
      if (previous == 0 || previous >= off) break;
      off = previous;
    }
  }
  if (g.chunk_size == 0) g.chunk_size = 32768;
  if (g.chunk_size > limits::kMaxEwfChunkBytes) throw CoreError::message("cabeçalho de volume EWF ausente");
  // The table read last describes a chunk: stable order keeps the reading
  // order among equal numbers, and the last of each run wins.
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const NumberedChunk& a, const NumberedChunk& b) { return a.number < b.number; });
  chunks.reserve(numbered.size());
  for (size_t i = 0; i < numbered.size(); ++i) {
    if (i + 1 < numbered.size() && numbered[i + 1].number == numbered[i].number) continue;
    if (numbered[i].number != chunks.size())
      throw CoreError::message("segmento Ex01 ausente: sequência de chunks com lacuna");
    chunks.push_back(numbered[i].chunk);
  }
}

}  // namespace

EwfLayout read_ewf_layout(std::vector<SourcePtr> segments) {
  if (segments.empty()) throw truncated();
  uint8_t sig[8];
  read_exact(*segments[0], 0, sig);
  EwfLayout layout;
  Geometry g;
  if (std::memcmp(sig, kE01Signature, 8) == 0) walk_e01(segments, layout, g);
  else if (std::memcmp(sig, kEx01Signature, 8) == 0) walk_ex01(segments, layout.chunks, g);
  else throw CoreError::message("não é uma imagem EWF (E01/Ex01)");
  if (layout.chunks.empty()) throw CoreError::message("imagem EWF sem tabela de chunks");
  // An image whose records promise more than its tables hold is read as far
  // as the tables go, and says how much it promised: a set with a segment
  // missing is not the disk it describes.
  const uint64_t described = saturating_mul(layout.chunks.size(), g.chunk_size);
  layout.chunk_size = g.chunk_size;
  layout.media_size = g.candidate != 0 && g.candidate <= described ? g.candidate : described;
  if (g.candidate > described || g.chunk_count > layout.chunks.size())
    layout.promised_size = std::max(g.candidate, saturating_mul(g.chunk_count, g.chunk_size));
  layout.closed = g.closed;
  layout.segments = std::move(segments);
  return layout;
}

std::vector<SourcePtr> find_ewf_segments(const std::string& path, std::vector<std::string>* names) {
  std::vector<SourcePtr> files;
  files.push_back(open_file_source(path));
  std::string current = path;
  if (names) names->assign(1, path);
  // The names only grow (E01 … ZZZ, Ex01 … Ex99), so the walk ends.
  while (auto next = ewf::next_segment_path(current)) {
    struct stat st;
    if (::stat(next->c_str(), &st) != 0) break;
    try {
      files.push_back(open_file_source(*next));
    } catch (const CoreError&) {
      break;  // the set ends before a file that will not open
    }
    current = *next;
    if (names) names->push_back(current);
  }
  return files;
}

std::shared_ptr<EwfSource> open_ewf(const std::string& path, bool allow_incomplete) {
  std::vector<std::string> names;
  EwfLayout layout = read_ewf_layout(find_ewf_segments(path, &names));
  std::optional<std::string> incomplete;
  if (layout.promised_size != 0) {
    // The file after the last one found is the one missing, unless the last
    // closed the set (then its tables simply hold less than it promised).
    const std::optional<std::string> missing = layout.closed ? std::nullopt : ewf::next_segment_path(names.back());
    const std::string sizes = "o volume descreve " + std::to_string(layout.promised_size) +
                              " bytes; os segmentos presentes guardam " + std::to_string(layout.media_size);
    if (!allow_incomplete)
      throw CoreError::message("imagem EWF incompleta: " +
                               (missing ? "falta o segmento " + *missing + " (" + sizes + ")" : sizes));
    incomplete = "Imagem EWF incompleta, aberta a pedido" + (missing ? ": falta o segmento " + *missing : std::string()) +
                 "; " + sizes + ". Só essa parte é lida, e nenhum hash desta origem é o hash da imagem.";
  }
  auto src = std::make_shared<EwfSource>(std::move(layout));
  src->set_incomplete(std::move(incomplete));
  return src;
}

}  // namespace zelto
