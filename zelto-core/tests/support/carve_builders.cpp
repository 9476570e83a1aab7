/*
 * Builds small files of the carved formats in memory and probes them. Many builders append to a
 * ByteWriter through chained calls; those with fields at fixed offsets, such as the OLE and PE
 * ones, patch a zeroed buffer instead. Lengths, offsets and checksums are mostly computed from
 * bytes already laid down, so a part must be finished before the field that measures it. The
 * results can be probed from a plain buffer or, for large sizes, through SparseSource, and
 * describe() turns the answer into text.
 */
#include "support/carve_builders.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "signatures/probe.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace {

// The bitwise, reflected CRC-32 that PNG, ZIP and 7z share. Subtracting the low bit from zero
// gives a mask of all ones or all zeros, so the polynomial is applied only when that bit is set.
// Empty data gives 0.
uint32_t crc32_ieee(ByteSpan data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

}  // namespace

std::string describe(const CarveAnswer& a) {
  if (!a) return "none";
  static constexpr const char* kConf[] = {"low", "medium", "high"};
  // The confidence's numeric value is the index, so the enum has to run low, medium, high from
  // zero.
  return std::string(a->ext) + " " + std::to_string(a->size) + " " + kConf[static_cast<int>(a->confidence)];
}

ByteWriter& ByteWriter::raw(std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  return *this;
}
ByteWriter& ByteWriter::raw(ByteSpan s) {
  b.insert(b.end(), s.begin(), s.end());
  return *this;
}
ByteWriter& ByteWriter::fill(size_t n, uint8_t v) {
  b.insert(b.end(), n, v);
  return *this;
}
// The integer writers take 64 bits and drop what does not fit: le16(0x12345) appends 45 23.
ByteWriter& ByteWriter::le16(uint64_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::le32(uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::le64(uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::be16(uint64_t v) {
  for (int i = 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::be32(uint64_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::be64(uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- JPEG

Bytes jpeg_segment(uint8_t marker, size_t payload) {
  ByteWriter w;
  // The length field counts its own two bytes but not the marker: a payload of 14 is stated as 16
  // and the segment takes 18 bytes.
  w.raw(std::string_view("\xFF", 1)).fill(1, marker).be16(payload + 2).fill(payload, 0x11);
  return w.b;
}

Bytes jpeg_entropy(size_t n, uint64_t seed) {
  Bytes e = random_bytes(n, seed);
  // A chance FF could read as a marker and end the scan early, so each one is replaced.
  for (auto& c : e)
    if (c == 0xFF) c = 0x7F;
  return e;
}

Bytes jpeg_head() {
  // The payload sizes are those of real segments, for example 65 for a quantisation table (an id
  // byte and 64 entries) and 15 for a frame header of three components (6 + 3 * 3). The contents
  // are only filler.
  return concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xE0, 14), jpeg_segment(0xDB, 65), jpeg_segment(0xC0, 15),
                 jpeg_segment(0xC4, 29), jpeg_segment(0xDA, 10)});
}

Bytes jpeg_file(size_t entropy) {
  Bytes e = jpeg_entropy(entropy, 42);
  // Stuffed FF 00 and a restart marker inside the data: neither ends the scan.
  if (e.size() >= 8) {
    // These overwrite cleaned bytes rather than insert new ones, so the scan keeps its length;
    // data shorter than eight bytes gets neither.
    e[2] = 0xFF, e[3] = 0x00;
    e[5] = 0xFF, e[6] = 0xD3;
  }
  return concat({jpeg_head(), e, Bytes{0xFF, 0xD9}});
}

// ---- PNG

Bytes png_signature() { return Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

Bytes png_chunk(std::string_view type, size_t data_len) {
  ByteWriter body;
  body.raw(type).fill(data_len, 0x22);
  ByteWriter w;
  // The CRC covers the type and the data but not the length, hence the separate body.
  w.be32(data_len).raw(body.b).be32(crc32_ieee(body.b));
  return w.b;
}

Bytes png_file(size_t idat) {
  return concat({png_signature(), png_chunk("IHDR", 13), png_chunk("IDAT", idat), png_chunk("IEND", 0)});
}

// ---- GIF

Bytes gif_file(size_t data) {
  ByteWriter w;
  // In the flag byte the top bit announces a table and the low three bits n give 2^(n+1) colours:
  // 0x81 means 4 colours, the 12 bytes below, and 0x80 further down means 2 colours, 6 bytes.
  w.raw("GIF89a").le16(4).le16(4).fill(1, 0x81).fill(2, 0);  // 4-colour global table
  w.fill(12, 0x33);
  w.raw(std::string_view("\x21\xF9\x04\x00\x00\x00\x00\x00", 8));  // graphic control
  w.fill(1, 0x2C).le16(0).le16(0).le16(4).le16(4).fill(1, 0x80);   // 2-colour local table
  w.fill(6, 0x44).fill(1, 0x02);
  // The image's 16 pixels in LZW codes of a 2-bit minimum code size: clear,
  // 0, then strings of 2, 3, 4 and 5 zeros and a last 0, and the end code;
  // the bytes after the end code are never read.
  const std::array<uint8_t, 4> codes = {0x84, 0x8F, 0x09, 0x05};
  for (size_t at = 0; data > 0;) {
    // A sub-block holds at most 255 bytes after its length byte, so 300 bytes become blocks of 255
    // and 45. `data` does not count the length bytes.
    const size_t k = std::min<size_t>(data, 255);
    w.fill(1, static_cast<uint8_t>(k));
    // The codes all go at the front of the first sub-block: `lead` is 4 there and 0 in later ones.
    // With `data` below 4 they are cut short.
    const size_t lead = at < codes.size() ? std::min(k, codes.size() - at) : 0;
    w.raw(ByteSpan(codes).subspan(std::min(at, codes.size()), lead)).fill(k - lead, 0x55);
    at += lead;
    data -= k;
  }
  // An empty sub-block ends the image data; the trailer byte follows.
  w.fill(1, 0x00).fill(1, 0x3B);
  return w.b;
}

// ---- PDF

namespace {

std::string pdf_text() {
  std::string s = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> at;
  // The cross-reference table needs each object's byte offset, so it is noted just before the
  // object is appended.
  at.push_back(s.size());
  s += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  at.push_back(s.size());
  s += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  at.push_back(s.size());
  s += "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n";
  const size_t xref = s.size();
  s += "xref\n0 4\n0000000000 65535 f \n";
  char line[32];
  for (size_t a : at) {
    // Table entries must be exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter, a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    s += line;
  }
  s += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return s;
}

}  // namespace

Bytes pdf_file() {
  const std::string s = pdf_text();
  return Bytes(s.begin(), s.end());
}

Bytes pdf_updated() {
  std::string s = pdf_text();
  // The last "startxref" holds the old table's offset; the 10 skips that word and its newline. It
  // becomes /Prev, through which a reader still finds objects 1 to 3.
  const size_t prev = s.rfind("startxref\n") + 10;
  const std::string prev_xref = s.substr(prev, s.find('\n', prev) - prev);
  const size_t obj = s.size();
  s += "4 0 obj\n<< /Producer (incremental update) >>\nendobj\n";
  const size_t xref = s.size();
  char line[32];
  std::snprintf(line, sizeof line, "%010zu 00000 n \n", obj);
  // Two subsections: entry 0 alone, then object 4 alone, as the update adds nothing else.
  s += "xref\n0 1\n0000000000 65535 f \n4 1\n" + std::string(line);
  s += "trailer\n<< /Size 5 /Root 1 0 R /Info 4 0 R /Prev " + prev_xref + " >>\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  return Bytes(s.begin(), s.end());
}

// ---- ZIP

Bytes zip_file(const std::vector<ZipMember>& members, std::string_view comment) {
  ByteWriter w, dir;
  for (const auto& m : members) {
    const uint32_t crc = crc32_ieee(m.data);
    // The directory entry must name the offset of its local header, so this is taken before the
    // header is written. Both buffers grow in step, and the directory is appended after the last
    // member.
    const size_t local = w.size();
    w.raw("PK\x03\x04").le16(20).le16(0).le16(0).le16(0).le16(0).le32(crc);
    // Members are stored, so the packed and unpacked sizes are the same number.
    w.le32(m.data.size()).le32(m.data.size()).le16(m.name.size()).le16(0).raw(m.name).raw(m.data);
    dir.raw("PK\x01\x02").le16(20).le16(20).le16(0).le16(0).le16(0).le16(0).le32(crc);
    dir.le32(m.data.size()).le32(m.data.size()).le16(m.name.size()).le16(0).le16(0).le16(0).le16(0).le32(0);
    dir.le32(local).raw(m.name);
  }
  const size_t dir_offset = w.size();
  w.raw(dir.b);
  w.raw("PK\x05\x06").le16(0).le16(0).le16(members.size()).le16(members.size());
  w.le32(dir.size()).le32(dir_offset).le16(comment.size()).raw(comment);
  return w.b;
}

// ---- ISO-BMFF

Bytes iso_box(std::string_view type, uint64_t length, bool large) {
  ByteWriter w;
  // A 32-bit length of 1 says that the real length follows the type in 64 bits, which makes the
  // header 16 bytes instead of 8. `length` must cover its header, or the unsigned fill count wraps
  // round.
  if (large) w.be32(1).raw(type).be64(length).fill(length - 16, 0);
  else w.be32(length).raw(type).fill(length - 8, 0);
  return w.b;
}

Bytes iso_ftyp(std::string_view brand) {
  ByteWriter w;
  // The stated 20 bytes hold only for a brand of four characters.
  w.be32(20).raw("ftyp").raw(brand).be32(0).raw(brand);
  return w.b;
}

Bytes iso_file(std::string_view brand) { return concat({iso_ftyp(brand), iso_box("moov", 100), iso_box("mdat", 1000)}); }

// ---- header-sized formats

Bytes riff_file(std::string_view form, uint32_t length) {
  ByteWriter w;
  w.raw("RIFF").le32(length).raw(form);
  // The chunks each form needs, the last one filling the declared length.
  const auto last = [&](std::string_view id, uint32_t room, ByteSpan head) {
    // `room` includes the chunk's 8-byte header; an odd chunk gets a pad byte that no length
    // counts. A WAVE of length 45 leaves room 17, so 9 data bytes and one pad, and the file is 54
    // bytes long.
    w.raw(id).le32(room - 8).raw(head).fill(room - 8 - head.size(), 0x5A).fill(room & 1, 0);
  };
  if (form == "WAVE" && length >= 4 + 24 + 8) {
    w.raw("fmt ").le32(16).le16(1).le16(1).le32(8000).le32(8000).le16(1).le16(8);
    last("data", length - 4 - 24, {});
  } else if (form == "WEBP" && length >= 4 + 8 + 10) {
    const Bytes key = {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x10, 0x00, 0x10, 0x00};
    last("VP8 ", length - 4, key);
  } else if (form == "AVI " && length >= 4 + 76 + 12 + 8) {
    w.raw("LIST").le32(4 + 8 + 56).raw("hdrl").raw("avih").le32(56).fill(56, 0);
    // The header list took 76 bytes (12 for the list, 8 + 56 for its chunk) and the movie list
    // gets the rest. Length 200 leaves 120, stated as 112, with a last chunk of 108 including its
    // header.
    const uint32_t movi = length - 4 - 76;
    w.raw("LIST").le32(movi - 8).raw("movi");
    last("00dc", movi - 12, {});
  } else {
    w.fill(length > 4 ? length - 4 : 0, 0).fill(length & 1, 0);
  }
  return w.b;
}

Bytes bmp_file(uint32_t info_size, uint32_t width, uint32_t height) {
  // Rows are padded to a multiple of four bytes: a width of 4 gives 12, a width of 5 gives 16.
  const uint32_t row = (width * 3 + 3) / 4 * 4;
  const uint32_t total = 14 + info_size + row * height;
  ByteWriter w;
  w.raw("BM").le32(total).le32(0).le32(14 + info_size).le32(info_size);
  if (info_size >= 12) {
    // The size field already written is the info header's first four bytes, so offsets in `info`
    // are 4 less than in the header itself. The 12-byte form has 16-bit dimensions, the forms from
    // 40 bytes on 32-bit ones; sizes between stay zero.
    Bytes info(info_size - 4, 0);
    if (info_size == 12) {
      put_le16(info, 0, width), put_le16(info, 2, height), put_le16(info, 4, 1), put_le16(info, 6, 24);
    } else if (info_size >= 40) {
      put_le32(info, 0, width), put_le32(info, 4, height), put_le16(info, 8, 1), put_le16(info, 10, 24);
    }
    w.raw(info);
  }
  w.fill(row * height, 0x66);
  return w.b;
}

Bytes sqlite_header(uint16_t page_field, uint32_t pages, uint32_t counter, uint32_t valid_for) {
  ByteWriter w;
  w.raw(std::string_view("SQLite format 3\0", 16)).be16(page_field);
  w.fill(1, 1).fill(1, 1).fill(1, 0).fill(1, 64).fill(1, 32).fill(1, 32);
  // SQLite believes the stored page count only when the change counter equals the
  // version-valid-for number, so passing two different numbers makes the count stale.
  w.be32(counter).be32(pages).fill(92 - 32, 0).be32(valid_for).be32(3045001);
  return w.b;
}

Bytes sevenzip_file(uint64_t next_offset, uint64_t next_size) {
  ByteWriter start;
  // Only the 32-byte signature header is made; whatever `next_offset` points to, counted from byte
  // 32, is left to the caller.
  start.le64(next_offset).le64(next_size).le32(0x12345678);
  ByteWriter w;
  w.raw("7z\xBC\xAF\x27\x1C").fill(1, 0).fill(1, 4).le32(crc32_ieee(start.b)).raw(start.b);
  return w.b;
}

Bytes sqlite_file(uint16_t page_field, uint32_t pages) {
  // 65536 does not fit the 16-bit field, so the format writes it as 1. The content start below has
  // the same limit and uses 0 for it.
  const size_t page = page_field == 1 ? 65536 : page_field;
  Bytes f = sqlite_header(page_field, pages);
  f.resize(page * pages, 0);
  // Page 1: the schema's table b-tree, an empty leaf.
  f[100] = 13;
  const size_t content = page == 65536 ? 0 : page;
  f[105] = static_cast<uint8_t>(content >> 8), f[106] = static_cast<uint8_t>(content);
  if (pages > 1) {
    // Every other page is free: a trunk at page 2 listing the rest.
    put_be32(f, 32, 2);
    put_be32(f, 36, pages - 1);
    // The trunk page holds the next trunk (zero, none), the number of leaves and then their page
    // numbers. With 5 pages the header counts 4 free ones and the trunk lists 3: pages 3, 4 and 5.
    put_be32(f, page + 4, pages - 2);
    for (uint32_t n = 3; n <= pages; ++n) put_be32(f, page + 8 + 4 * (n - 3), n);
  }
  return f;
}

Bytes sevenzip_archive(const Bytes& packed, const Bytes& end_header) {
  ByteWriter start;
  // The offset is the packed size because it counts from the end of the signature header. The end
  // header's CRC goes in first, since the start header's own CRC covers it.
  start.le64(packed.size()).le64(end_header.size()).le32(crc32_ieee(end_header));
  ByteWriter w;
  w.raw("7z\xBC\xAF\x27\x1C").fill(1, 0).fill(1, 4).le32(crc32_ieee(start.b)).raw(start.b).raw(packed).raw(end_header);
  return w.b;
}

// ---- OLE

Bytes ole_file(uint32_t used_sectors, const std::vector<std::string>& streams, uint16_t shift) {
  const size_t sector = size_t{1} << shift;
  // The header fills one sector's space, so sector n starts at (n + 1) * sector: with shift 9 the
  // directory, sector 1, is at byte 1024.
  Bytes f(sector * (used_sectors + 1), 0);
  const uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(f.data(), magic, 8);
  put_le16(f, 24, 0x3E), put_le16(f, 26, shift == 12 ? 4 : 3), put_le16(f, 28, 0xFFFE), put_le16(f, 30, shift);
  put_le16(f, 32, 6), put_le32(f, 44, 1), put_le32(f, 48, 1), put_le32(f, 56, 4096);
  put_le32(f, 60, 0xFFFFFFFE), put_le32(f, 68, 0xFFFFFFFE);
  for (int i = 0; i < 109; ++i) put_le32(f, 76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  // FAT at sector 0: itself, the directory (sector 1), then one chain.
  // The directory's and the root's chains account for every used sector.
  const size_t fat = sector;
  // One FAT sector has sector / 4 entries, 128 for shift 9, so `used_sectors` must not exceed
  // that. All start as free and the used ones are then overwritten: with 5 used sectors the chain
  // runs 2, 3, 4, end.
  for (size_t i = 0; i < sector / 4; ++i) put_le32(f, fat + 4 * i, 0xFFFFFFFF);
  put_le32(f, fat, 0xFFFFFFFD);
  put_le32(f, fat + 4, 0xFFFFFFFE);
  for (uint32_t i = 2; i < used_sectors; ++i) put_le32(f, fat + 4 * i, i + 1 < used_sectors ? i + 1 : 0xFFFFFFFE);
  // Directory at sector 1: Root Entry and the streams, 128 bytes each.
  std::vector<std::string> names = {"Root Entry"};
  names.insert(names.end(), streams.begin(), streams.end());
  // Names whose entry would pass the end of the file are left out.
  for (size_t e = 0; e < names.size() && 2 * sector + 128 * (e + 1) <= f.size(); ++e) {
    const size_t at = 2 * sector + 128 * e;
    for (size_t i = 0; i < names[e].size() && i < 31; ++i) f[at + 2 * i] = static_cast<uint8_t>(names[e][i]);
    // The name length is in bytes and counts the closing zero: "Root Entry" gives 22.
    put_le16(f, at + 64, 2 * (names[e].size() + 1));
    f[at + 66] = e == 0 ? 5 : 2;
    // The chain is the root's: the store of small streams. The streams
    // themselves are empty.
    const bool chain = e == 0 && used_sectors > 2;
    put_le32(f, at + 116, chain ? 2 : 0xFFFFFFFE);
    put_le32(f, at + 120, chain ? static_cast<uint32_t>((used_sectors - 2) * sector) : 0);
  }
  return f;
}

// ---- MP3

Bytes mp3_frame(uint8_t b1, uint8_t b2, size_t length) {
  Bytes f(length, 0);
  f[0] = 0xFF, f[1] = b1, f[2] = b2, f[3] = 0xC4;
  return f;
}

Bytes mp3_file(size_t frames, bool id3v1, size_t tag_bytes) {
  ByteWriter w;
  w.raw("ID3").fill(1, 3).fill(1, 0).fill(1, 0);
  // The tag size is stored in four bytes of seven bits each, top bit clear: 200 becomes 0, 0, 1,
  // 72.
  for (int s = 21; s >= 0; s -= 7) w.fill(1, static_cast<uint8_t>((tag_bytes >> s) & 0x7F));
  w.fill(tag_bytes, 0);
  // The length follows from the header: 144 * 128000 / 44100, rounded down, is 417.
  const Bytes frame = mp3_frame(0xFB, 0x90, 417);  // 128 kbit/s, 44.1 kHz, no padding
  for (size_t i = 0; i < frames; ++i) w.raw(frame);
  if (id3v1) w.raw("TAG").fill(125, 0x20);
  return w.b;
}

// ---- PE

Bytes pe_file(const std::vector<PeSection>& sections, uint16_t characteristics) {
  const size_t pe = 0x80;
  // Without the optional header the section table starts at 0x98 rather than 0x178.
  const uint16_t opt = sections.size() > 80 ? 0 : 224;
  uint64_t end = pe + 24 + opt + 40 * sections.size();
  // The file ends at its farthest section, which need not be the last in the list. The sum is
  // taken in 64 bits so that a pointer and size near 4 GiB do not wrap.
  for (const auto& s : sections) end = std::max<uint64_t>(end, uint64_t{s.pointer} + s.size);
  Bytes f(end, 0);
  f[0] = 'M', f[1] = 'Z';
  put_le32(f, 60, pe);
  std::memcpy(f.data() + pe, "PE\0\0", 4);
  put_le16(f, pe + 4, 0x14C), put_le16(f, pe + 6, sections.size()), put_le16(f, pe + 20, opt);
  put_le16(f, pe + 22, characteristics);
  if (opt != 0) {
    // A 32-bit optional header: sections aligned to 512 bytes after 1 KiB
    // of headers.
    put_le16(f, pe + 24, 0x10B), put_le32(f, pe + 24 + 36, 0x200), put_le32(f, pe + 24 + 60, 0x400);
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t at = pe + 24 + opt + 40 * i;
    std::memcpy(f.data() + at, ".text\0\0\0", 8);
    put_le32(f, at + 16, sections[i].size), put_le32(f, at + 20, sections[i].pointer);
  }
  return f;
}

// ---- sources

SparseSource& SparseSource::put(uint64_t at, ByteSpan bytes) {
  // A second put at the same offset replaces the first. Where pieces overlap, the one that starts
  // later wins in reads, whatever the order of the puts, because the map is walked by offset.
  pieces_[at] = Bytes(bytes.begin(), bytes.end());
  return *this;
}

size_t SparseSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  std::fill_n(out.begin(), n, 0);
  for (const auto& [start, bytes] : pieces_) {
    // The part shared by the piece and the read, in source offsets. A read of 50 bytes at 100 over
    // a 10-byte piece at 120 copies to out + 20.
    const uint64_t lo = std::max(start, offset), hi = std::min(start + bytes.size(), offset + n);
    if (lo < hi) std::memcpy(out.data() + (lo - offset), bytes.data() + (lo - start), hi - lo);
  }
  return n;
}

CarveAnswer probe_bytes(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  std::array<uint8_t, kProbeHeaderBytes> head{};
  const size_t n = read_full(src, offset, head);
  // Near the end of the source fewer bytes are read, and the probe is given only those, not the
  // buffer's zero filling.
  return probe_signature(src, offset, ByteSpan(head.data(), n), max_size);
}

CarveAnswer probe_bytes(const Bytes& data, uint64_t max_size) { return probe_bytes(MemorySource(data), 0, max_size); }

}  // namespace zelto::test
