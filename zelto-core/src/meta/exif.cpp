/*
 * Turns the EXIF data of a JPEG into display rows and typed fields, and cuts out the embedded
 * preview picture. Both public readers share one segment walk, which hands them marker segments;
 * an APP1 payload with the EXIF magic becomes a TiffData view. Directories are then read into
 * entries whose value_pos already points at the value, wherever it is stored. The main directory
 * is read first and leads to the camera and GPS ones, all adding to the same MediaMetadata in the
 * order met. Malformed input raises no message: the piece concerned is left out or the walk ends.
 */
#include "meta/exif.hpp"

#include <cmath>
#include <cstdio>

#include "text/lower.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

constexpr uint8_t kExifMagic[] = {'E', 'x', 'i', 'f', 0, 0};

// A value read from the TIFF data in its byte order; nothing when its bytes
// do not lie within the data.
std::optional<uint16_t> t16(const TiffData& t, uint64_t pos) {
  return t.big_endian ? try_be16(t.data, pos) : try_le16(t.data, pos);
}
std::optional<uint32_t> t32(const TiffData& t, uint64_t pos) {
  return t.big_endian ? try_be32(t.data, pos) : try_le32(t.data, pos);
}
// numerator / denominator; nothing for a zero denominator.
std::optional<double> rational(const TiffData& t, uint64_t pos) {
  auto num = t32(t, pos);
  // The guard keeps pos + 4 from wrapping round to the start of the data.
  auto den = pos <= UINT64_MAX - 4 ? t32(t, pos + 4) : std::nullopt;
  if (!num || !den || *den == 0) return std::nullopt;
  return static_cast<double>(*num) / static_cast<double>(*den);
}
// SHORT or LONG as an integer; other types nothing.
std::optional<uint32_t> short_or_long(const TiffData& t, const IfdEntry& e) {
  if (e.type == 3) {
    // A SHORT fills only the first two bytes of its four-byte field. Read as 32 bits in big-endian
    // data, 00 06 00 00 would give 393216 instead of 6.
    auto v = t16(t, e.value_pos);
    if (v) return *v;
    return std::nullopt;
  }
  if (e.type == 4) return t32(t, e.value_pos);
  return std::nullopt;
}

// Bytes per element of a TIFF type. Types not listed count as one byte, which is right for ASCII
// text; read_ifd multiplies this by the count to decide where a value lies.
uint64_t type_size(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 1;
  }
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The TIFF data of an APP1 payload that starts with the EXIF magic, with a
// valid byte order and at least its 8-byte header.
std::optional<TiffData> tiff_of(ByteSpan payload) {
  if (payload.size() < sizeof kExifMagic || !std::equal(kExifMagic, kExifMagic + 6, payload.begin()))
    return std::nullopt;
  // Every offset inside the TIFF data counts from here, just after the magic, so the later readers
  // must be given this span and not the payload.
  ByteSpan d = payload.subspan(6);
  // The readers of a block dereference the 32-bit offset at byte 4 unchecked and rely on this
  // test.
  if (d.size() < 8) return std::nullopt;
  if (d[0] == 'I' && d[1] == 'I') return TiffData{d, false};
  if (d[0] == 'M' && d[1] == 'M') return TiffData{d, true};
  return std::nullopt;
}

// The segment walk shared by both readers: calls visit(marker, segment start,
// length field) for every whole segment from byte 2 until FF is missing, an
// end-of-image or start-of-scan marker, a length below 2, a segment that
// runs past the data, or visit answering false.
template <typename Visit>
void walk_segments(ByteSpan b, Visit&& visit) {
  // The first two bytes, where a JPEG has its start marker, are skipped without being looked at.
  uint64_t p = 2;
  while (p + 4 <= b.size()) {
    if (b[p] != 0xFF) return;
    const uint8_t marker = b[p + 1];
    if (marker == 0xD9 || marker == 0xDA) return;
    const uint16_t len = be16(b, p + 2);
    if (len < 2) return;
    // The length field counts its own two bytes but not the marker. With length 16 the payload is
    // the 14 bytes from p + 4, and the next segment starts at p + 18. As the length is at least 2,
    // each round moves on by 4 bytes or more, so the walk ends.
    const uint64_t end = p + 2 + len;
    if (end > b.size()) return;
    if (!visit(marker, p, len)) return;
    p = end;
  }
}

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character. The end of
// the text counts as a boundary too.
bool is_boundary(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80;
}

// A decimal integer with an optional sign, digits only.
std::optional<int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Overflow is not checked, so callers must pass short texts; the date fields are at most four
    // characters.
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

std::optional<int64_t> taken_from(std::string_view t) {
  if (t.size() < 19 || t[4] != ':' || t[7] != ':') return std::nullopt;
  auto y = parse_int(t.substr(0, 4));
  auto mo = parse_int(t.substr(5, 2));
  auto d = parse_int(t.substr(8, 2));
  auto h = parse_int(t.substr(11, 2));
  auto mi = parse_int(t.substr(14, 2));
  auto s = parse_int(t.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*y < 1970 || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Seconds since 1970-01-01 with the camera's clock taken as it stands, no time zone applied.
  // Text after the 19th byte is ignored.
  return days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 + *mi * 60 +
         *s;
}

// The first character of a text (for the GPS references).
std::string first_char(std::string_view s) {
  if (s.empty()) return {};
  return std::string(s.substr(0, utf8_char_at(s, 0).len));
}

std::string first_word(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Utf8Char c = utf8_char_at(s, i);
    if (c.valid && is_unicode_whitespace(c.cp)) break;
    i += c.len;
  }
  return std::string(s.substr(0, i));
}

bool has_row(const MediaMetadata& md, std::string_view label) {
  for (const auto& [l, v] : md.fields)
    if (l == label) return true;
  return false;
}

void read_exif_ifd(const TiffData& t, uint64_t offset, MediaMetadata& md) {
  std::optional<uint32_t> width, height;
  for (const IfdEntry& e : read_ifd(t, offset)) {
    switch (e.tag) {
      case 33434:
        if (auto v = rational(t, e.value_pos)) {
          // A time below one second is shown as a fraction: 1/125 is 0.008, whose inverse gives
          // "1/125 s", while 5/2 gives "2.5 s".
          if (*v > 0 && *v < 1) push_field(md, "Exposição", "1/" + fixed(1 / *v, 0) + " s");
          else push_field(md, "Exposição", fixed(*v, 1) + " s");
        }
        break;
      case 33437:
        if (auto v = rational(t, e.value_pos)) push_field(md, "Abertura", "f/" + fixed(*v, 1));
        break;
      case 34855:
        if (auto v = short_or_long(t, e)) push_field(md, "ISO", std::to_string(*v));
        break;
      case 36867: {
        std::string text = exif_ascii(t, e);
        // Only this tag sets the typed time. The row is pushed even when the text does not parse,
        // then with whatever format_exif_date makes of it.
        if (auto when = taken_from(text)) md.taken = when;
        push_field(md, "Foto tirada em", format_exif_date(text));
        break;
      }
      case 36868: push_field(md, "Digitalizada em", format_exif_date(exif_ascii(t, e))); break;
      case 37386:
        if (auto v = rational(t, e.value_pos)) push_field(md, "Distância focal", fixed(*v, 0) + " mm");
        break;
      case 40962:
        if (auto v = short_or_long(t, e)) width = v;
        break;
      case 40963:
        if (auto v = short_or_long(t, e)) height = v;
        break;
      case 42032: push_field(md, "Proprietário da câmera", exif_ascii(t, e)); break;
      case 42033: push_field(md, "Nº de série do corpo", exif_ascii(t, e)); break;
      case 42036: push_field(md, "Lente", exif_ascii(t, e)); break;
      default: break;
    }
  }
  // The two sizes are separate entries, so they are used only once the whole directory is read and
  // both were found. A size already in the metadata is kept.
  if (width && height) {
    if (!md.px) md.px = std::make_pair(*width, *height);
    if (!has_row(md, "Dimensões"))
      push_field(md, "Dimensões", std::to_string(*width) + " × " + std::to_string(*height) + " px");
  }
}

// Three rationals in a row, 24 bytes: degrees, minutes, seconds. 40/1, 30/1, 36/1 gives 40 + 0.5 +
// 0.01 = 40.51. One unreadable part voids the whole angle.
std::optional<double> degrees(const TiffData& t, uint64_t pos) {
  auto d = rational(t, pos);
  auto m = pos <= UINT64_MAX - 16 ? rational(t, pos + 8) : std::nullopt;
  auto s = pos <= UINT64_MAX - 24 ? rational(t, pos + 16) : std::nullopt;
  if (!d || !m || !s) return std::nullopt;
  return *d + *m / 60 + *s / 3600;
}

void read_gps_ifd(const TiffData& t, uint64_t offset, MediaMetadata& md) {
  // The references are applied after the loop, so their order relative to the angles does not
  // matter. A missing or empty one leaves north or east.
  std::string lat_ref = "N", lon_ref = "E";
  std::optional<double> lat, lon, alt;
  for (const IfdEntry& e : read_ifd(t, offset)) {
    switch (e.tag) {
      case 1: {
        std::string c = first_char(exif_ascii(t, e));
        if (!c.empty()) lat_ref = c;
        break;
      }
      case 2: lat = degrees(t, e.value_pos); break;
      case 3: {
        std::string c = first_char(exif_ascii(t, e));
        if (!c.empty()) lon_ref = c;
        break;
      }
      case 4: lon = degrees(t, e.value_pos); break;
      case 6: alt = rational(t, e.value_pos); break;
      case 29: {
        std::string d = exif_ascii(t, e);
        for (char& c : d)
          if (c == ':') c = '-';
        push_field(md, "Data do GPS", d);
        break;
      }
      default: break;
    }
  }
  if (!lat || !lon) return;
  double la = lat_ref == "S" ? -*lat : *lat;
  double lo = lon_ref == "W" ? -*lon : *lon;
  // Exactly 0, 0 is taken as no position. Returning here also drops the altitude row, but a GPS
  // date row pushed in the loop stays.
  if (!(std::fabs(la) <= 90 && std::fabs(lo) <= 180) || (la == 0 && lo == 0)) return;
  md.gps = std::make_pair(la, lo);
  push_field(md, "Localização (GPS)", fixed(la, 6) + ", " + fixed(lo, 6));
  if (alt) push_field(md, "Altitude", fixed(*alt, 0) + " m");
}

void read_block(const TiffData& t, MediaMetadata& md) {
  // The dereference holds because tiff_of accepts only data of at least 8 bytes.
  const uint32_t ifd0 = *t32(t, 4);
  std::string make, model;
  // The offsets of the two sub-directories are only noted in the loop, so their rows come after
  // all rows of this directory. Neither sub-directory reader follows further offsets, so a file
  // cannot make the reading loop.
  std::optional<uint32_t> exif_ifd, gps_ifd;
  for (const IfdEntry& e : read_ifd(t, ifd0)) {
    switch (e.tag) {
      case 271:
        make = exif_ascii(t, e);
        push_field(md, "Fabricante da câmera", make);
        break;
      case 272:
        model = exif_ascii(t, e);
        push_field(md, "Modelo da câmera", model);
        break;
      case 274: {
        std::optional<uint32_t> v;
        if (e.type == 3 || e.type == 4) v = short_or_long(t, e);
        // An orientation that cannot be read, or has another type, counts as 1, the normal upright
        // position.
        md.orientation = v ? static_cast<uint16_t>(*v) : 1;
        break;
      }
      case 305: push_field(md, "Software", exif_ascii(t, e)); break;
      case 306: push_field(md, "Data (EXIF)", format_exif_date(exif_ascii(t, e))); break;
      case 315: push_field(md, "Autor", exif_ascii(t, e)); break;
      case 33432: push_field(md, "Copyright", exif_ascii(t, e)); break;
      case 34665:
        if (auto v = t32(t, e.value_pos)) exif_ifd = v;
        break;
      case 34853:
        if (auto v = t32(t, e.value_pos)) gps_ifd = v;
        break;
      default: break;
    }
  }
  std::string camera;
  if (!model.empty()) {
    const std::string word = unicode_lower(first_word(make));
    // Avoids naming the maker twice. Maker "Acme Corp" with model "ACME X1" gives "ACME X1", as
    // the model begins with the maker's first word in lower case; maker "Acme" with model "X1"
    // gives "Acme X1".
    if (!make.empty() && unicode_lower(model).starts_with(word)) camera = model;
    else if (!make.empty()) camera = make + " " + model;
    else camera = model;
  } else {
    camera = make;
  }
  std::string_view trimmed = trim_unicode_whitespace(camera);
  if (!trimmed.empty()) md.camera = std::string(trimmed);
  if (exif_ifd) read_exif_ifd(t, *exif_ifd, md);
  if (gps_ifd) read_gps_ifd(t, *gps_ifd, md);
}

}  // namespace

// A directory is a 16-bit entry count followed by 12-byte entries: tag, type, count, and a
// four-byte field. An offset outside the data gives an empty list, and a directory cut short gives
// the entries whose first 8 bytes are present.
std::vector<IfdEntry> read_ifd(const TiffData& t, uint64_t offset) {
  std::vector<IfdEntry> out;
  if (offset > t.data.size() || t.data.size() - offset < 2) return out;
  const uint16_t n = *t16(t, offset);
  const unsigned take = std::min<unsigned>(n, kMaxIfdEntries);
  out.reserve(take);
  for (unsigned i = 0; i < take; ++i) {
    const uint64_t at = offset + 2 + 12ull * i;
    if (at + 8 > t.data.size()) break;
    IfdEntry e;
    e.tag = *t16(t, at);
    e.type = *t16(t, at + 2);
    e.count = *t32(t, at + 4);
    // Up to four bytes sit in the field itself; anything larger is stored elsewhere and the field
    // holds its offset. Text of 4 bytes is inline, of 5 is not, and a rational, 8 bytes, never is.
    // The product is taken in 64 bits so that a huge count cannot wrap. Readers must still check
    // value_pos against the data.
    if (static_cast<uint64_t>(e.count) * type_size(e.type) > 4) e.value_pos = t32(t, at + 8).value_or(0);
    else e.value_pos = at + 8;
    out.push_back(e);
  }
  return out;
}

std::string exif_ascii(const TiffData& t, const IfdEntry& e) {
  if (e.value_pos >= t.data.size()) return {};
  // A count that reaches past the data is cut to what is there instead of being refused.
  const uint64_t end = std::min<uint64_t>(t.data.size(), e.value_pos + e.count);
  std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(t.data.data()) + e.value_pos,
                                                 static_cast<size_t>(end - e.value_pos)));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(trim_unicode_whitespace(text));
}

// Turns "2024:05:17 10:20:30" into "2024-05-17T10:20:30". Text without colons at the two date
// positions is returned unchanged, and a longer match loses what follows byte 19.
std::string format_exif_date(std::string_view t) {
  if (t.size() < 19 || t[4] != ':' || t[7] != ':') return std::string(t);
  // Cut only between characters: a date with letters of several bytes at
  // the cut points is not a date and stays as it is.
  for (size_t cut : {4, 5, 7, 8, 10, 11, 19})
    if (!is_boundary(t, cut)) return std::string(t);
  std::string out;
  out.reserve(19);
  out.append(t.substr(0, 4)).append("-").append(t.substr(5, 2)).append("-").append(t.substr(8, 2));
  out.append("T").append(t.substr(11, 8));
  return out;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March so that the leap
// day falls last, and grouped in 400-year eras of 146097 days. For 1970-01-01: y becomes 1969, era
// 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = m > 2 ? m - 3 : m + 9;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Blank values add no row, which is why callers pass texts on without testing them.
void push_field(MediaMetadata& md, std::string_view label, std::string_view value) {
  std::string_view v = trim_unicode_whitespace(value);
  if (v.empty()) return;
  md.fields.emplace_back(std::string(label), std::string(v));
}

void read_exif(ByteSpan b, MediaMetadata& md) {
  walk_segments(b, [&](uint8_t marker, uint64_t p, uint16_t len) {
    if (marker == 0xC0 || marker == 0xC2) {
      // A frame header has one precision byte after the length, then height before width. The test
      // is needed because the walk accepts segments too short to hold them.
      if (p + 9 <= b.size()) {
        const uint16_t h = be16(b, p + 5);
        const uint16_t w = be16(b, p + 7);
        md.px = std::make_pair<uint32_t, uint32_t>(w, h);
        push_field(md, "Dimensões", std::to_string(w) + " × " + std::to_string(h) + " px");
      }
    } else if (marker == 0xE1) {
      if (auto t = tiff_of(b.subspan(p + 4, len - 2u))) read_block(*t, md);
    }
    return true;
  });
}

std::optional<Bytes> find_exif_segment(ByteSpan b) {
  std::optional<Bytes> found;
  walk_segments(b, [&](uint8_t marker, uint64_t p, uint16_t len) {
    if (marker != 0xE1) return true;
    ByteSpan payload = b.subspan(p + 4, len - 2u);
    // Other data also travels in APP1 segments, so one without the magic is passed over and the
    // walk goes on.
    if (payload.size() < 6 || !std::equal(kExifMagic, kExifMagic + 6, payload.begin())) return true;
    // The first EXIF block decides, picture or not.
    auto t = tiff_of(payload);
    if (!t) return false;
    const uint64_t ifd0 = *t32(*t, 4);
    auto n = t16(*t, ifd0);
    if (!n) return false;
    // The offset of the next directory follows the last entry, so the full count is used here, not
    // the capped number read_ifd returns. Zero means there is no second directory, and so no
    // preview.
    auto next = t32(*t, ifd0 + 2 + 12ull * *n);
    if (!next || *next == 0) return false;
    std::optional<uint32_t> offset, length;
    for (const IfdEntry& e : read_ifd(*t, *next)) {
      if (e.tag == 513) {
        if (auto v = t32(*t, e.value_pos)) offset = v;
      } else if (e.tag == 514) {
        if (auto v = t32(*t, e.value_pos)) length = v;
      }
    }
    // Tags 513 and 514 give the preview's offset and length. The sum is taken in 64 bits so that
    // two large values cannot wrap and pass the test. The bytes are copied out as they are, with
    // no check that they form a picture.
    if (offset && length && uint64_t{*offset} + *length <= t->data.size())
      found = Bytes(t->data.begin() + *offset, t->data.begin() + *offset + *length);
    return false;
  });
  return found;
}

}  // namespace zelto
