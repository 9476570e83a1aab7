/*
 * Encodes TIFF entries and chains them into an EXIF block, optionally wrapped as a JPEG. The entry
 * makers store values already in the builder's byte order, so an entry belongs only in a builder
 * of the same order. build() appends the directories one after another; a pointer is first written
 * as 0, then patched through set32 once its target's position is known.
 */
#include "support/exif_builder.hpp"

#include <algorithm>

namespace zelto::test {

void TiffBuilder::put16(Bytes& b, uint16_t v) const {
  if (be_) b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
  else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
}

void TiffBuilder::put32(Bytes& b, uint32_t v) const {
  if (be_) b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

TiffEntry TiffBuilder::ascii(uint16_t tag, const std::string& text) const {
  // The count includes the NUL: "abc" gives 4, which still fits inline.
  TiffEntry e{tag, 2, static_cast<uint32_t>(text.size() + 1), Bytes(text.begin(), text.end())};
  e.value.push_back(0);
  return e;
}

TiffEntry TiffBuilder::raw_text(uint16_t tag, const std::string& bytes) const {
  return TiffEntry{tag, 2, static_cast<uint32_t>(bytes.size()), Bytes(bytes.begin(), bytes.end())};
}

TiffEntry TiffBuilder::short_(uint16_t tag, uint16_t v) const {
  TiffEntry e{tag, 3, 1, {}};
  put16(e.value, v);
  return e;
}

TiffEntry TiffBuilder::long_(uint16_t tag, uint32_t v) const {
  TiffEntry e{tag, 4, 1, {}};
  put32(e.value, v);
  return e;
}

TiffEntry TiffBuilder::rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& v) const {
  // The count is of pairs, not bytes: three rationals give count 3 and 24 bytes of value.
  TiffEntry e{tag, 5, static_cast<uint32_t>(v.size()), {}};
  for (auto [n, d] : v) {
    put32(e.value, n);
    put32(e.value, d);
  }
  return e;
}

namespace {

void set32(const TiffBuilder& t, Bytes& b, size_t at, uint32_t v) {
  Bytes tmp;
  t.put32(tmp, v);
  std::copy(tmp.begin(), tmp.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Writes an IFD at the end of `b` with its out-of-line values after it;
// answers the position of its next-IFD field and fills `value_at` with the
// position of each entry's 4-byte value field.
size_t write_ifd(const TiffBuilder& t, Bytes& b, const std::vector<TiffEntry>& entries, std::vector<size_t>& value_at) {
  const size_t start = b.size();
  t.put16(b, static_cast<uint16_t>(entries.size()));
  // Offsets count from the start of `b`, where the TIFF header lies. With two entries at position
  // 8, out-of-line values begin at 8 + 2 + 24 + 4 = 38.
  size_t data = start + 2 + 12 * entries.size() + 4;
  Bytes blob;
  value_at.clear();
  for (const auto& e : entries) {
    t.put16(b, e.tag);
    t.put16(b, e.type);
    t.put32(b, e.count);
    value_at.push_back(b.size());
    // Short values sit in the field itself, left-justified: a big-endian short 1 becomes 00 01 00
    // 00.
    if (e.value.size() <= 4) {
      Bytes v = e.value;
      v.resize(4, 0);
      b.insert(b.end(), v.begin(), v.end());
    } else {
      t.put32(b, static_cast<uint32_t>(data + blob.size()));
      blob.insert(blob.end(), e.value.begin(), e.value.end());
      // Keeps the next value on an even offset, as TIFF asks; the entry's count leaves the pad
      // byte out.
      if (blob.size() % 2) blob.push_back(0);
    }
  }
  const size_t next = b.size();
  t.put32(b, 0);
  b.insert(b.end(), blob.begin(), blob.end());
  return next;
}

}  // namespace

Bytes TiffBuilder::build() const {
  Bytes b;
  b.insert(b.end(), be_ ? std::initializer_list<uint8_t>{'M', 'M'} : std::initializer_list<uint8_t>{'I', 'I'});
  put16(b, 42);
  put32(b, 8);
  std::vector<TiffEntry> first = ifd0;
  if (!exif.empty()) first.push_back(long_(34665, 0));
  if (!gps.empty()) first.push_back(long_(34853, 0));
  std::vector<size_t> at0, scratch;
  const size_t next0 = write_ifd(*this, b, first, at0);
  // The pointers follow the caller's entries, so with three of those and only GPS filled, slot 3
  // is the GPS pointer; with both, Exif is 3 and GPS 4.
  size_t slot = ifd0.size();
  if (!exif.empty()) {
    set32(*this, b, at0[slot++], static_cast<uint32_t>(b.size()));
    write_ifd(*this, b, exif, scratch);
  }
  if (!gps.empty()) {
    set32(*this, b, at0[slot++], static_cast<uint32_t>(b.size()));
    write_ifd(*this, b, gps, scratch);
  }
  if (!thumbnail.empty()) {
    // IFD1 is reached through IFD0's next field, which stays 0, the end of the list, without a
    // thumbnail.
    set32(*this, b, next0, static_cast<uint32_t>(b.size()));
    std::vector<TiffEntry> ifd1 = {long_(513, 0), long_(514, static_cast<uint32_t>(thumbnail.size()))};
    std::vector<size_t> at1;
    write_ifd(*this, b, ifd1, at1);
    set32(*this, b, at1[0], static_cast<uint32_t>(b.size()));
    b.insert(b.end(), thumbnail.begin(), thumbnail.end());
  }
  return b;
}

Bytes jpeg_with_exif(const Bytes& tiff, uint16_t width, uint16_t height) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xE1};
  // Counts the two length bytes and the six of "Exif\0\0", not the marker: 100 bytes of TIFF give
  // 108. The field has 16 bits, so `tiff` may hold at most 65527 bytes.
  const size_t len = 2 + 6 + tiff.size();
  j.push_back(uint8_t(len >> 8));
  j.push_back(uint8_t(len));
  for (char c : std::string("Exif", 4)) j.push_back(uint8_t(c));
  j.push_back(0);
  j.push_back(0);
  j.insert(j.end(), tiff.begin(), tiff.end());
  if (width && height) {
    // Height comes before width; the length 0x11 is 8 bytes plus 3 for each of three components.
    j.insert(j.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                       uint8_t(width), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
  }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

}  // namespace zelto::test
