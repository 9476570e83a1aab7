/*
 * Formats found files as rows of semicolon-separated text and hands them to a sink in large
 * pieces. write_csv asks CsvOut for enough room for a whole row, writes the fields without further
 * checks, and flushes what remains at the end. The same time and quoting rules exist twice, once
 * appending to a string for single values and once writing through the cursor for rows; a change
 * to one must be made in the other, or the reports and the list would differ.
 */
#include "report/csv.hpp"

#include <charconv>
#include <cstring>
#include <functional>
#include <vector>

#include "text/utc_time.hpp"

namespace zelto {

// These 18 names stand in the order in which write_csv writes the fields. A new column needs a
// change here, in the row code and in the room reserved for a row.
const std::string_view kCsvHeader =
    "\xEF\xBB\xBF"
    "id;nome;pasta;extensao;categoria;tamanho_bytes;origem;confianca;modificado_utc;criado_utc;acessado_utc;"
    "foto_tirada;camera;largura;altura;gps;deslocamento_no_disco;observacao\r\n";

namespace {

// Keeps the last two decimal digits, padded with a zero: 7 gives "07".
void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Far from our era: the year as a signed number, at least four digits.
void append_year(std::string& out, int64_t year) {
  char buf[32];
  // The digits come from the absolute value so that the sign can go ahead of the padding: -5
  // becomes "-005", while 12345 stays as it is.
  auto r = std::to_chars(buf, buf + sizeof buf, year < 0 ? -year : year);
  if (year < 0) out.push_back('-');
  // A negative year counts its sign in the width of four.
  for (auto n = (r.ptr - buf) + (year < 0 ? 1 : 0); n < 4; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

void append_time(std::string& out, std::optional<int64_t> seconds) {
  if (!seconds) return;
  const UtcParts p = utc_parts(*seconds);
  if (p.year >= 0 && p.year <= 9999) {
    const auto y = static_cast<unsigned>(p.year);
    // The usual four-digit year is written as two pairs, 2024 as "20" and "24", which also pads
    // early years: 33 gives "0033".
    append_two(out, y / 100);
    append_two(out, y % 100);
  } else {
    append_year(out, p.year);
  }
  out.push_back('-');
  append_two(out, p.month);
  out.push_back('-');
  append_two(out, p.day);
  out.push_back(' ');
  append_two(out, p.hour);
  out.push_back(':');
  append_two(out, p.minute);
  out.push_back(':');
  append_two(out, p.second);
}

}  // namespace

void append_csv_field(std::string& out, std::string_view text) {
  out.push_back('"');
  if (!text.empty()) {
    const char c = text.front();
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') out.push_back('\'');
  }
  for (size_t pos = 0;;) {
    const size_t q = text.find('"', pos);
    if (q == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    // Copies up to and including the quote, then adds a second one, so a"b becomes "a""b" with the
    // outer quotes.
    out.append(text.substr(pos, q + 1 - pos));
    out.push_back('"');
    pos = q + 1;
  }
  out.push_back('"');
}

std::string csv_field(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

std::string report_time(std::optional<int64_t> seconds) {
  std::string out;
  append_time(out, seconds);
  return out;
}

// Takes the first match in list order, which need not be the lowest offset. A leading sparse
// extent is passed over: sparse, then one at 4096, gives 4096.
std::optional<uint64_t> disk_position(const Found& found) {
  if (const auto* ext = std::get_if<DataLoc::Extents>(&found.data.v)) {
    for (const Extent& e : ext->extents)
      if (!e.sparse) return e.offset;
    return std::nullopt;
  }
  if (const auto* parts = std::get_if<DataLoc::Parts>(&found.data.v)) {
    for (const Part& p : parts->parts)
      if (const auto* run = std::get_if<Part::Run>(&p.v)) return run->offset;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The rows go into a buffer through a bare cursor: each row first makes room
// for the most it can take, so no single character is checked against the
// end, and full buffers go to the sink.
class CsvOut {
 public:
  // The sink is kept by reference, so the function passed in must outlive this object.
  explicit CsvOut(const std::function<void(std::string_view)>& sink) : sink_(sink), buf_(kChunk) {}

  // Must come before the writes it covers, with a bound no smaller than their sum, since the
  // writers below never check the end. A row larger than the buffer first sends out what is
  // pending, then enlarges the buffer, which stays that large; the cursor is set again because the
  // storage may have moved.
  void room(size_t most) {
    if (static_cast<size_t>(buf_.data() + buf_.size() - p_) >= most) return;
    flush();
    if (buf_.size() < most) {
      buf_.assign(most, '\0');
      p_ = buf_.data();
    }
  }
  // The sink gets a view into the buffer that later rows overwrite, so it has to use or copy the
  // bytes before it returns.
  void flush() {
    if (p_ != buf_.data()) sink_(std::string_view(buf_.data(), static_cast<size_t>(p_ - buf_.data())));
    p_ = buf_.data();
  }

  void ch(char c) { *p_++ = c; }
  void text(std::string_view t) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!t.empty()) std::memcpy(p_, t.data(), t.size());
    p_ += t.size();
  }
  // 20 characters hold the largest 64-bit value, 18446744073709551615, so the conversion cannot
  // run out of space.
  void number(uint64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
  void two(unsigned v) {
    p_[0] = static_cast<char>('0' + v / 10 % 10);
    p_[1] = static_cast<char>('0' + v % 10);
    p_ += 2;
  }
  // At most 36 bytes: a year of up to 21 characters and "-MM-DD HH:MM:SS".
  void time(std::optional<int64_t> seconds) {
    if (!seconds) return;
    const UtcParts t = utc_parts(*seconds);
    if (t.year >= 0 && t.year <= 9999) {
      const auto y = static_cast<unsigned>(t.year);
      two(y / 100);
      two(y % 100);
    } else {
      std::string far;
      append_year(far, t.year);
      text(far);
    }
    ch('-');
    two(t.month);
    ch('-');
    two(t.day);
    ch(' ');
    two(t.hour);
    ch(':');
    two(t.minute);
    ch(':');
    two(t.second);
  }
  // At most 2 × size + 3 bytes.
  void field(std::string_view t) {
    ch('"');
    if (!t.empty()) {
      const char c = t.front();
      if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') ch('\'');
    }
    for (;;) {
      const void* q = t.empty() ? nullptr : std::memchr(t.data(), '"', t.size());
      if (!q) {
        text(t);
        break;
      }
      const size_t n = static_cast<size_t>(static_cast<const char*>(q) - t.data()) + 1;
      text(t.substr(0, n));
      ch('"');
      t.remove_prefix(n);
    }
    ch('"');
  }

  static constexpr size_t kChunk = 1u << 20;

 private:
  const std::function<void(std::string_view)>& sink_;
  std::vector<char> buf_;
  // Declared after buf_ because members are initialized in order of declaration, and the cursor
  // needs the buffer to exist.
  char* p_ = buf_.data();
};

// The view points into the optional's own string and lasts only as long as that. An absent text
// becomes an empty one, which field writes as two quotes.
std::string_view opt(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

}  // namespace

void write_csv(std::span<const Found* const> rows, const std::function<void(std::string_view)>& sink) {
  CsvOut out(sink);
  out.room(kCsvHeader.size());
  out.text(kCsvHeader);
  for (const Found* fp : rows) {
    const Found& f = *fp;
    const std::string_view dir = opt(f.dir), camera = opt(f.camera), note = opt(f.note);
    const std::string_view category = enum_name(f.category), origin = enum_name(f.origin),
                           confidence = enum_name(f.confidence);
    // Fixed fields: five numbers of up to 20 digits, four times of up to 36
    // bytes, "sim", the separators and the line end; the five free texts at
    // most double and take three more each.
    out.room(5 * 20 + 4 * 36 + 3 + 17 + 2 + category.size() + origin.size() + confidence.size() +
             2 * (f.name.size() + dir.size() + f.ext.size() + camera.size() + note.size()) + 5 * 3);
    out.number(f.id);
    out.ch(';');
    out.field(f.name);
    out.ch(';');
    out.field(dir);
    out.ch(';');
    out.field(f.ext);
    out.ch(';');
    out.text(category);
    out.ch(';');
    out.number(f.size);
    out.ch(';');
    out.text(origin);
    out.ch(';');
    out.text(confidence);
    out.ch(';');
    out.time(f.modified);
    out.ch(';');
    out.time(f.created);
    out.ch(';');
    out.time(f.accessed);
    out.ch(';');
    out.time(f.taken);
    out.ch(';');
    out.field(camera);
    out.ch(';');
    // An absent value leaves its field empty, but the separator is still written, so every row
    // keeps its 18 columns.
    if (f.px) out.number(f.px->first);
    out.ch(';');
    if (f.px) out.number(f.px->second);
    out.ch(';');
    if (f.gps) out.text("sim");
    out.ch(';');
    if (auto pos = disk_position(f)) out.number(*pos);
    out.ch(';');
    out.field(note);
    out.text("\r\n");
  }
  // Sends the last, partly filled buffer. For an empty list this is the one call the sink gets,
  // with the header alone.
  out.flush();
}

std::string write_csv(std::span<const Found* const> rows) {
  std::string whole;
  write_csv(rows, [&whole](std::string_view piece) { whole.append(piece); });
  return whole;
}

}  // namespace zelto
