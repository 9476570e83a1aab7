// Matroska/WebM and Ogg files carry no length in their first bytes. A
// Matroska file is sized by its Segment element when that is sized, checked
// by a walk over the segment's children and every cluster's blocks, else by
// walking the segment's children; an Ogg file by walking its pages, each
// checked by its own CRC, until every logical stream has ended.

#include <array>
#include <set>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr size_t kEbmlHeadBytes = 4096;
constexpr uint64_t kMaxEbmlElements = 2'000'000;
constexpr std::string_view kSegmentId("\x18\x53\x80\x67", 4);

// An EBML variable-length number at `at` of `b`.
struct Vint {
  uint64_t value;
  size_t length;
  bool all_ones;  // every value bit set: an element of unknown size
};
std::optional<Vint> ebml_number(ByteSpan b, size_t at) {
  if (at >= b.size() || b[at] == 0) return std::nullopt;
  const uint8_t first = b[at];
  size_t length = 1;
  while (!(first & (0x80 >> (length - 1)))) ++length;
  if (length > b.size() - at) return std::nullopt;
  uint64_t value = first & (0xFFu >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 8) | b[at + i];
  const uint64_t ones = (uint64_t{1} << (7 * length)) - 1;
  return Vint{value, length, value == ones};
}

// The element at `at`: its ID (1 to 4 bytes, the marker bits kept), where
// its data starts and its size; nothing where no element head can stand.
struct EbmlElement {
  uint32_t id = 0;
  uint64_t data = 0;
  Vint size{};
};
std::optional<EbmlElement> ebml_element(carve::WindowReader& reader, uint64_t at) {
  std::array<uint8_t, 16> eb{};
  const size_t n = reader.read(at, eb);
  if (n < 2 || eb[0] < 0x10) return std::nullopt;
  const ByteSpan e(eb.data(), n);
  const size_t id_length = eb[0] >= 0x80 ? 1 : eb[0] >= 0x40 ? 2 : eb[0] >= 0x20 ? 3 : 4;
  if (id_length >= n) return std::nullopt;
  uint32_t id = 0;
  for (size_t i = 0; i < id_length; ++i) id = (id << 8) | eb[i];
  const auto size = ebml_number(e, id_length);
  if (!size) return std::nullopt;
  return EbmlElement{id, at + id_length + size->length, *size};
}

// The children a segment holds, and those a cluster holds.
bool segment_child(uint32_t id) {
  switch (id) {
    case 0x114D9B74: case 0x1549A966: case 0x1654AE6B: case 0x1F43B675: case 0x1C53BB6B:
    case 0x1941A469: case 0x1043A770: case 0x1254C367: case 0xEC: case 0xBF: return true;
    default: return false;
  }
}
bool cluster_child(uint32_t id) {
  switch (id) {
    case 0xE7: case 0x5854: case 0xA7: case 0xAB: case 0xA3: case 0xA0: case 0xAF: case 0xEC: case 0xBF:
      return true;
    default: return false;
  }
}

// A walk over a sized segment's children, and each cluster's, which must be
// elements a segment or a cluster holds and end exactly at the segment's
// end. Where it breaks, the file's parts no longer hold.
struct SegmentWalk {
  carve::WindowReader& reader;
  uint64_t elements = 0;
  uint64_t broke_at = 0;
  bool overrun = false;
  bool attachments = false;

  bool fail(uint64_t at, bool past_end) {
    broke_at = at;
    overrun = past_end;
    return false;
  }

  // Walks from `at` to `to`; `at` ends where the walk stopped.
  bool walk(uint64_t& at, uint64_t to, bool in_cluster, bool unsized = false) {
    while (at < to) {
      if (++elements > kMaxEbmlElements) return fail(at, false);
      const auto e = ebml_element(reader, at);
      if (!e) return fail(at, false);
      if (!(in_cluster ? cluster_child(e->id) : segment_child(e->id))) {
        // A cluster of unknown size ends where the next one (or any other
        // child of the segment) begins.
        if (unsized && segment_child(e->id)) return true;
        return fail(at, false);
      }
      if (in_cluster && e->size.all_ones) return fail(at, false);
      if (e->id == 0x1941A469) attachments = true;
      if (e->id == 0x1F43B675 && e->size.all_ones) {
        // Live recordings leave their clusters unsized: their blocks run on
        // to the next cluster.
        uint64_t inner = e->data;
        if (!walk(inner, to, true, true)) return false;
        at = inner;
        continue;
      }
      const auto end = checked_add(e->data, e->size.value);
      if (!end || *end > to) return fail(at, true);
      if (e->id == 0x1F43B675) {
        uint64_t inner = e->data;
        if (!walk(inner, *end, true)) return false;
      }
      at = *end;
    }
    return true;
  }
};

// Ogg's page checksum: CRC-32 of polynomial 04C11DB7, most significant bit
// first, starting at 0, over the page with its checksum field zeroed.
constexpr std::array<uint32_t, 256> kOggCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}();

uint32_t ogg_crc(uint32_t crc, ByteSpan bytes) {
  for (uint8_t b : bytes) crc = (crc << 8) ^ kOggCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

// The largest page: its header, a full segment table and 255 full segments.
constexpr size_t kMaxOggPage = 27 + 255 + 255 * 255;

}  // namespace

CarveAnswer walk_matroska(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    Bytes buf(carve::buffer_for(src, offset, kEbmlHeadBytes));
    buf.resize(read_full(src, offset, buf));
    const ByteSpan head(buf);
    const auto header_size = ebml_number(head, 4);
    if (!header_size) return std::nullopt;
    const uint64_t data_start = 4 + header_size->length;
    const auto h = checked_add(data_start, header_size->value);
    if (!h) return std::nullopt;
    // The document type lies among the header's data bytes.
    const ByteSpan header_data = head.subspan(data_start, std::min<uint64_t>(*h, head.size()) - data_start);
    const std::string_view ext = carve::find_bytes(header_data, "webm") ? "webm" : "mkv";
    if (*h > head.size() || !carve::has(head, static_cast<size_t>(*h), kSegmentId)) return std::nullopt;
    const auto segment = ebml_number(head, static_cast<size_t>(*h) + 4);
    if (!segment) return std::nullopt;
    const uint64_t segment_data = *h + 4 + segment->length;
    if (!segment->all_ones) {
      const auto end = checked_add(segment_data, segment->value);
      if (end && *end <= max_size) {
        carve::WindowReader walker(src, offset);
        SegmentWalk w{walker};
        uint64_t at = segment_data;
        if (w.walk(at, *end, false)) {
          if (*end > carve::bytes_left(src, offset))
            return CarveHit{ext, carve::bytes_left(src, offset), Confidence::Low, carve_note::kPartsBroken};
          return CarveHit{ext, *end, Confidence::High, {}, w.attachments ? Embeds::Anything : Embeds::Nothing};
        }
        if (w.overrun || w.broke_at <= segment_data)
          return CarveHit{ext, *end, Confidence::Low, carve_note::kPartsMismatch};
        return CarveHit{ext, w.broke_at, Confidence::Low, carve_note::kPartsBroken};
      }
    }
    // An unsized segment (written to a pipe) or one claiming more than the
    // caller accepts: its children, as far as they hold together.
    carve::WindowReader reader(src, offset);
    uint64_t at = segment_data;
    for (uint64_t elements = 0; elements < kMaxEbmlElements; ++elements) {
      std::array<uint8_t, 16> eb{};
      const size_t n = reader.read(at, eb);
      if (n < 6 || eb[0] < 0x10) break;
      const ByteSpan e(eb.data(), n);
      const size_t id_length = eb[0] >= 0x80 ? 1 : eb[0] >= 0x40 ? 2 : eb[0] >= 0x20 ? 3 : 4;
      const auto size = ebml_number(e, id_length);
      if (!size || size->all_ones) break;
      const auto end = checked_add(at + id_length + size->length, size->value);
      if (!end || *end > max_size) break;
      at = *end;
    }
    return CarveHit{ext, at, Confidence::Low};
  });
}

CarveAnswer walk_ogg(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    carve::WindowReader reader(src, offset);
    std::set<uint32_t> serials;
    uint64_t ended = 0, pages = 0, at = 0;
    bool complete = false, damaged = false;
    Bytes page(kMaxOggPage);
    for (;;) {
      const std::span<uint8_t> head = std::span<uint8_t>(page).first(27);
      if (reader.read(at, head) < head.size() || !carve::has(head, 0, "OggS") || page[4] != 0) break;
      const size_t entries = page[26];
      const std::span<uint8_t> table = std::span<uint8_t>(page).subspan(27, entries);
      if (reader.read(at + 27, table) < entries) break;
      uint64_t body = 0;
      for (uint8_t lacing : table) body += lacing;
      const uint64_t end = at + 27 + entries + body;
      const uint32_t serial = le32(page, 14);
      if (!serials.contains(serial)) {
        if (serials.size() == limits::kMaxCarveOggStreams) break;
        serials.insert(serial);
      }
      if (end > max_size) return std::nullopt;
      // The page's checksum covers its header, table and body: a page cut or
      // written over ends the file at the page before it.
      const std::span<uint8_t> data = std::span<uint8_t>(page).subspan(27 + entries, static_cast<size_t>(body));
      if (reader.read(at + 27 + entries, data) < data.size()) break;
      const uint32_t stored = le32(page, 22);
      std::fill_n(page.begin() + 22, 4, uint8_t{0});
      if (ogg_crc(0, ByteSpan(page.data(), static_cast<size_t>(end - at))) != stored) {
        damaged = true;
        break;
      }
      ++pages;
      at = end;
      if ((page[5] & 0x04) && ++ended >= serials.size()) {
        complete = true;
        break;
      }
    }
    if (pages < 2) return std::nullopt;
    if (complete) return CarveHit{"ogg", at, Confidence::High};
    return CarveHit{"ogg", at, Confidence::Low, damaged ? carve_note::kChecksumMismatch : std::string_view{}};
  });
}

}  // namespace zelto
