#include "types/found_files.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "text/utf8.hpp"

namespace zelto {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `ext` equals the lower-case `name`, ASCII letter case ignored.
bool ext_is(std::string_view ext, std::string_view name) {
  return ext.size() == name.size() &&
         std::equal(ext.begin(), ext.end(), name.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

bool begins(ByteSpan head, std::initializer_list<uint8_t> sig) {
  return head.size() >= sig.size() && std::equal(sig.begin(), sig.end(), head.begin());
}
bool begins(ByteSpan head, std::string_view sig) {
  return head.size() >= sig.size() &&
         std::equal(sig.begin(), sig.end(), head.begin(), [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// One row of the signature table: the extensions it covers, how many head
// bytes it needs, and the test on a head at least that long.
struct Signature {
  std::initializer_list<std::string_view> exts;
  size_t need;
  bool (*match)(ByteSpan head);
};

bool at4(ByteSpan h, std::string_view box) {
  return std::equal(box.begin(), box.end(), h.begin() + 4, [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

const Signature kSignatures[] = {
    {{"7z"}, 6, [](ByteSpan h) { return begins(h, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}); }},
    {{"gz"}, 2, [](ByteSpan h) { return begins(h, {0x1F, 0x8B}); }},
    {{"db", "sqlite", "sqlite3"}, 16,
     [](ByteSpan h) { return begins(h, std::string_view("SQLite format 3\0", 16)); }},
    {{"jpg", "jpeg"}, 3, [](ByteSpan h) { return begins(h, {0xFF, 0xD8, 0xFF}); }},
    {{"png"}, 4, [](ByteSpan h) { return begins(h, {0x89, 0x50, 0x4E, 0x47}); }},
    {{"gif"}, 4, [](ByteSpan h) { return begins(h, "GIF8"); }},
    {{"bmp"}, 2, [](ByteSpan h) { return begins(h, "BM"); }},
    {{"pdf"}, 4, [](ByteSpan h) { return begins(h, "%PDF"); }},
    {{"zip", "odt", "ods", "odp", "jar", "apk", "docx", "xlsx", "pptx", "epub"}, 4,
     [](ByteSpan h) { return begins(h, {0x50, 0x4B, 0x03, 0x04}) || begins(h, {0x50, 0x4B, 0x05, 0x06}); }},
    {{"doc", "xls", "ppt"}, 4, [](ByteSpan h) { return begins(h, {0xD0, 0xCF, 0x11, 0xE0}); }},
    {{"rar"}, 4, [](ByteSpan h) { return begins(h, "Rar!"); }},
    {{"mp4", "mov", "m4v", "m4a", "3gp", "heic", "avif"}, 8,
     [](ByteSpan h) {
       return at4(h, "ftyp") || at4(h, "free") || at4(h, "wide") || at4(h, "mdat") || at4(h, "moov");
     }},
    {{"avi", "wav", "webp"}, 4, [](ByteSpan h) { return begins(h, "RIFF"); }},
    // An ID3 tag, or an MPEG audio frame sync.
    {{"mp3"}, 2, [](ByteSpan h) { return begins(h, "ID3") || (h[0] == 0xFF && h[1] >= 0xE0); }},
    {{"ogg", "opus"}, 4, [](ByteSpan h) { return begins(h, "OggS"); }},
    {{"mkv", "webm"}, 4, [](ByteSpan h) { return begins(h, {0x1A, 0x45, 0xDF, 0xA3}); }},
    {{"exe", "dll"}, 2, [](ByteSpan h) { return begins(h, "MZ"); }},
    {{"bz2"}, 3, [](ByteSpan h) { return begins(h, "BZh"); }},
    {{"zst"}, 4, [](ByteSpan h) { return begins(h, {0x28, 0xB5, 0x2F, 0xFD}); }},
    {{"cab"}, 4, [](ByteSpan h) { return begins(h, "MSCF"); }},
    {{"deb"}, 7, [](ByteSpan h) { return begins(h, "!<arch>"); }},
    {{"elf"}, 4, [](ByteSpan h) { return begins(h, {0x7F, 0x45, 0x4C, 0x46}); }},
    {{"tif", "tiff"}, 4,
     [](ByteSpan h) { return begins(h, {0x49, 0x49, 0x2A, 0x00}) || begins(h, {0x4D, 0x4D, 0x00, 0x2A}); }},
    {{"ico"}, 4, [](ByteSpan h) { return begins(h, {0x00, 0x00, 0x01, 0x00}); }},
    {{"rtf"}, 5, [](ByteSpan h) { return begins(h, "{\\rtf"); }},
    {{"swf"}, 3, [](ByteSpan h) { return begins(h, "FWS") || begins(h, "CWS"); }},
    {{"flv"}, 3, [](ByteSpan h) { return begins(h, "FLV"); }},
    {{"pst"}, 4, [](ByteSpan h) { return begins(h, "!BDN"); }},
    {{"mid"}, 4, [](ByteSpan h) { return begins(h, "MThd"); }},
    {{"wmv", "wma"}, 4, [](ByteSpan h) { return begins(h, {0x30, 0x26, 0xB2, 0x75}); }},
    {{"flac"}, 4, [](ByteSpan h) { return begins(h, "fLaC"); }},
    {{"evtx"}, 7, [](ByteSpan h) { return begins(h, "ElfFile"); }},
    {{"pcap"}, 4,
     [](ByteSpan h) { return begins(h, {0xD4, 0xC3, 0xB2, 0xA1}) || begins(h, {0xA1, 0xB2, 0xC3, 0xD4}); }},
};

struct CategoryRow {
  Category category;
  std::initializer_list<std::string_view> exts;
};

// Extensions of files that hold plain text, in any encoding a text editor
// writes: no signature tells their content, but bytes that are no text do.
const std::initializer_list<std::string_view> kTextExts = {"txt", "csv", "tsv", "md", "json", "xml", "html", "htm",
                                                           "srt", "ini", "yaml", "yml", "svg"};

const CategoryRow kCategories[] = {
    {Category::Image,
     {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "psd", "svg", "ico", "cr2", "nef", "dng", "jp2", "webp",
      "heic", "avif"}},
    {Category::Document,
     {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "txt", "rtf", "csv", "xml", "swf",
      "epub", "html", "json", "md"}},
    {Category::Video, {"mp4", "mov", "m4v", "avi", "mkv", "wmv", "flv", "mpg", "mpeg", "3gp", "webm", "ts"}},
    {Category::Audio, {"mp3", "wav", "ogg", "m4a", "aac", "wma", "mid", "aif", "flac", "opus"}},
    {Category::Archive, {"zip", "rar", "tar", "bz2", "jar", "apk", "zst", "cab", "deb", "7z", "gz", "xz"}},
    {Category::Database, {"db", "sqlite", "sqlite3", "mdb", "accdb", "pst", "dat", "evtx"}},
};

bool replaced_in_names(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Bidirectional controls: a name must read as it is (an override can make
  // "fotogpj.exe" show as "fotoexe.jpg").
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2066 && cp <= 0x2069))
    return true;
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

}  // namespace

namespace {

// What the tables above say of one extension: its signature row (the first
// that lists it) and its category (likewise). Every file a reader lists asks
// both, so they are looked up in one sorted table built on first use rather
// than by walking the rows.
struct ExtInfo {
  uint64_t key = 0;  // the extension's lower-case bytes, packed (ext_key)
  const Signature* signature = nullptr;
  Category category = Category::Other;
  bool text = false;  // the file holds plain text (kTextExts)
};

// The longest extension of the rows ("sqlite3"), with room to spare: the
// bytes of one fit a 64-bit key.
constexpr size_t kLongestExt = 8;

// The extension's bytes in ASCII lower case packed into one number (equal
// extensions, letter case aside, give equal keys); 0 when empty or too long.
uint64_t ext_key(std::string_view ext) {
  if (ext.size() > kLongestExt) return 0;
  uint64_t key = 0;
  for (char c : ext) key = (key << 8) | static_cast<uint8_t>(ascii_lower(c));
  return key;
}

const std::vector<ExtInfo>& ext_table() {
  static const std::vector<ExtInfo> table = [] {
    std::vector<ExtInfo> t;
    const auto entry = [&t](std::string_view ext) -> ExtInfo& {
      const uint64_t key = ext_key(ext);
      for (ExtInfo& i : t)
        if (i.key == key) return i;
      return t.emplace_back(ExtInfo{key});
    };
    for (const Signature& sig : kSignatures)
      for (std::string_view e : sig.exts)
        if (ExtInfo& i = entry(e); !i.signature) i.signature = &sig;
    for (const CategoryRow& row : kCategories)
      for (std::string_view e : row.exts)
        if (ExtInfo& i = entry(e); i.category == Category::Other) i.category = row.category;
    for (std::string_view e : kTextExts) entry(e).text = true;
    std::sort(t.begin(), t.end(), [](const ExtInfo& a, const ExtInfo& b) { return a.key < b.key; });
    return t;
  }();
  return table;
}

const ExtInfo* ext_info(std::string_view ext) {
  // No extension of the rows is empty or holds a zero byte, so a key of an
  // empty one, or one with a leading zero byte, finds nothing.
  const uint64_t key = ext_key(ext);
  if (key == 0 || ext.empty() || ext.front() == '\0') return nullptr;
  const std::vector<ExtInfo>& t = ext_table();
  const auto it = std::lower_bound(t.begin(), t.end(), key, [](const ExtInfo& a, uint64_t k) { return a.key < k; });
  return it != t.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

namespace {

// Control bytes no text holds: all below 0x20 but tab, line feed, vertical
// tab, form feed, carriage return, the old end-of-file mark 0x1A and escape
// 0x1B (colours in logs).
bool binary_control(uint32_t c) { return c < 0x20 && !(c >= 0x09 && c <= 0x0D) && c != 0x1A && c != 0x1B; }

// Whether the 16-bit units (little or big-endian) from `from` hold no
// control a text holds none of; a trailing odd byte is ignored.
bool text_units(ByteSpan b, size_t from, bool little) {
  for (size_t i = from; i + 1 < b.size(); i += 2) {
    const uint32_t u = little ? b[i] | uint32_t{b[i + 1]} << 8 : uint32_t{b[i]} << 8 | b[i + 1];
    if (binary_control(u)) return false;
  }
  return true;
}

// UTF-16 without a byte-order mark, as some Windows tools write it: every
// other byte 0 where the text is Latin, and no other zero bytes.
bool bare_utf16(ByteSpan b, bool little) {
  if (b.size() < 4) return false;
  const size_t zero_at = little ? 1 : 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    if (b[i + zero_at] != 0 || b[i + 1 - zero_at] == 0) return false;
  return text_units(b, 0, little);
}

}  // namespace

TextVerdict text_verdict(ByteSpan bytes) {
  if (begins(bytes, {0xFF, 0xFE})) return text_units(bytes, 2, true) ? TextVerdict::Text : TextVerdict::NotText;
  if (begins(bytes, {0xFE, 0xFF})) return text_units(bytes, 2, false) ? TextVerdict::Text : TextVerdict::NotText;
  if (bare_utf16(bytes, true) || bare_utf16(bytes, false)) return TextVerdict::Text;
  // UTF-8, or a single-byte code page: every byte from 0x80 on may be a letter.
  for (uint8_t c : bytes)
    if (binary_control(c)) return TextVerdict::NotText;
  return TextVerdict::Text;
}

bool text_ext(std::string_view ext) {
  const ExtInfo* info = ext_info(ext);
  return info && info->text;
}

ContentCheck check_content(std::string_view ext, ByteSpan head) {
  const ExtInfo* info = ext_info(ext);
  // A text file's bytes say nothing of which text it is, only that they are one.
  if (info && info->text) return text_verdict(head) == TextVerdict::NotText ? ContentCheck::Mismatch : ContentCheck::Undecided;
  if (!info || !info->signature) return ContentCheck::Undecided;
  const Signature& sig = *info->signature;
  if (head.size() < sig.need) return ContentCheck::Mismatch;
  return sig.match(head) ? ContentCheck::Match : ContentCheck::Mismatch;
}

bool ext_has_signature(std::string_view ext) {
  const ExtInfo* info = ext_info(ext);
  return info && info->signature;
}

Category category_of_ext(std::string_view ext) {
  const ExtInfo* info = ext_info(ext);
  return info ? info->category : Category::Other;
}

std::vector<Extent> normalize_extents(std::vector<Extent> runs) {
  std::erase_if(runs, [](const Extent& e) { return e.len == 0; });
  std::stable_sort(runs.begin(), runs.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  std::vector<Extent> out;
  out.reserve(runs.size());
  // Ends are computed without wrapping: a run reaching past 2^64 ends there.
  const auto end_of = [](const Extent& e) { return e.len > UINT64_MAX - e.offset ? UINT64_MAX : e.offset + e.len; };
  for (const Extent& e : runs) {
    if (!out.empty() && e.offset <= end_of(out.back())) {
      Extent& last = out.back();
      last.len = std::max(end_of(last), end_of(e)) - last.offset;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<Extent> clip_extents(const std::vector<Extent>& runs, uint64_t size) {
  std::vector<Extent> out;
  uint64_t remaining = size;
  for (const Extent& e : runs) {
    if (remaining == 0) break;
    const uint64_t take = std::min(e.len, remaining);
    out.push_back({e.offset, take, e.sparse});
    remaining -= take;
  }
  return out;
}

std::string sanitize_name(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // Plain ASCII, as most names are: after the replacement the only white
    // space left is the space.
    std::string_view v = name;
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (v.empty()) return "arquivo";
    std::string s(v);
    for (char& c : s)
      if (replaced_in_names(static_cast<unsigned char>(c))) c = '_';
    return s;
  }
  std::string s;
  s.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const Utf8Char c = utf8_char_at(name, i);
    if (c.valid && replaced_in_names(c.cp)) s += '_';
    else s.append(name.substr(i, c.len));
    i += c.len;
  }
  // Bytes that are not UTF-8 are kept, and count as kept when trimming.
  std::string_view v = trim_unicode_whitespace(s);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty()) return "arquivo";
  return std::string(v);
}

std::string fit_name(std::string_view name, std::string_view tail, size_t max) {
  if (name.size() <= max) return std::string(name);
  if (tail.size() >= max || !name.ends_with(tail)) tail = {};
  std::string_view head = name.substr(0, name.size() - tail.size());
  head = head.substr(0, utf8_prefix_length(head, max - tail.size()));
  // The cut may leave a name ending in blanks or dots, which the shortening
  // should not add.
  for (;;) {
    const std::string_view trimmed = trim_unicode_whitespace_end(head);
    size_t n = trimmed.size();
    while (n > 0 && trimmed[n - 1] == '.') --n;
    if (n == head.size() || n == 0) break;
    head = head.substr(0, n);
  }
  return std::string(head) + std::string(tail);
}

std::string fit_name_with_ext(std::string_view name, std::string_view ext, size_t max) {
  std::string_view tail;
  if (!ext.empty() && name.size() > ext.size() + 1) {
    const std::string_view end = name.substr(name.size() - ext.size() - 1);
    if (end[0] == '.' && ext_is(end.substr(1), ext)) tail = end;
  }
  return fit_name(name, tail, max);
}

}  // namespace zelto
