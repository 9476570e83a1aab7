/*
 * Picks a reader by the lower-cased file extension and turns bytes of a found file into labelled
 * rows and, for pictures, a size. The readers fetch bytes through read_found_range, so a source
 * error reaches them only as a shorter buffer; they test its length before decoding. Rows go
 * through push_field, which drops empty values. For videos only the headers of top-level boxes are
 * read until "moov" turns up, which is then loaded and walked in memory. A PDF is not parsed into
 * objects: its bytes are searched as text for known keys.
 */
#include "meta/media.hpp"

#include <algorithm>
#include <cstdio>

#include "error/core_error.hpp"
#include "limits.hpp"
#include "meta/exif.hpp"
#include "recover/read_found.hpp"
#include "text/utf8.hpp"

namespace zelto {

Bytes read_found_range(const ByteSource& source, const Found& found, uint64_t offset, uint64_t n) {
  if (offset >= found.size) return {};
  // Comes after the offset test, so the subtraction cannot wrap.
  n = std::min(n, found.size - offset);
  // Grown as bytes arrive: a file claiming more than its source holds costs
  // only what is really there.
  Bytes out;
  size_t got = 0;
  try {
    while (got < n) {
      // The buffer grows only once it is full: for n = 200 KiB it is 64, then 128, then 200 KiB
      // long. The outer min keeps it from passing n.
      if (out.size() == got) out.resize(std::min<uint64_t>(n, std::max<uint64_t>(2 * got, 64 * 1024)));
      // A read may give fewer bytes than asked for; the next round asks for the rest from offset +
      // got.
      const size_t r = read_found_bytes(source, found, offset + got, std::span<uint8_t>(out).subspan(got));
      // Zero bytes means nothing more is coming; without this the loop would never end.
      if (r == 0) break;
      got += r;
    }
  } catch (const CoreError&) {
    // What was read before the error is kept.
  }
  // Cuts off the zero-filled part that no read reached, after an error as well.
  out.resize(got);
  return out;
}

namespace {

// Changes only A to Z, whatever the locale; bytes of other letters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view as_text(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void set_size(MediaMetadata& md, uint32_t w, uint32_t h) {
  md.px = std::make_pair(w, h);
  push_field(md, "Dimensões", std::to_string(w) + " × " + std::to_string(h) + " px");
}

void read_png(const ByteSource& src, const Found& f, MediaMetadata& md) {
  const Bytes b = read_found_range(src, f, 0, 32);
  // The 8-byte signature and the 4-byte chunk length come before the type at 12, so width and
  // height lie at 16 and 20, big-endian. 24 bytes cover both.
  if (b.size() >= 24 && bytes_at(b, 12, "IHDR")) set_size(md, be32(b, 16), be32(b, 20));
}

void read_gif(const ByteSource& src, const Found& f, MediaMetadata& md) {
  const Bytes b = read_found_range(src, f, 0, 16);
  // Width and height are 16-bit little-endian numbers right after the 6-byte signature.
  if (b.size() >= 10) set_size(md, le16(b, 6), le16(b, 8));
}

void read_bmp(const ByteSource& src, const Found& f, MediaMetadata& md) {
  const Bytes b = read_found_range(src, f, 0, 32);
  if (b.size() < 26) return;
  // A negative height is a top-down picture of the same size.
  const int64_t h = static_cast<int32_t>(le32(b, 22));
  // h is held in 64 bits so that negating the lowest 32-bit height, -2147483648, does not
  // overflow.
  set_size(md, le32(b, 18), static_cast<uint32_t>(h < 0 ? -h : h));
}

// ---- video

constexpr uint64_t kMacToUnix = 2'082'844'800;  // seconds from 1904-01-01 to 1970-01-01

// Unix seconds (any unsigned value) as year-month-dayThour:minute:second, UTC.
std::string civil_time(uint64_t seconds) {
  const int64_t days = static_cast<int64_t>(seconds / 86400);
  const uint64_t rem = seconds % 86400;
  // Counts days from 0000-03-01 instead of 1970-01-01. With years starting in March the leap day
  // is the last of its year, and the calendar repeats in eras of 400 years or 146097 days. Day
  // 18750 gives z = 738218, era 5, doe 7733, yoe 21, doy 63, mp 2, and so 2021-05-03.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 is March. January and February (mp 10 and 11) belong to the next calendar year, hence the
  // correction of y below.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  // Seconds near the top of the 64-bit range give a 12-digit year, which still fits.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<unsigned long long>(rem / 3600),
                static_cast<unsigned long long>(rem / 60 % 60), static_cast<unsigned long long>(rem % 60));
  return buf;
}

// Hours are neither padded nor wrapped at 24: 3725 gives "1:02:05" and 90000 gives "25:00:00".
std::string clock_text(uint64_t seconds) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return buf;
}

// push_field adds repeated labels too, so read_trak asks here first.
bool has_media_row(const MediaMetadata& md, std::string_view label) {
  return std::any_of(md.fields.begin(), md.fields.end(), [&](const LabelledText& r) { return r.first == label; });
}

void read_mvhd(ByteSpan p, MediaMetadata& md) {
  if (p.size() < 24) return;
  uint64_t created, scale, duration;
  // Version 1 stores its times and duration in 64 bits, which moves the later fields; the duration
  // then ends at byte 32.
  if (p.size() >= 32 && p[0] == 1) {
    created = be64(p, 4);
    scale = be32(p, 20);
    duration = be64(p, 24);
  } else {
    created = be32(p, 4);
    scale = be32(p, 12);
    duration = be32(p, 16);
  }
  // Times count from 1904. The comparison keeps the subtraction from wrapping and skips a time of
  // zero, which writers use for "not set".
  if (created > kMacToUnix) push_field(md, "Gravado em (metadado)", civil_time(created - kMacToUnix));
  // The duration counts units of 1/scale second: 90000 at scale 600 is 150 seconds, shown as
  // "0:02:30". A zero scale would divide by zero.
  if (duration != 0 && scale != 0) push_field(md, "Duração", clock_text(duration / scale));
}

void read_trak(ByteSpan payload, MediaMetadata& md) {
  for (const MediaBox& child : walk_boxes(payload)) {
    if (child.type != "tkhd") continue;
    const ByteSpan p = child.payload;
    const bool v1 = !p.empty() && p[0] == 1;
    // Width and height are the last 8 bytes of the header. The wider times and duration of version
    // 1 put them 12 bytes further on.
    const size_t need = v1 ? 96 : 84;
    if (p.size() < need) continue;
    // Both are 16.16 fixed-point numbers; reading only the upper 16 bits gives whole pixels.
    const uint32_t w = be16(p, v1 ? 88 : 76);
    const uint32_t h = be16(p, v1 ? 92 : 80);
    // Sound tracks carry 0 by 0 and are passed over, so the first track with a picture size
    // supplies the row.
    if (w != 0 && h != 0 && !has_media_row(md, "Dimensões"))
      push_field(md, "Dimensões", std::to_string(w) + " × " + std::to_string(h) + " px");
  }
}

void read_moov(ByteSpan moov, MediaMetadata& md) {
  for (const MediaBox& box : walk_boxes(moov)) {
    if (box.type == "mvhd") read_mvhd(box.payload, md);
    else if (box.type == "trak") read_trak(box.payload, md);
  }
}

// ---- PDF

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_pdf_space(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }
// Answers -1 for anything but a hex digit, which pdf_hex uses to skip white space between digits.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counts bytes before text decoding: a literal starting with FE FF yields at most 199 UTF-16
// units.
constexpr size_t kMaxPdfString = 400;

// Expects i just past the opening parenthesis. Balanced inner parentheses belong to the value, so
// "a(b)c)" gives "a(b)c". A string that is never closed ends with the text or at the length limit.
std::string pdf_literal(std::string_view t, size_t i) {
  std::string out;
  int depth = 0;
  while (i < t.size() && out.size() < kMaxPdfString) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\\') {
      if (i + 1 >= t.size()) {
        out.push_back('\\');
        break;
      }
      const unsigned char e = static_cast<unsigned char>(t[i + 1]);
      if (e == 't' || e == 'r' || e == 'n') {
        out.push_back(e == 't' ? '\t' : e == 'r' ? '\r' : '\n');
        i += 2;
      } else if (is_octal(e)) {
        // Takes one to three octal digits and keeps the low 8 bits: \101 is 65, the letter A.
        unsigned v = 0;
        size_t j = i + 1;
        for (int k = 0; k < 3 && j < t.size() && is_octal(static_cast<unsigned char>(t[j])); ++k, ++j)
          v = v * 8 + static_cast<unsigned>(t[j] - '0');
        out.push_back(static_cast<char>(v & 0xFF));
        i = j;
      } else {
        // Escaped parentheses and backslashes are added here as plain characters, without touching
        // depth, so they cannot close the string.
        out.push_back(static_cast<char>(e));
        i += 2;
      }
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') {
      if (depth == 0) break;
      --depth;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string pdf_hex(std::string_view t, size_t i) {
  std::string out;
  int hi = -1;
  for (; i < t.size() && t[i] != '>'; ++i) {
    const int v = hex_value(static_cast<unsigned char>(t[i]));
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// "D:20210503142201+02'00'" -> "2021-05-03T14:22:01"; fewer than 8 digits
// leave the value as it was.
std::string pdf_date(const std::string& value) {
  std::string_view v = value;
  while (v.substr(0, 2) == "D:") v.remove_prefix(2);
  size_t n = 0;
  while (n < v.size() && n < 14 && v[n] >= '0' && v[n] <= '9') ++n;
  if (n < 8) return value;
  // At least 8 digits are known here, so year, month and day are there; missing time parts become
  // "00". "D:20210503" gives "2021-05-03T00:00:00". Whatever follows the 14th digit, such as the
  // time zone, is dropped.
  auto pair = [&](size_t at) { return at + 2 <= n ? std::string(v.substr(at, 2)) : std::string("00"); };
  return std::string(v.substr(0, 4)) + "-" + pair(4) + "-" + pair(6) + "T" + pair(8) + ":" + pair(10) + ":" +
         pair(12);
}

}  // namespace

// ---- videos

std::vector<MediaBox> walk_boxes(ByteSpan bytes) {
  std::vector<MediaBox> out;
  uint64_t off = 0;
  while (off + 8 <= bytes.size()) {
    const uint64_t size = be32(bytes, off);
    // The size includes the 8-byte header. This test keeps both subspans inside the bytes and
    // makes each round move forward.
    if (size < 8 || size > bytes.size() - off) break;
    // The payload is a view into `bytes`, so the buffer must outlive the returned boxes.
    out.push_back(MediaBox{std::string(as_text(bytes.subspan(off + 4, 4))), bytes.subspan(off + 8, size - 8)});
    off += size;
  }
  return out;
}

void read_video_meta(const ByteSource& src, const Found& f, MediaMetadata& md) {
  uint64_t off = 0;
  for (unsigned n = 0; n < limits::kMaxMetaTopBoxes && off < f.size; ++n) {
    // 16 bytes hold the header in its longer form, with the 64-bit size at byte 8.
    const Bytes head = read_found_range(src, f, off, 16);
    if (head.size() < 8) return;
    uint64_t size = be32(head, 0);
    uint64_t header = 8;
    // Size 0 marks a box that runs to the end of the file; size 1 says the real size follows in 64
    // bits.
    if (size == 0) {
      size = f.size - off;
    } else if (size == 1) {
      if (head.size() < 16) return;
      size = be64(head, 8);
      header = 16;
    }
    // Keeps `body` below from wrapping and the walk from standing still.
    if (size < header) return;
    if (bytes_at(head, 4, "moov")) {
      // The payload follows the header, whichever size form it used.
      const uint64_t body = size - header;
      // A moov longer than the limit is cut; walk_boxes then ends at the box that no longer fits,
      // and the boxes before it still count.
      const Bytes moov = read_found_range(src, f, off + header, std::min(body, limits::kMaxMetaMoovBytes));
      read_moov(moov, md);
      return;
    }
    // Checked: a 64-bit size near the top of its range must not wrap.
    auto next = checked_add(off, size);
    if (!next) return;
    off = *next;
  }
}

// ---- PDF

std::string decode_pdf_text(std::string_view b) {
  std::string out;
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFE && static_cast<unsigned char>(b[1]) == 0xFF) {
    // An odd last byte is ignored.
    const size_t units = (b.size() - 2) / 2;
    auto unit = [&](size_t k) {
      return static_cast<uint32_t>(static_cast<unsigned char>(b[2 + 2 * k]) << 8 |
                                   static_cast<unsigned char>(b[3 + 2 * k]));
    };
    for (size_t k = 0; k < units; ++k) {
      const uint32_t u = unit(k);
      // Joins a surrogate pair: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = U+1F600. The bounds
      // test on k + 1 must come before unit(k + 1).
      if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
        ++k;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        // A surrogate without its partner is no character and becomes the replacement character.
        append_utf8(out, 0xFFFD);
      } else {
        append_utf8(out, u);
      }
    }
    return out;
  }
  // The cast keeps bytes from 0x80 up from turning into huge values where char is signed.
  for (char c : b) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> pdf_tokens(std::string_view t, std::string_view key) {
  if (key.empty()) return std::nullopt;
  size_t from = 0;
  for (size_t at; (at = t.find(key, from)) != std::string_view::npos; from = at + 1) {
    size_t i = at + key.size();
    if (i >= t.size()) return std::nullopt;
    // The key was only the start of a longer name, as "/Title" is in "/Titles"; the search goes
    // on.
    if (is_alnum(static_cast<unsigned char>(t[i]))) continue;
    while (i < t.size() && is_pdf_space(static_cast<unsigned char>(t[i]))) ++i;
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '(') return decode_pdf_text(pdf_literal(t, i + 1));
    // "<<" opens a dictionary, not a hexadecimal string. Such a value, or a reference like "5 0
    // R", sends the search to the next occurrence.
    if (t[i] == '<' && (i + 1 >= t.size() || t[i + 1] != '<')) return decode_pdf_text(pdf_hex(t, i + 1));
  }
  return std::nullopt;
}

// The 7 bytes are skipped without being compared; the caller has already found them at `position`.
std::optional<uint64_t> digits_after_key(std::string_view t, size_t position) {
  if (position > t.size() || t.size() - position < 7) return std::nullopt;
  size_t i = position + 7;
  uint64_t v = 0;
  size_t n = 0;
  for (; n < 8 && i < t.size() && t[i] >= '0' && t[i] <= '9'; ++n, ++i) v = v * 10 + static_cast<uint64_t>(t[i] - '0');
  if (n == 0) return std::nullopt;
  return v;
}

void read_pdf_meta(const ByteSource& src, const Found& f, MediaMetadata& md) {
  const Bytes head = read_found_range(src, f, 0, limits::kMetaPdfPartBytes);
  std::string text(as_text(head));
  if (f.size > 2 * limits::kMetaPdfPartBytes) {
    const Bytes tail = read_found_range(src, f, f.size - limits::kMetaPdfPartBytes, limits::kMetaPdfPartBytes);
    // Joined behind the head, so one search covers both ends and a usable value in the head wins
    // over one in the tail.
    text.append(as_text(tail));
  }
  if (bytes_at(head, 0, "%PDF-")) {
    // The prefix matched, so the head holds at least 5 bytes and the subtraction cannot wrap.
    // "%PDF-1.7" gives "1.7".
    const size_t n = std::min<size_t>(3, head.size() - 5);
    push_field(md, "Versão do PDF", utf8_lossy(text.substr(5, n)));
  }
  static constexpr std::pair<std::string_view, std::string_view> kInfo[] = {
      {"/Title", "Título"},         {"/Author", "Autor"},          {"/Subject", "Assunto"},
      {"/Creator", "Criado com"},   {"/Producer", "Gerado por"},
  };
  for (const auto& [key, label] : kInfo)
    if (auto v = pdf_tokens(text, key)) push_field(md, label, *v);
  static constexpr std::pair<std::string_view, std::string_view> kDates[] = {
      {"/CreationDate", "Criado em"}, {"/ModDate", "Modificado em"}};
  for (const auto& [key, label] : kDates)
    if (auto v = pdf_tokens(text, key)) push_field(md, label, pdf_date(*v));
  std::optional<uint64_t> pages;
  constexpr std::string_view kCount = "/Count ";
  // Nodes of the page tree each carry the count of their own subtree and the root carries the
  // total, so the largest number is taken. Outlines use the same key, which is why the row says
  // approximate.
  for (size_t at = text.find(kCount); at != std::string::npos; at = text.find(kCount, at + kCount.size()))
    if (auto v = digits_after_key(text, at)) pages = std::max(pages.value_or(0), *v);
  if (pages) push_field(md, "Páginas (aprox.)", std::to_string(*pages));
  if (text.find("/Encrypt") != std::string::npos) push_field(md, "Criptografado", "sim");
}

MediaMetadata extract_metadata(const ByteSource& src, const Found& f) {
  MediaMetadata md;
  const std::string ext = ascii_lower(f.ext);
  if (ext == "jpg" || ext == "jpeg") {
    // The kind follows from the extension alone and stays set even when the reader finds nothing.
    md.kind = "Imagem JPEG";
    read_exif(read_found_range(src, f, 0, limits::kMaxMetaPhotoBytes), md);
  } else if (ext == "png") {
    md.kind = "Imagem PNG";
    read_png(src, f, md);
  } else if (ext == "gif") {
    md.kind = "Imagem GIF";
    read_gif(src, f, md);
  } else if (ext == "bmp") {
    md.kind = "Imagem BMP";
    read_bmp(src, f, md);
  } else if (ext == "pdf") {
    md.kind = "Documento PDF";
    read_pdf_meta(src, f, md);
  } else if (ext == "docx" || ext == "xlsx" || ext == "pptx") {
    md.kind = "Documento Office";
    read_office_meta(src, f, md);
  } else if (ext == "odt" || ext == "ods" || ext == "odp") {
    md.kind = "Documento OpenDocument";
    read_opendocument_meta(src, f, md);
  } else if (ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "m4a" || ext == "3gp") {
    md.kind = "Mídia MP4/MOV";
    read_video_meta(src, f, md);
  }
  return md;
}

}  // namespace zelto
