// Office Open XML and OpenDocument properties, through a ZIP reader of its
// own that trusts no size a header claims: the directory, each member and
// its inflated text are all read as bounded streams.

#include <zlib.h>

#include <algorithm>

#include "limits.hpp"
#include "meta/exif.hpp"
#include "meta/media.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

// Signatures as le32 reads them: the stored bytes "PK", 5, 6 become 0x06054b50.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kDirSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// Lengths of the fixed parts only; names, extra fields and comments of variable length follow
// them.
constexpr size_t kEndRecord = 22;
constexpr size_t kDirEntry = 46;
constexpr size_t kLocalHeader = 30;
constexpr uint64_t kChunk = 64 * 1024;

// A view without a copy, valid only while the buffer behind it lives.
std::string_view office_text(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Raw deflate data from `at`, at most `in_cap` bytes read (in chunks) and
// `out_cap` bytes produced; none on a damaged stream. A stream cut short by
// either bound gives what was inflated so far.
std::optional<std::string> inflate_bounded(const ByteSource& src, const Found& f, uint64_t at, uint64_t in_cap,
                                           uint64_t out_cap) {
  z_stream z{};
  // Negative window bits select raw deflate data without a zlib header and checksum, which is how
  // ZIP members are stored.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  Bytes out_chunk(kChunk);
  uint64_t read = 0;
  bool ok = true;
  bool ended = false;
  while (!ended && read < in_cap && out.size() < out_cap) {
    // z.next_in points into this buffer, so it has to stay alive until the inner loop is done with
    // it.
    Bytes in = read_found_range(src, f, at + read, std::min(kChunk, in_cap - read));
    // End of file or a read error: the text inflated so far is kept.
    if (in.empty()) break;
    read += in.size();
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    while (z.avail_in > 0 && out.size() < out_cap) {
      z.next_out = out_chunk.data();
      // The last piece is made smaller so that `out` never grows past out_cap, however strongly
      // the data expands.
      z.avail_out = static_cast<uInt>(std::min<uint64_t>(kChunk, out_cap - out.size()));
      const int rc = inflate(&z, Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(out_chunk.data()), z.next_out - out_chunk.data());
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible with the given buffers, so it does
      // not count as damage.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        ok = false;
        break;
      }
      if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // no progress possible
    }
    if (!ok) break;
  }
  // The loop leaves by break instead of return so that the zlib state is released here for a
  // damaged stream too.
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

void push_xml(MediaMetadata& md, std::string_view xml, std::string_view tag, std::string_view label,
              bool date = false) {
  // An element that is absent or empty adds no row.
  if (auto v = xml_text(xml, tag)) push_field(md, label, date ? trim_iso_date(*v) : *v);
}

}  // namespace

void read_office_meta(const ByteSource& src, const Found& f, MediaMetadata& md) {
  const auto entries = read_zip_member(src, f);
  if (entries.empty()) return;
  // The two property members are read independently, so a file lacking one still gets the rows of
  // the other.
  if (auto core = inflate_zip_member(src, f, entries, "docProps/core.xml")) {
    push_xml(md, *core, "dc:title", "Título");
    push_xml(md, *core, "dc:subject", "Assunto");
    push_xml(md, *core, "dc:creator", "Autor");
    push_xml(md, *core, "cp:lastModifiedBy", "Última modificação por");
    push_xml(md, *core, "cp:keywords", "Palavras-chave");
    push_xml(md, *core, "dcterms:created", "Criado em", true);
    push_xml(md, *core, "dcterms:modified", "Modificado em", true);
  }
  if (auto app = inflate_zip_member(src, f, entries, "docProps/app.xml")) {
    push_xml(md, *app, "Application", "Aplicativo");
    push_xml(md, *app, "Company", "Empresa");
    push_xml(md, *app, "Pages", "Páginas");
    push_xml(md, *app, "Words", "Palavras");
  }
}

void read_opendocument_meta(const ByteSource& src, const Found& f, MediaMetadata& md) {
  const auto entries = read_zip_member(src, f);
  if (entries.empty()) return;
  if (auto meta = inflate_zip_member(src, f, entries, "meta.xml")) {
    push_xml(md, *meta, "dc:title", "Título");
    push_xml(md, *meta, "meta:initial-creator", "Criado por");
    // In OpenDocument files dc:creator names the last editor, while in Office Open XML it names
    // the author; hence the different label.
    push_xml(md, *meta, "dc:creator", "Última modificação por");
    push_xml(md, *meta, "meta:generator", "Aplicativo");
    push_xml(md, *meta, "meta:creation-date", "Criado em", true);
    push_xml(md, *meta, "dc:date", "Modificado em", true);
  }
}

std::vector<ZipDirEntry> read_zip_member(const ByteSource& src, const Found& f) {
  std::vector<ZipDirEntry> out;
  const uint64_t tail_len = std::min<uint64_t>(f.size, limits::kZipTailBytes);
  // tail_len is at most f.size, so the offset cannot wrap; a short file is read whole.
  const Bytes tail = read_found_range(src, f, f.size - tail_len, tail_len);
  if (tail.size() < kEndRecord) return out;
  // The first signature found going backwards decides.
  size_t pos = tail.size() - kEndRecord;
  // The end record may be followed by a comment, so its place is not fixed. pos is unsigned and
  // must be compared with 0 before it is decreased.
  for (;; --pos) {
    if (le32(tail, pos) == kEndSig) break;
    if (pos == 0) return out;
  }
  const uint64_t total = le16(tail, pos + 10);
  const uint64_t dir_size = le32(tail, pos + 12);
  const uint64_t dir_off = le32(tail, pos + 16);
  // dir_off is compared with the file size first, which makes the subtraction after it valid.
  if (dir_size > limits::kMaxZipDirBytes || dir_off > f.size || dir_size > f.size - dir_off) return out;
  const Bytes dir = read_found_range(src, f, dir_off, dir_size);
  // The count is only what the end record claims; it limits the loop but does not size any buffer.
  const uint64_t want = std::min(total, limits::kMaxZipEntries);
  uint64_t at = 0;
  while (out.size() < want) {
    // A wrong signature or an entry cut off by the end ends the list, and the entries before it
    // are kept. The size test comes first so that the subtraction cannot wrap.
    if (dir.size() < kDirEntry || at > dir.size() - kDirEntry || le32(dir, at) != kDirSig) break;
    const uint64_t n = le16(dir, at + 28);
    const uint64_t x = le16(dir, at + 30);
    const uint64_t c = le16(dir, at + 32);
    // Only the name has to lie inside the directory here. Extra field and comment are merely
    // skipped, and the test at the top of the next round catches a step past the end.
    if (n > dir.size() - at - kDirEntry) break;
    ZipDirEntry e;
    e.method = le16(dir, at + 10);
    e.compressed = le32(dir, at + 20);
    e.uncompressed = le32(dir, at + 24);
    e.local_offset = le32(dir, at + 42);
    e.name = utf8_lossy(office_text(ByteSpan(dir).subspan(at + kDirEntry, n)));
    out.push_back(std::move(e));
    // An entry named "docProps/core.xml" (17 bytes) without extra field or comment moves `at` by
    // 46 + 17 = 63.
    at += kDirEntry + n + x + c;
  }
  return out;
}

std::optional<std::string> inflate_zip_member(const ByteSource& src, const Found& f,
                                              const std::vector<ZipDirEntry>& entries, std::string_view name) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ZipDirEntry& e) { return e.name == name; });
  // Refuses early a member that declares itself too large; one that declares too little is still
  // held to the limit while inflating.
  if (it == entries.end() || it->uncompressed > limits::kMaxZipMemberBytes) return std::nullopt;
  const Bytes local = read_found_range(src, f, it->local_offset, kLocalHeader);
  if (local.size() < kLocalHeader || le32(local, 0) != kLocalSig) return std::nullopt;
  // Uses the name and extra lengths of the local header, because its extra field may differ from
  // the directory's. A header at 1000 with a 17-byte name and no extra field puts the data at
  // 1047.
  const uint64_t data = it->local_offset + kLocalHeader + le16(local, 26) + le16(local, 28);
  // The compressed size is only a claim: at most kMaxZipMemberBytes are read.
  const uint64_t in_cap = std::min(it->compressed, limits::kMaxZipMemberBytes);
  if (it->method == 0) {
    const Bytes stored = read_found_range(src, f, data, in_cap);
    return utf8_lossy(office_text(stored));
  }
  // Method 0 is stored and 8 is deflate; a member packed in another way gives no text.
  if (it->method == 8) {
    auto text = inflate_bounded(src, f, data, in_cap, limits::kMaxZipMemberBytes);
    if (!text) return std::nullopt;
    return utf8_lossy(*text);
  }
  return std::nullopt;
}

// A plain text search, not an XML parser: the content runs to the first matching closing tag, and
// markup inside it stays in the result.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  std::string open(1, '<');
  open.append(tag);
  size_t at = 0;
  for (;; at += open.size()) {
    at = xml.find(open, at);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t next = at + open.size();
    // The character after the name has to end it; otherwise the search continues behind this
    // match.
    if (next < xml.size() && (xml[next] == ' ' || xml[next] == '/' || xml[next] == '>')) break;
  }
  const size_t gt = xml.find('>', at + open.size());
  // A slash right before '>' marks an empty element. gt is past the tag name, so gt - 1 is a valid
  // index.
  if (gt == std::string_view::npos || xml[gt - 1] == '/') return std::nullopt;
  std::string close("</");
  close.append(tag).push_back('>');
  const size_t end = xml.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string s(xml.substr(gt + 1, end - gt - 1));
  // "&amp;" must come last: "&amp;lt;" stands for the text "&lt;", and replacing the ampersand
  // first would turn it into "<".
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    std::string r;
    r.reserve(s.size());
    size_t i = 0;
    // Continues behind each replaced entity, so inserted text is not searched again in the same
    // pass.
    for (size_t p; (p = s.find(from, i)) != std::string::npos; i = p + from.size()) {
      r.append(s, i, p - i);
      r.append(to);
    }
    r.append(s, i, std::string::npos);
    s = std::move(r);
  }
  return s;
}

std::string trim_iso_date(std::string_view t) {
  // The length test comes first, which makes the indexes 4 and 10 valid.
  if (t.size() < 19 || t[4] != '-' || t[10] != 'T') return std::string(t);
  if (t.size() == 20 && t[19] == 'Z') return std::string(t);
  // The first 19 bytes end with the seconds; fractions and offset go, and so does a Z after a
  // fraction.
  return std::string(t.substr(0, 19));
}

}  // namespace zelto
