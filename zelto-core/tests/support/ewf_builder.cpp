/*
 * Builds EWF evidence files in memory, in the older E01 and the newer Ex01 layout. In E01 a
 * section's descriptor comes before its data and points forward to the next one; in Ex01 it comes
 * after its data and points back to the previous one. Both classes keep the latest descriptor's
 * offset in last_ to make these links, so sections must be added in file order. e01_set uses the
 * E01 parts to turn raw media into a complete set of segment files.
 */
#include "support/ewf_builder.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace zelto::test {

namespace {

// Does no bounds check: the buffer must already cover at + width. append_le grows it first.
void put_le(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void append_le(Bytes& b, uint64_t v, int width) {
  size_t at = b.size();
  b.resize(at + width);
  put_le(b, at, v, width);
}
// Adler-32 starts from 1, so an empty range gives 1.
uint32_t adler(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(::adler32(1, p, static_cast<uInt>(n)));
}

}  // namespace

Bytes zlib_compress(ByteSpan data, int level) {
  // `len` goes in as the capacity, here zlib's worst case, and comes back as the size used, to
  // which the buffer is then cut.
  uLongf len = compressBound(data.size());
  Bytes out(len);
  if (compress2(out.data(), &len, data.data(), data.size(), level) != Z_OK) throw std::runtime_error("compress2");
  out.resize(len);
  return out;
}

Bytes bzip2_compress(ByteSpan data) {
  // bzip2's worst case is one percent plus 600 bytes more than the input: 1000 bytes get room for
  // 1610.
  unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  Bytes out(len);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                               const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(len);
  return out;
}

// The file header takes 13 bytes, so no section can start at 0 and a last_ of 0 can mean that none
// was added yet.
E01File::E01File(uint16_t segment_number) {
  static const uint8_t sig[8] = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
  bytes_.assign(sig, sig + 8);
  bytes_.push_back(1);
  append_le(bytes_, segment_number, 2);
  append_le(bytes_, 0, 2);
}

uint64_t E01File::add(const std::string& type, ByteSpan data) {
  const uint64_t at = bytes_.size();
  if (last_ != 0) {
    // Links the previous section to this one. Its checksum covers the link, so it has to be
    // computed again afterwards. With 100 data bytes in a first section at 13, the second starts
    // at 13 + 76 + 100 = 189.
    put_le(bytes_, last_ + 16, at, 8);
    put_le(bytes_, last_ + 72, adler(bytes_.data() + last_, 72), 4);
  }
  Bytes d(76, 0);
  std::memcpy(d.data(), type.data(), std::min<size_t>(type.size(), 16));
  put_le(d, 16, at, 8);  // points at itself until another section follows
  // The size counts the 76-byte descriptor as well as the data.
  put_le(d, 24, 76 + data.size(), 8);
  put_le(d, 72, adler(d.data(), 72), 4);
  bytes_.insert(bytes_.end(), d.begin(), d.end());
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  last_ = at;
  return at;
}

void E01File::add_chunks(const std::vector<Bytes>& stored, const std::vector<bool>& compressed) {
  Bytes sectors;
  std::vector<uint32_t> offsets;
  for (const Bytes& c : stored) {
    // Offsets count from the start of the sectors data; the table's base, sectors_at + 76, turns
    // them into file positions.
    offsets.push_back(static_cast<uint32_t>(sectors.size()));
    sectors.insert(sectors.end(), c.begin(), c.end());
  }
  const uint64_t sectors_at = add("sectors", sectors);
  Bytes table(24, 0);
  put_le(table, 0, stored.size(), 4);
  put_le(table, 8, sectors_at + 76, 8);
  put_le(table, 20, adler(table.data(), 20), 4);
  // The top bit marks a compressed chunk, which leaves 31 bits for the offset. Chunks beyond the
  // end of `compressed` count as uncompressed.
  for (size_t i = 0; i < stored.size(); ++i)
    append_le(table, offsets[i] | (i < compressed.size() && compressed[i] ? 0x80000000u : 0), 4);
  // Covers the entries alone, as the 24-byte table header has its own checksum.
  append_le(table, stored.empty() ? 1 : adler(table.data() + 24, table.size() - 24), 4);
  add("table", table);
  add("table2", table);
}

Bytes e01_volume(uint32_t chunks, uint32_t sectors_per_chunk, uint32_t bytes_per_sector, uint64_t sectors) {
  Bytes v(1052, 0);
  v[0] = 1;
  put_le(v, 4, chunks, 4);
  put_le(v, 8, sectors_per_chunk, 4);
  put_le(v, 12, bytes_per_sector, 4);
  put_le(v, 16, sectors, 8);
  v[36] = 1;
  v[52] = 1;
  put_le(v, 56, sectors_per_chunk, 4);
  put_le(v, 1048, adler(v.data(), 1048), 4);
  return v;
}

std::vector<Bytes> e01_set(ByteSpan media, uint32_t sectors_per_chunk, size_t per_file, unsigned compress_every,
                           uint32_t bytes_per_sector) {
  const uint64_t chunk = uint64_t{sectors_per_chunk} * bytes_per_sector;
  // Media is rounded up to whole sectors and these to whole chunks: 1000 bytes at 512 make 2
  // sectors, and with 64 sectors per chunk a single chunk of 1024 bytes whose last 24 are zeros.
  const uint64_t sectors = (media.size() + bytes_per_sector - 1) / bytes_per_sector;
  const uint64_t nchunks = (sectors * bytes_per_sector + chunk - 1) / chunk;
  std::vector<Bytes> files;
  E01File file(1);
  // The length 7 leaves out the string's terminator.
  Bytes header = zlib_compress(ByteSpan(reinterpret_cast<const uint8_t*>("1\nmain\n"), 7));
  file.add("header", header);
  file.add("header2", header);
  file.add("volume", e01_volume(static_cast<uint32_t>(nchunks), sectors_per_chunk, bytes_per_sector, sectors));
  std::vector<Bytes> stored;
  std::vector<bool> compressed;
  auto flush = [&] {
    if (!stored.empty()) file.add_chunks(stored, compressed);
    stored.clear();
    compressed.clear();
  };
  uint16_t number = 1;
  for (uint64_t i = 0; i < nchunks; ++i) {
    const uint64_t start = i * chunk;
    const uint64_t len = std::min<uint64_t>(chunk, sectors * bytes_per_sector - start);
    Bytes data(len, 0);
    if (start < media.size()) std::memcpy(data.data(), media.data() + start, std::min<uint64_t>(len, media.size() - start));
    // 0 compresses nothing, 1 every chunk, and 3 chunks 0, 3, 6 and so on.
    if (compress_every != 0 && i % compress_every == 0) {
      stored.push_back(zlib_compress(data));
      compressed.push_back(true);
    } else {
      // A raw chunk needs a checksum behind it; a zlib stream already ends with its own.
      append_le(data, adler(data.data(), data.size()), 4);
      stored.push_back(std::move(data));
      compressed.push_back(false);
    }
    // Splits only while chunks remain, so 6 chunks at 3 per file give two files and no empty
    // third. A per_file of 0 never splits.
    if (stored.size() == per_file && i + 1 < nchunks) {
      flush();
      // Segments that have a successor end in "next", the final one in "done".
      file.add("next", {});
      files.push_back(file.bytes());
      file = E01File(++number);
    }
  }
  flush();
  file.add("hash", Bytes(36, 0));
  file.add("done", {});
  files.push_back(file.bytes());
  return files;
}

Ex01File::Ex01File(uint16_t codec) : bytes_(32, 0) {
  static const uint8_t sig[8] = {0x45, 0x56, 0x46, 0x32, 0x0D, 0x0A, 0x81, 0x00};
  std::memcpy(bytes_.data(), sig, 8);
  put_le(bytes_, 10, codec, 2);
}

// Returns where the data starts, unlike E01File::add, which returns the descriptor's offset. A
// first section of 100 bytes has data at 32 and its descriptor at 132, so the next data starts at
// 196.
uint64_t Ex01File::add(uint32_t type, ByteSpan data) {
  const uint64_t data_at = bytes_.size();
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  const uint64_t at = bytes_.size();
  Bytes d(64, 0);
  put_le(d, 0, type, 4);
  put_le(d, 8, last_, 8);
  put_le(d, 16, data.size(), 8);
  bytes_.insert(bytes_.end(), d.begin(), d.end());
  last_ = at;
  return data_at;
}

Bytes ex01_text(const std::string& keys, const std::string& values, bool compressed, bool bom, bool crlf) {
  const std::string nl = crlf ? "\r\n" : "\n";
  const std::string text = "3" + nl + "main" + nl + keys + nl + values + nl + nl;
  Bytes utf16;
  if (bom) utf16 = {0xFF, 0xFE};
  // Widens each char with a zero high byte, which is right for ASCII only.
  for (char c : text) {
    utf16.push_back(static_cast<uint8_t>(c));
    utf16.push_back(0);
  }
  return compressed ? zlib_compress(utf16) : utf16;
}

Bytes ex01_table(uint64_t first, const std::vector<Ex01Entry>& entries, uint32_t count_override) {
  Bytes t(32, 0);
  put_le(t, 0, first, 8);
  // UINT32_MAX stands for the real number of entries; any other value is written as given, so a
  // test can make the count disagree with the entries.
  put_le(t, 8, count_override == UINT32_MAX ? entries.size() : count_override, 4);
  for (const Ex01Entry& e : entries) {
    append_le(t, e.offset, 8);
    append_le(t, e.stored, 4);
    append_le(t, e.flags, 4);
  }
  return t;
}

}  // namespace zelto::test
