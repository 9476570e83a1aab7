// Reading a compound file's streams through its tables, and the checks of
// the streams Office writes. Each check covers the stream's bytes the way
// its readers use them: a record chain walked to the stream's end, the
// formatting pages a Word document keeps at the end of its text, the
// sections of a property set.

#include "formats/ole_content.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "formats/carve_read.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint32_t kStreamEnd = 0xFFFFFFFE;
constexpr uint64_t kMiniBytes = 64;
constexpr size_t kEntryBytes = 128;
// Streams of kinds no check knows (an OLE object's header, a compatibility
// note) whose bytes add up to no more than this leave a file checked.
constexpr uint64_t kOpaqueAllowance = 4096;
// A Word document's formatting pages.
constexpr uint64_t kFkpBytes = 512;

// Whether directory entry `e` is named `name` (stored in UTF-16 little
// endian, its byte length with the terminator at 64).
bool named(ByteSpan e, std::string_view name) {
  if (le16(e, 64) != 2 * (name.size() + 1)) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (e[2 * i] != static_cast<uint8_t>(name[i]) || e[2 * i + 1] != 0) return false;
  return true;
}

class Streams {
 public:
  Streams(const ByteSource& src, uint64_t offset, uint64_t sector, const std::vector<uint32_t>& fat, ByteSpan dir,
          const std::vector<uint32_t>& minifat, uint64_t cutoff)
      : src_(src), offset_(offset), sector_(sector), fat_(fat), dir_(dir), minifat_(minifat), cutoff_(cutoff) {}

  uint64_t size_of(ByteSpan e) const { return sector_ == 512 ? le32(e, 120) : le64(e, 120); }

  // The stream of entry `e`, or nothing when it is larger than the check
  // reads. The tables were walked: its chain is known to be whole.
  std::optional<Bytes> read(ByteSpan e) {
    const uint64_t size = size_of(e);
    if (size > limits::kMaxCarveOleStream) return std::nullopt;
    if (size < cutoff_) {
      Bytes out(static_cast<size_t>(size));
      if (!mini_) mini_ = read_chain(le32(dir_, 116), size_of(dir_));
      if (!mini_) return std::nullopt;
      uint64_t done = 0;
      for (uint32_t s = le32(e, 116); done < size && s != kStreamEnd && s < minifat_.size(); s = minifat_[s]) {
        const uint64_t at = uint64_t{s} * kMiniBytes;
        const uint64_t n = std::min(kMiniBytes, size - done);
        if (at + n > mini_->size()) return std::nullopt;
        std::copy_n(mini_->begin() + static_cast<std::ptrdiff_t>(at), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
      }
      if (done < size) return std::nullopt;
      return out;
    }
    return read_chain(le32(e, 116), size);
  }

  // The entry named `name`, or nothing.
  std::optional<ByteSpan> entry(std::string_view name) const {
    for (size_t at = kEntryBytes; at + kEntryBytes <= dir_.size(); at += kEntryBytes) {
      const ByteSpan e = dir_.subspan(at, kEntryBytes);
      if (e[66] == 2 && named(e, name)) return e;
    }
    return std::nullopt;
  }

 private:
  // The `size` bytes of the chain of sectors from `start` (the header
  // holds the place of sector -1).
  std::optional<Bytes> read_chain(uint32_t start, uint64_t size) const {
    if (size > limits::kMaxCarveOleStream) return std::nullopt;
    Bytes out(static_cast<size_t>(size));
    uint64_t done = 0;
    for (uint32_t s = start; done < size && s != kStreamEnd && s < fat_.size(); s = fat_[s]) {
      const uint64_t n = std::min(sector_, size - done);
      const uint64_t at = (uint64_t{s} + 1) * sector_;
      const std::span<uint8_t> part = std::span<uint8_t>(out).subspan(static_cast<size_t>(done), static_cast<size_t>(n));
      if (read_full(src_, carve::pos_at(offset_, at), part) < n) return std::nullopt;
      done += n;
    }
    if (done < size) return std::nullopt;
    return out;
  }

  const ByteSource& src_;
  uint64_t offset_;
  uint64_t sector_;
  const std::vector<uint32_t>& fat_;
  ByteSpan dir_;
  const std::vector<uint32_t>& minifat_;
  uint64_t cutoff_;
  std::optional<Bytes> mini_;  // the mini stream, read once
};

// A property set: its header, then each section within the stream with its
// properties' offsets within the section.
bool property_set_holds(ByteSpan b) {
  if (b.size() < 48 || le16(b, 0) != 0xFFFE || le16(b, 2) > 1) return false;
  const uint64_t sets = le32(b, 24);
  if (sets < 1 || sets > 2 || !bin::fits(b.size(), 28, 20 * sets)) return false;
  for (uint64_t i = 0; i < sets; ++i) {
    const uint64_t at = le32(b, 28 + 20 * i + 16);
    if (!bin::fits(b.size(), at, 8)) return false;
    const uint64_t size = le32(b, at), props = le32(b, at + 4);
    if (size < 8 || !bin::fits(b.size(), at, size) || props > (size - 8) / 8) return false;
    for (uint64_t k = 0; k < props; ++k)
      if (le32(b, at + 8 + 8 * k + 4) >= size) return false;
  }
  return true;
}

// Whether the rest of a stream from `p` is zeros (a writer's padding).
bool zeros_from(ByteSpan b, size_t p) {
  for (size_t i = p; i < b.size(); ++i)
    if (b[i] != 0) return false;
  return true;
}

// An Excel workbook: records (type, length) from a beginning-of-file record
// to the stream's end; behind the last end-of-file record only padding.
bool workbook_holds(ByteSpan b) {
  if (b.size() < 4) return false;
  const uint16_t first = le16(b, 0);
  if (first != 0x0809 && first != 0x0409 && first != 0x0209 && first != 0x0009) return false;
  for (size_t p = 0; p < b.size();) {
    if (!bin::fits(b.size(), p, 4)) return false;
    const uint16_t type = le16(b, p), length = le16(b, p + 2);
    if (type == 0 || length > 8224 || !bin::fits(b.size(), p + 4, length)) return false;
    p += 4 + length;
    if (type == 0x000A && zeros_from(b, p)) return true;
  }
  return false;
}

// A PowerPoint document: top-level records (version and instance, type,
// length), each of a type the format defines, filling the stream.
bool presentation_holds(ByteSpan b) {
  if (b.empty()) return false;
  for (size_t p = 0; p < b.size();) {
    if (!bin::fits(b.size(), p, 8)) return zeros_from(b, p);
    const uint16_t type = le16(b, p + 2);
    const uint64_t length = le32(b, p + 4);
    if (type == 0 && length == 0 && zeros_from(b, p)) return true;
    if (type < 0x03E8 || (type > 0x0FFF && (type < 0xF000 || type > 0xF1FF))) return false;
    if (!bin::fits(b.size(), p + 8, length)) return false;
    p += 8 + static_cast<size_t>(length);
  }
  return true;
}

// A Word document: its file information block, and the formatting pages
// (character and paragraph runs) its bin tables, in the table stream, place
// in the document stream: each page counts its runs in its last byte and
// starts with their text positions in rising order.
bool word_holds(ByteSpan doc, std::optional<Bytes> table) {
  if (doc.size() < 154 + 14 * 8 || le16(doc, 0) != 0xA5EC) return false;
  if (le32(doc, 64) > doc.size()) return false;  // the bytes of meaning it counts
  if (!table) return false;
  const uint64_t pairs = le16(doc, 152);
  if (pairs < 14 || !bin::fits(doc.size(), 154, 8 * pairs)) return false;
  bool pages = false;
  for (const auto& [index, most_runs] : {std::pair<uint64_t, uint64_t>{12, 0x65}, {13, 0x1D}}) {
    const uint64_t fc = le32(doc, 154 + 8 * index), lcb = le32(doc, 154 + 8 * index + 4);
    if (lcb == 0) continue;
    if (lcb < 12 || (lcb - 4) % 8 != 0 || !bin::fits(table->size(), fc, lcb)) return false;
    const uint64_t n = (lcb - 4) / 8;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t page = le32(*table, fc + 4 * (n + 1) + 4 * i) & 0x3FFFFF;
      const uint64_t at = page * kFkpBytes;
      if (!bin::fits(doc.size(), at, kFkpBytes)) return false;
      const uint64_t runs = doc[at + kFkpBytes - 1];
      if (runs < 1 || runs > most_runs) return false;
      for (uint64_t k = 0; k < runs; ++k)
        if (le32(doc, at + 4 * k) >= le32(doc, at + 4 * k + 4)) return false;
    }
    pages = true;
  }
  return pages;
}

}  // namespace

OleContent check_ole_streams(const ByteSource& src, uint64_t offset, uint64_t sector,
                             const std::vector<uint32_t>& fat, ByteSpan dir, const std::vector<uint32_t>& minifat,
                             uint64_t cutoff) {
  Streams streams(src, offset, sector, fat, dir, minifat, cutoff);
  uint64_t opaque = 0;
  bool checked = false;
  // A Word document's table stream is checked with the document.
  std::optional<std::string_view> word_table;
  if (const auto word = streams.entry("WordDocument")) {
    const std::optional<Bytes> doc = streams.read(*word);
    if (!doc) return OleContent::Opaque;
    word_table = doc->size() >= 12 && (le16(*doc, 10) & 0x0200) ? "1Table" : "0Table";
    const auto table_entry = streams.entry(*word_table);
    if (!word_holds(*doc, table_entry ? streams.read(*table_entry) : std::nullopt)) return OleContent::Broken;
    checked = true;
  }
  for (size_t at = kEntryBytes; at + kEntryBytes <= dir.size(); at += kEntryBytes) {
    const ByteSpan e = dir.subspan(at, kEntryBytes);
    if (e[66] != 2 || streams.size_of(e) == 0) continue;
    if (named(e, "WordDocument") || (word_table && named(e, *word_table))) continue;
    bool (*check)(ByteSpan) = nullptr;
    if (named(e, "\x05SummaryInformation") || named(e, "\x05" "DocumentSummaryInformation")) check = property_set_holds;
    else if (named(e, "Workbook") || named(e, "Book")) check = workbook_holds;
    else if (named(e, "PowerPoint Document")) check = presentation_holds;
    if (!check) {
      opaque += streams.size_of(e);
      continue;
    }
    const std::optional<Bytes> bytes = streams.read(e);
    if (!bytes) return OleContent::Opaque;
    if (!check(*bytes)) return OleContent::Broken;
    checked = true;
  }
  if (!checked || opaque > kOpaqueAllowance) return OleContent::Opaque;
  return OleContent::Checked;
}

}  // namespace zelto
