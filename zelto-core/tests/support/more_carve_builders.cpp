/*
 * Builds small files of many formats in memory, from archives and images to captures, media and
 * system logs. The public builders hand back plain byte vectors and share no state, so they can be
 * called in any order. Sequential layouts are appended to a ByteWriter, while layouts with fixed
 * offsets start as a zeroed buffer that is patched in place. Where a checksum is computed, that
 * happens after the bytes it covers are final. Several parameters change only what a header
 * states, not the bytes that follow, so a stated size or count can differ on purpose from what is
 * written.
 */
#include "support/more_carve_builders.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "support/carve_builders.hpp"

namespace zelto::test {
namespace {

// Compresses in a single deflate call, which works because the buffer is sized by deflateBound up
// front. The sign of `bits` picks the framing: zlib writes bare deflate data for a negative value.
Bytes deflate_with(ByteSpan data, int level, int bits) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // The length is read from the stream state and the state is released before the result is
  // checked, so a failed run does not leak it when the exception is thrown.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Overwrites n bytes (at most 8) in place and never grows the buffer; `at` throws when the range
// does not fit. For example v = 42 with n = 2 writes 00 2A.
void put_be(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// RAR 5 variable-length integer.
void vint(ByteWriter& w, uint64_t v) {
  // Seven bits go out per byte, lowest first, and the top bit says that more follow. 0x1A4 becomes
  // A4 03. The test sits at the end of the loop so that zero still produces one byte.
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    w.b.push_back(byte);
  } while (v);
}

// A RAR 5 block: CRC-32 over the size integer and the header, then data.
void rar5_block(ByteWriter& out, const Bytes& header, ByteSpan data = {}) {
  // The size integer counts the header alone. The data stays outside both that size and the CRC,
  // so a header with data must state the data length in its own fields.
  ByteWriter sized;
  vint(sized, header.size());
  sized.raw(header);
  out.le32(crc32_of(sized.b)).raw(sized.b).raw(data);
}

// A RAR 4 block with its 16-bit header CRC filled in.
void rar4_block(ByteWriter& out, Bytes block) {
  // The CRC covers everything behind its own two bytes, hence the subspan from 2. Callers put a
  // zero placeholder there and append member data themselves, after the block.
  put_le16(block, 0, crc32_of(ByteSpan(block).subspan(2)) & 0xFFFF);
  out.raw(block);
}

// The leading 01 announces an 8-byte size, leaving 56 bits for the value; higher bits are dropped.
// The result is always the identifier plus 8 bytes, which matroska_file relies on when it
// subtracts 9 for a one-byte identifier.
Bytes ebml_id_size8(std::string_view id, uint64_t size) {
  ByteWriter w;
  w.raw(id).fill(1, 0x01);
  for (int i = 6; i >= 0; --i) w.b.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return w.b;
}

}  // namespace

Bytes deflate_raw(ByteSpan data, int level) { return deflate_with(data, level, -MAX_WBITS); }
uint32_t crc32_of(ByteSpan data) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

Bytes gzip_member(ByteSpan data, std::string_view name, ByteSpan extra, bool bad_crc) {
  ByteWriter w;
  // The flag bits must agree with the optional fields below: 0x04 announces the extra field and
  // 0x08 the name. A reader expects them in that order, extra field first.
  const uint8_t flags = static_cast<uint8_t>((extra.empty() ? 0 : 0x04) | (name.empty() ? 0 : 0x08));
  w.raw(std::string_view("\x1F\x8B\x08", 3)).fill(1, flags).le32(0).fill(1, 0).fill(1, 3);
  if (!extra.empty()) w.le16(extra.size()).raw(extra);
  if (!name.empty()) w.raw(name).fill(1, 0);
  w.raw(deflate_raw(data));
  // Flipping the lowest bit guarantees a wrong CRC whatever the data is, while the length behind
  // it stays right.
  w.le32(crc32_of(data) ^ (bad_crc ? 1u : 0u)).le32(data.size());
  return w.b;
}

Bytes rar4_file(const std::vector<RarMember>& members, bool end_block) {
  ByteWriter w;
  // The explicit length keeps the zero byte that ends the signature; a view made from the bare
  // literal would stop before it.
  w.raw(std::string_view("Rar!\x1A\x07\x00", 7));
  {
    ByteWriter main;
    main.le16(0).fill(1, 0x73).le16(0).le16(13).le16(0).le32(0);
    rar4_block(w, main.b);
  }
  for (const auto& m : members) {
    ByteWriter file;
    // The fixed fields take 32 bytes and the name follows, so the header size is 32 plus the name
    // length and has to fit 16 bits. Flag 0x8000 tells a reader to skip the member data as well as
    // the header.
    file.le16(0).fill(1, 0x74).le16(0x8000).le16(32 + m.name.size());
    file.le32(m.data.size()).le32(m.data.size()).fill(1, 3).le32(crc32_of(m.data));
    file.le32(0x5A8E3100).fill(1, 20).fill(1, 0x30).le16(m.name.size()).le32(0x81A4).raw(m.name);
    rar4_block(w, file.b);
    w.raw(m.data);
  }
  if (end_block) {
    ByteWriter end;
    end.le16(0).fill(1, 0x7B).le16(0x4000).le16(7);
    rar4_block(w, end.b);
  }
  return w.b;
}

Bytes rar5_file(const std::vector<RarMember>& members) {
  ByteWriter w;
  w.raw(std::string_view("Rar!\x1A\x07\x01\x00", 8));
  {
    ByteWriter main;
    vint(main, 1);  // main archive header
    vint(main, 0);  // header flags
    vint(main, 0);  // archive flags
    rar5_block(w, main.b);
  }
  for (const auto& m : members) {
    ByteWriter file;
    vint(file, 2);               // file header
    vint(file, 0x0002);          // a data area follows
    vint(file, m.data.size());   // its size
    vint(file, 0x0004);          // file flags: data CRC-32 present
    vint(file, m.data.size());   // unpacked size
    vint(file, 0x1A4);           // attributes
    file.le32(crc32_of(m.data));
    vint(file, 0);               // stored
    vint(file, 1);               // made on Unix
    vint(file, m.name.size());
    file.raw(m.name);
    // The data is passed apart from the header so that it lands behind the block without entering
    // the header size or CRC.
    rar5_block(w, file.b, m.data);
  }
  ByteWriter end;
  vint(end, 5);  // end of archive
  vint(end, 0);
  vint(end, 0);
  rar5_block(w, end.b);
  return w.b;
}

Bytes elf_file(bool wide, uint64_t sh_offset, uint16_t sh_count, const std::vector<ElfSegment>& segments,
               size_t total) {
  ByteWriter w;
  w.raw(std::string_view("\x7F" "ELF", 4)).fill(1, wide ? 2 : 1).fill(1, 1).fill(1, 1).fill(9, 0);
  // Program headers follow the ELF header directly, so their offset equals the header size: 64
  // bytes in the wide form, 52 in the narrow one. Without segments the offset is stated as 0.
  const uint64_t ph_size = wide ? 56 : 32;
  const uint64_t header = wide ? 64 : 52;
  w.le16(2).le16(wide ? 62 : 3).le32(1);
  if (wide) w.le64(0x401000).le64(segments.empty() ? 0 : header).le64(sh_offset);
  else w.le32(0x8048000).le32(segments.empty() ? 0 : header).le32(sh_offset);
  w.le32(0).le16(header).le16(ph_size).le16(segments.size()).le16(wide ? 64 : 40).le16(sh_count).le16(0);
  for (const auto& s : segments) {
    // The two classes order the fields differently: the segment flags come second in the 64-bit
    // entry but seventh in the 32-bit one.
    if (wide) w.le32(1).le32(5).le64(s.offset).le64(0).le64(0).le64(s.size).le64(s.size).le64(0x1000);
    else w.le32(1).le32(s.offset).le32(0).le32(0).le32(s.size).le32(s.size).le32(5).le32(0x1000);
  }
  // Padding only lengthens the file; a `total` smaller than the headers does not cut them.
  if (w.size() < total) w.fill(total - w.size(), 0x90);
  // The section table a linker writes: a null entry, code, and the names
  // last (the header names it), all placed inside the file.
  const uint64_t entry = wide ? 64 : 40;
  // The table is written only when it fits completely. Otherwise the header still states its
  // offset and count, which gives a file that ends before its section table.
  if (sh_offset != 0 && sh_count >= 2 && w.size() >= sh_offset + entry * sh_count) {
    for (uint16_t i = 1; i < sh_count; ++i) {
      const size_t at = sh_offset + entry * i;
      // Type 3 is a string table and type 1 program data. With sh_count = 3 the entries are null,
      // code and names, and the header is then patched to name index 2.
      const uint32_t type = i + 1 == sh_count ? 3 : 1;
      Bytes e(entry, 0);
      put_le32(e, 4, type);
      if (wide) put_le64(e, 24, header), put_le64(e, 32, 16);
      else put_le32(e, 16, header), put_le32(e, 20, 16);
      std::copy(e.begin(), e.end(), w.b.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::fill_n(w.b.begin() + static_cast<std::ptrdiff_t>(sh_offset), entry, 0);
    put_le16(w.b, wide ? 62 : 50, sh_count - 1);
  }
  return w.b;
}

Bytes tiff_file(bool little, uint32_t first_ifd, const std::vector<TiffDir>& ifds, const std::vector<TiffPiece>& pieces,
                size_t total, std::string_view at8) {
  Bytes b(8 + at8.size(), 0);
  // Pieces may be placed in any order and with gaps: the buffer grows on demand and the gaps read
  // as zero. Later writes win, so the pieces laid down last can overwrite directory bytes.
  const auto grow = [&](size_t end) {
    if (b.size() < end) b.resize(end, 0);
  };
  const auto put = [&](size_t at, uint64_t v, int n) {
    grow(at + n);
    if (little)
      for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    else
      put_be(b, at, v, n);
  };
  b[0] = b[1] = little ? 'I' : 'M';
  put(2, 42, 2);
  put(4, first_ifd, 4);
  std::copy(at8.begin(), at8.end(), b.begin() + 8);
  for (const auto& ifd : ifds) {
    put(ifd.at, ifd.entries.size(), 2);
    size_t p = ifd.at + 2;
    for (const auto& e : ifd.entries) {
      put(p, e.tag, 2);
      put(p + 2, e.type, 2);
      put(p + 4, e.count, 4);
      // A short value sits in the first bytes of the field.
      if (e.type == 3 && e.count == 1) put(p + 8, e.value, 2);
      else put(p + 8, e.value, 4);
      p += 12;
    }
    put(p, ifd.next, 4);
  }
  for (const auto& piece : pieces) {
    grow(piece.at + piece.bytes.size());
    std::copy(piece.bytes.begin(), piece.bytes.end(), b.begin() + piece.at);
  }
  grow(total);
  return b;
}

Bytes ico_file(const std::vector<uint32_t>& image_lengths, std::string_view first) {
  ByteWriter w;
  w.le16(0).le16(1).le16(image_lengths.size());
  // Image data starts behind the 6-byte header and one 16-byte entry per image, so two images put
  // the first at offset 38.
  uint64_t at = 6 + 16 * image_lengths.size();
  for (uint32_t len : image_lengths) {
    w.fill(1, 16).fill(1, 16).fill(1, 0).fill(1, 0).le16(1).le16(32).le32(len).le32(at);
    at += len;
  }
  for (size_t i = 0; i < image_lengths.size(); ++i) {
    Bytes image(image_lengths[i], 0x33);
    if (first == "png" && image.size() >= 8) std::copy_n("\x89PNG\r\n\x1A\n", 8, image.begin());
    // Signature, header chunk, empty text chunk and end chunk need 57 bytes together. Shorter
    // images keep just the signature in front of the filler.
    if (first == "png" && image.size() >= 8 + 25 + 12 + 12) {
      // A whole PNG of that length: its header, a text chunk filling the
      // rest, its end; every chunk with its CRC.
      const auto chunk = [](ByteWriter& c, std::string_view type, const Bytes& data) {
        const Bytes typed = concat({Bytes(type.begin(), type.end()), data});
        c.be32(data.size()).raw(typed).be32(crc32_of(typed));
      };
      ByteWriter png;
      png.raw(std::string_view("\x89PNG\r\n\x1A\n", 8));
      ByteWriter ihdr;
      ihdr.be32(1).be32(1).fill(1, 8).fill(1, 0).fill(3, 0);
      chunk(png, "IHDR", ihdr.b);
      // The text length makes the PNG exactly as long as the directory entry says: an image of 100
      // bytes gets 43 bytes of text.
      chunk(png, "tEXt", Bytes(image.size() - 8 - 25 - 12 - 12, 'z'));
      chunk(png, "IEND", {});
      image = png.b;
    }
    if (first == "bmp" && image.size() >= 4) put_le32(image, 0, 40);
    w.raw(image);
  }
  return w.b;
}

Bytes regf_file(uint32_t bins, bool good_checksum) {
  Bytes b(4096 + bins, 0);
  std::copy_n("regf", 4, b.begin());
  // The two sequence numbers are equal, as in a hive whose last write was completed.
  put_le32(b, 4, 7);
  put_le32(b, 8, 7);
  put_le32(b, 20, 1);
  put_le32(b, 24, 5);
  put_le32(b, 36, 32);
  put_le32(b, 40, bins);
  put_le32(b, 44, 1);
  uint32_t sum = 0;
  // The checksum is the XOR of the 127 little-endian words before offset 508, so every base block
  // field must be set by now. The bin written afterwards lies outside that range.
  for (size_t at = 0; at < 508; at += 4) sum ^= static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24);
  put_le32(b, 508, good_checksum ? sum : sum ^ 0x10);
  if (bins >= 12) {
    // One bin filling the hive: its signature, its offset (0) and size.
    std::copy_n("hbin", 4, b.begin() + 4096);
    put_le32(b, 4096 + 8, bins);
  }
  return b;
}

Bytes evtx_header(uint16_t chunks, uint32_t header_size) {
  Bytes b(4096, 0);
  // The count of 8 takes in the zero byte that ends the literal, which is part of the signature.
  std::copy_n("ElfFile", 8, b.begin());
  put_le32(b, 32, header_size);
  put_le16(b, 36, 1);
  put_le16(b, 38, 3);
  put_le16(b, 40, 4096);
  put_le16(b, 42, chunks);
  return b;
}

Bytes cab_file(size_t data) {
  // The header, one folder, one file entry ("a"), one stored data block.
  const uint64_t blocks_at = 36 + 8 + 18;
  // The parts before the data block take 36 + 8 + 18 = 62 bytes, the last being a 16-byte entry
  // plus the name and its zero. `data` is also stored in 16-bit fields, so it must stay below
  // 65,536.
  ByteWriter w;
  w.raw("MSCF").le32(0).le32(blocks_at + 8 + data).le32(0).le32(44).le32(0).fill(1, 3).fill(1, 1);
  w.le16(1).le16(1).le16(0).le16(0x1234).le16(0);
  w.le32(blocks_at).le16(1).le16(0);
  w.le32(data).le32(0).le16(0).le16(0x5A21).le16(0).le16(0x20).raw(std::string_view("a\0", 2));
  w.le32(0).le16(data).le16(data).fill(data, 0x61);
  // The block's checksum: the XOR of its data and then of its two sizes as
  // little-endian words, a last partial word with its bytes reversed.
  const size_t block = blocks_at;
  // Six data bytes of 61 give one whole word 61616161 and a remainder of 6161, which combine to
  // 61610000. XOR with the size word 00060006 makes 61670006.
  uint32_t sum = 0, last = 0;
  size_t i = block + 8;
  for (; i + 4 <= block + 8 + data; i += 4) sum ^= le32(w.b, i);
  for (; i < block + 8 + data; ++i) last = (last << 8) | w.b[i];
  sum ^= last ^ le32(w.b, block + 4);
  put_le32(w.b, block, sum);
  return w.b;
}

Bytes evtx_file(uint16_t chunks, uint8_t fill) {
  Bytes b = evtx_header(chunks);
  for (uint16_t i = 0; i < chunks; ++i) {
    Bytes chunk(65536, fill);
    std::copy_n("ElfChnk", 8, chunk.begin());
    b.insert(b.end(), chunk.begin(), chunk.end());
  }
  return b;
}

Bytes ts_packets(size_t n) {
  Bytes b(188 * n, 0);
  // The filler cycles through 10 to 16 hex and so never equals the sync byte, which therefore
  // appears only at packet starts.
  for (size_t i = 0; i < b.size(); ++i) b[i] = i % 188 == 0 ? 0x47 : static_cast<uint8_t>(0x10 + i % 7);
  return b;
}

Bytes ar_file(const std::vector<ArMember>& members) {
  ByteWriter w;
  w.raw("!<arch>\n");
  for (const auto& m : members) {
    std::string head = m.name;
    // Every header column has a fixed width, 60 bytes in total, so names are padded with spaces
    // and cut at 16 characters.
    head.resize(16, ' ');
    head += "1700000000  0     0     100644  ";
    std::string size = m.size_field.empty() ? std::to_string(m.size) : m.size_field;
    size.resize(10, ' ');
    head += size + "`\n";
    w.raw(head).fill(m.size, 'd');
    // Members start at even offsets; the padding newline is not counted in the size field.
    if (m.size & 1) w.raw("\n");
  }
  return w.b;
}

Bytes asf_file(uint64_t file_size, size_t total) {
  ByteWriter w;
  w.raw(std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16));
  w.le64(30 + 104).le32(1).fill(1, 1).fill(1, 2);
  w.raw(std::string_view("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16));
  w.le64(104).fill(16, 0x5A).le64(file_size).fill(104 - 48, 0);
  // The data object fills the rest of the declared size.
  const uint64_t data_size = file_size > w.size() ? file_size - w.size() : 0;
  if (data_size >= 24 && total >= w.size() + 24)
    w.raw(std::string_view("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16)).le64(data_size);
  if (w.size() < total) w.fill(total - w.size(), 0x44);
  return w.b;
}

Bytes pst_file(uint16_t version, uint64_t size, size_t total) {
  Bytes b(std::max<size_t>(total, 512), 0);
  std::copy_n("!BDNxxxxSM", 10, b.begin());
  put_le16(b, 10, version);
  put_le16(b, 12, 19);
  // Versions up to 22 keep a 32-bit file size at offset 168, later ones a 64-bit size at 184. The
  // minimum of 512 bytes above keeps both fields inside the buffer.
  if (version <= 22) put_le32(b, 168, size);
  else
    for (int i = 0; i < 8; ++i) b[184 + i] = static_cast<uint8_t>(size >> (8 * i));
  return b;
}

Bytes flv_file(size_t tags, uint32_t data_offset, size_t payload) {
  ByteWriter w;
  w.raw("FLV").fill(1, 1).fill(1, 4).be32(data_offset);
  // The tag list opens with a previous-tag size of zero. It is written right after the 9-byte
  // header, whatever data_offset states.
  w.be32(0);
  for (size_t i = 0; i < tags; ++i) {
    w.fill(1, 8);
    w.b.push_back(static_cast<uint8_t>(payload >> 16));
    w.be16(payload & 0xFFFF);
    // The stored size counts the 11-byte tag header too, so a payload of 20 is followed by 31.
    w.fill(3, 0).fill(1, 0).fill(3, 0).fill(payload, 0x2A).be32(11 + payload);
  }
  return w.b;
}

Bytes jp2_file(size_t codestream, bool open_length) {
  ByteWriter w;
  w.raw(std::string_view("\x00\x00\x00\x0CjP  \r\n\x87\n", 12));
  w.be32(20).raw("ftypjp2 ").be32(0).raw("jp2 ");
  w.be32(8 + 22).raw("jp2h").be32(22).raw("ihdr").be32(16).be32(16).be16(1).fill(1, 7).fill(1, 7).fill(1, 0).fill(1, 0);
  // A codestream opens with its start and size markers and closes with
  // its end marker.
  w.be32(open_length ? 0 : 8 + codestream).raw("jp2c");
  // The markers are part of the requested length: four bytes in front and two behind. A codestream
  // shorter than 6 bytes is filler only.
  if (codestream >= 6) w.raw(std::string_view("\xFF\x4F\xFF\x51", 4)).fill(codestream - 6, 0x5C).raw(std::string_view("\xFF\xD9", 2));
  else w.fill(codestream, 0x5C);
  return w.b;
}

Bytes midi_file(const std::vector<uint32_t>& lengths, int declared) {
  ByteWriter w;
  w.raw("MThd").be32(6).be16(1).be16(declared >= 0 ? static_cast<uint64_t>(declared) : lengths.size()).be16(96);
  // Each track closes with its end-of-track event.
  for (uint32_t len : lengths) {
    w.raw("MTrk").be32(len).fill(len >= 3 ? len - 3 : len, 0x40);
    if (len >= 3) w.raw(std::string_view("\xFF\x2F\x00", 3));
  }
  return w.b;
}

Bytes aiff_file(std::string_view form, size_t body) {
  ByteWriter w;
  w.raw("FORM").be32(4 + body).raw(form);
  // The common chunk takes 26 bytes and the sound chunk 16 before its samples. A body of 142 thus
  // holds 100 samples, and one below 42 is plain filler.
  if (body < 26 + 16) return w.fill(body, 0x21).b;
  // The common chunk (one channel of 8-bit samples), then the sound data.
  w.raw("COMM").be32(18).be16(1).be32(body - 26 - 16).be16(8).fill(10, 0x40);
  w.raw("SSND").be32(body - 26 - 8).be32(0).be32(0).fill(body - 26 - 16, 0x21);
  return w.b;
}

Bytes zstd_frame(const std::vector<uint32_t>& raw_blocks, bool checksum, int bad_type) {
  ByteWriter w;
  w.raw(std::string_view("\x28\xB5\x2F\xFD", 4)).fill(1, checksum ? 0x04 : 0x00).fill(1, 0x50);
  bool first = true;
  for (uint32_t size : raw_blocks) {
    const uint32_t type = first && bad_type >= 0 ? static_cast<uint32_t>(bad_type) : 0;
    // A block header is 24 bits, little-endian: the last-block flag, two bits of type, then the
    // size. A raw block of 100 bytes gives 0x320, written as 20 03 00.
    const uint32_t h = (size << 3) | (type << 1);
    w.b.push_back(static_cast<uint8_t>(h));
    w.b.push_back(static_cast<uint8_t>(h >> 8));
    w.b.push_back(static_cast<uint8_t>(h >> 16));
    w.fill(size, 0x61);
    first = false;
  }
  // The last block: 500 copies of one byte.
  const uint32_t last = (500u << 3) | (1u << 1) | 1u;
  w.b.push_back(static_cast<uint8_t>(last));
  w.b.push_back(static_cast<uint8_t>(last >> 8));
  w.b.push_back(static_cast<uint8_t>(last >> 16));
  w.fill(1, 0x62);
  if (checksum) w.le32(0x12345678);
  return w.b;
}

Bytes pcap_file(bool little, uint32_t snaplen, const std::vector<uint32_t>& captured) {
  ByteWriter w;
  const auto u16 = [&](uint64_t v) { little ? w.le16(v) : w.be16(v); };
  const auto u32 = [&](uint64_t v) { little ? w.le32(v) : w.be32(v); };
  // The magic number goes through the same byte-order helper as everything else, which is how a
  // reader tells the two orders apart.
  u32(0xA1B2C3D4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(snaplen);
  u32(1);
  uint32_t t = 1700000000;
  for (uint32_t len : captured) {
    u32(t++);
    u32(0);
    u32(len);
    u32(len);
    w.fill(len, 0x45);
  }
  return w.b;
}

Bytes pcapng_file(bool little, const std::vector<uint32_t>& packets) {
  ByteWriter w;
  const auto u16 = [&](uint64_t v) { little ? w.le16(v) : w.be16(v); };
  const auto u32 = [&](uint64_t v) { little ? w.le32(v) : w.be32(v); };
  u32(0x0A0D0D0A);
  u32(28);
  // The block type before this reads the same in both byte orders, so this value is what reveals
  // the order.
  u32(0x1A2B3C4D);
  u16(1);
  u16(0);
  u32(0xFFFFFFFF);
  u32(0xFFFFFFFF);
  u32(28);
  u32(1);
  u32(20);
  u16(1);
  u16(0);
  u32(65535);
  u32(20);
  for (uint32_t len : packets) {
    // Packet data is padded to a multiple of four, while the length fields keep the real size. A
    // packet of 5 bytes pads to 8, and the block length of 40 is stated at both ends.
    const uint32_t padded = (len + 3) / 4 * 4;
    u32(6);
    u32(32 + padded);
    u32(0);
    u32(0);
    u32(0);
    u32(len);
    u32(len);
    w.fill(len, 0x45).fill(padded - len, 0);
    u32(32 + padded);
  }
  return w.b;
}

Bytes matroska_file(std::string_view doc_type, bool sized, size_t clusters, size_t cluster_bytes) {
  ByteWriter head;
  head.raw(std::string_view("\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08", 16));
  head.raw(std::string_view("\x42\x82", 2)).fill(1, static_cast<uint8_t>(0x80 | doc_type.size())).raw(doc_type);
  head.raw(std::string_view("\x42\x87\x81\x04\x42\x85\x81\x02", 8));
  ByteWriter body;
  // Info holding a timestamp scale.
  body.raw(std::string_view("\x15\x49\xA9\x66\x87\x2A\xD7\xB1\x83\x0F\x42\x40", 12));
  for (size_t i = 0; i < clusters; ++i) {
    body.raw(ebml_id_size8(std::string_view("\x1F\x43\xB6\x75", 4), cluster_bytes));
    body.raw(std::string_view("\xE7\x81", 2)).fill(1, static_cast<uint8_t>(i));
    // One block filling the rest of the cluster.
    body.raw(ebml_id_size8("\xA3", cluster_bytes - 3 - 9)).fill(cluster_bytes - 3 - 9, 0xA3);
  }
  ByteWriter w;
  // The header size is a single byte with 7 value bits, which limits how long doc_type can be;
  // "webm" gives 31 bytes and the size byte 9F.
  w.raw(std::string_view("\x1A\x45\xDF\xA3", 4)).fill(1, static_cast<uint8_t>(0x80 | head.size())).raw(head.b);
  w.raw(ebml_id_size8(std::string_view("\x18\x53\x80\x67", 4), sized ? body.size() : 0x00FFFFFFFFFFFFFFull));
  w.raw(body.b);
  return w.b;
}

Bytes ogg_page(uint32_t serial, uint32_t sequence, uint8_t flags, size_t body) {
  ByteWriter w;
  w.raw("OggS").fill(1, 0).fill(1, flags).le64(sequence * 1000ull).le32(serial).le32(sequence).le32(0);
  Bytes table;
  size_t left = body;
  // A value below 255 ends the packet, so one is always added, even if zero: 300 gives 255, 45 and
  // 510 gives 255, 255, 0. The entry count is one byte, which limits the body to 65,024 bytes.
  while (left >= 255) {
    table.push_back(255);
    left -= 255;
  }
  table.push_back(static_cast<uint8_t>(left));
  w.fill(1, static_cast<uint8_t>(table.size())).raw(table).fill(body, 0x4F);
  // The page checksum: CRC-32 of polynomial 04C11DB7, most significant bit
  // first, from 0, with the field itself zero.
  uint32_t crc = 0;
  for (uint8_t byte : w.b) {
    crc ^= uint32_t{byte} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  put_le32(w.b, 22, crc);
  return w.b;
}

Bytes ogg_file(size_t streams, size_t pages_per_stream, size_t body, bool end_pages) {
  ByteWriter w;
  // Pages form the outer loop, so the beginning pages of all streams come before any other page,
  // as Ogg demands of interleaved streams. With one page per stream that page carries both flags,
  // 0x06.
  for (size_t p = 0; p < pages_per_stream; ++p)
    for (size_t s = 0; s < streams; ++s) {
      uint8_t flags = p == 0 ? 0x02 : 0x00;
      if (end_pages && p + 1 == pages_per_stream) flags |= 0x04;
      w.raw(ogg_page(static_cast<uint32_t>(0x1000 + s), static_cast<uint32_t>(p), flags, body));
    }
  return w.b;
}

}  // namespace zelto::test
