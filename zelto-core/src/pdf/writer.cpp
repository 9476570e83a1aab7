/*
 * Turns layout calls into a finished PDF held in one string. A block wraps its text, asks
 * make_room for its height, appends drawing operators to doc.current below doc.y, then lowers
 * doc.y; a page that is full moves to doc.pages. Measuring and escaping decode text through the
 * same next_code_point, so both see the same characters. pdf_finish comes last: it closes the open
 * page, adds footers, compresses the pages on several threads and writes the objects in a fixed
 * order, because their numbers are written into the references between them.
 */
#include "pdf/writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "error/core_error.hpp"
#include "process/cores.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

// Advance widths of the WinAnsi codes 32 to 126 in thousandths of the font
// size: the standard metrics of Helvetica and Helvetica-Bold.
constexpr std::array<uint16_t, 95> kHelvetica = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667,
    611, 778, 722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667,
    667, 611, 278, 278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500,
    222, 833, 556, 556, 556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};
constexpr std::array<uint16_t, 95> kHelveticaBold = {
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611, 975, 722, 722, 722, 722, 667,
    611, 778, 722, 278, 556, 722, 611, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667,
    667, 611, 333, 278, 333, 584, 556, 333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556,
    278, 889, 611, 611, 611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584};

// One code point of UTF-8 text at `i`, advancing `i`; an ill-formed byte
// gives U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  // Reads p[0] unchecked, so callers must keep i below s.size(). Every path advances i by at least
  // one, which ends their loops even on broken text.
  if (p[0] < 0x80) {
    ++i;
    return p[0];
  }
  const size_t n = utf8_sequence_length(p, end);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte, and each continuation byte adds six. For C3
  // A9, n is 2, the mask is 0x1F, and 3 << 6 | 0x29 gives U+00E9.
  char32_t c = p[0] & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  i += n;
  return c;
}

// The letter whose width stands for a character outside codes 32 to 126.
char substitute(char32_t c) {
  if (c >= 0xC0 && c <= 0xC5) return 'A';
  if (c == 0xC7) return 'C';
  if (c >= 0xC8 && c <= 0xCB) return 'E';
  if (c >= 0xCC && c <= 0xCF) return 'I';
  if (c == 0xD1) return 'N';
  if ((c >= 0xD2 && c <= 0xD6) || c == 0xD8) return 'O';
  if (c >= 0xD9 && c <= 0xDC) return 'U';
  if (c == 0xDD) return 'Y';
  if (c >= 0xE0 && c <= 0xE5) return 'a';
  if (c == 0xE7) return 'c';
  if (c >= 0xE8 && c <= 0xEB) return 'e';
  if (c >= 0xEC && c <= 0xEF) return 'i';
  if (c == 0xF1) return 'n';
  if ((c >= 0xF2 && c <= 0xF6) || c == 0xF8) return 'o';
  if (c >= 0xF9 && c <= 0xFC) return 'u';
  if (c == 0xFD || c == 0xFF) return 'y';
  return '?';
}

// Width of one code point in thousandths (Helvetica and Helvetica-Bold).
unsigned char_units(char32_t c, PdfFont font) {
  const auto& table = font == PdfFont::HelveticaBold ? kHelveticaBold : kHelvetica;
  // The tables start at code 32, and substitute answers only printable ASCII, so the index stays
  // within the 95 entries. U+00E9 is measured as 'e', 556 units in Helvetica.
  const char32_t m = (c >= 32 && c <= 126) ? c : static_cast<char32_t>(substitute(c));
  return table[m - 32];
}

// Courier is fixed-pitch, 600 thousandths for each character, so it needs no table.
double char_width(char32_t c, PdfFont font, double size) {
  if (font == PdfFont::Courier) return 0.6 * size;
  return char_units(c, font) * size / 1000.0;
}

// These names must match the /Font resources that pdf_finish writes into each page, where F1, F2
// and F3 point to objects 3, 4 and 5.
constexpr std::string_view font_resource(PdfFont f) {
  switch (f) {
    case PdfFont::HelveticaBold:
      return "F2";
    case PdfFont::Courier:
      return "F3";
    default:
      return "F1";
  }
}

// For short formats only: output beyond 255 bytes is cut. Text of open length, such as object
// bodies and footers, is appended directly instead.
template <typename... A>
void appendf(std::string& out, const char* fmt, A... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// A number as "%.Nf" writes it, through to_chars, which rounds the same way
// and costs far less than printf in the content streams' hot path.
void append_fixed(std::string& out, double v, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec == std::errc()) out.append(buf, r.ptr);
}

// "r g b" with three decimals, then " " and the operator.
void append_colour(std::string& out, PdfColour c, std::string_view op) {
  append_fixed(out, c.r, 3);
  out.push_back(' ');
  append_fixed(out, c.g, 3);
  out.push_back(' ');
  append_fixed(out, c.b, 3);
  out.push_back(' ');
  out.append(op);
}

// Three digits are written even for small values, so a digit that follows in the text cannot be
// read as part of the escape: 0xE9 followed by "1" becomes \3511, which is \351 and then 1.
void append_octal(std::string& out, unsigned byte) {
  out.push_back('\\');
  out.push_back(static_cast<char>('0' + (byte >> 6 & 7)));
  out.push_back(static_cast<char>('0' + (byte >> 3 & 7)));
  out.push_back(static_cast<char>('0' + (byte & 7)));
}

// The room check: when the block does not fit above the bottom margin, the
// page is finished (a page just begun is not emitted twice) and the cursor
// returns to the top. True when the page was full.
bool make_room(PdfDoc& doc, double need) {
  // From the top of a page 747.89 points are available. A taller block gets a fresh page at most
  // and still returns true; the caller then draws it past the bottom margin.
  if (doc.y - need >= pdf_page::kBottom) return false;
  if (!(doc.current.empty() && doc.y == pdf_page::kTop)) {
    // The next page is about as long as this one: room for it at once, so it
    // is not copied over and over as it grows.
    const size_t last = doc.current.size();
    doc.pages.push_back(std::move(doc.current));
    doc.current = std::string();
    doc.current.reserve(last + last / 4);
  }
  doc.y = pdf_page::kTop;
  return true;
}

// Hex digits for a PDF text string in UTF-16BE, opened by the byte order mark FEFF. Code points
// above U+FFFF become a surrogate pair: U+1F600 leaves v = 0xF600, giving D83D and DE00.
std::string utf16be_hex(std::string_view text) {
  std::string out = "FEFF";
  auto unit = [&](unsigned u) { appendf(out, "%04X", u); };
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      unit(0xD800 + static_cast<unsigned>(v >> 10));
      unit(0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
  return out;
}

// At most this many threads compress a report's pages.
constexpr size_t kPdfCompressThreads = 8;

// Level-6 zlib streams from one compressor kept for many pages: setting one
// up costs more than a short page takes to compress. The bytes are those
// compress2 gives.
class PageDeflater {
 public:
  // A throw here skips the destructor, so deflateEnd runs only for a stream that was set up.
  PageDeflater() {
    if (deflateInit(&z_, 6) != Z_OK) throw CoreError::message("zlib: falha ao comprimir a página");
  }
  ~PageDeflater() { deflateEnd(&z_); }
  // A copy would share zlib's internal state, and both destructors would release it.
  PageDeflater(const PageDeflater&) = delete;
  PageDeflater& operator=(const PageDeflater&) = delete;

  std::string pack(std::string_view data) {
    // The reset drops the previous page's history, so each result is a complete stream that can be
    // read alone.
    if (deflateReset(&z_) != Z_OK) throw CoreError::message("zlib: falha ao comprimir a página");
    // deflateBound gives the worst-case size, which lets a single deflate call with Z_FINISH
    // complete; any answer but Z_STREAM_END is therefore an error. The string is cut to the real
    // length afterwards.
    std::string out(deflateBound(&z_, static_cast<uLong>(data.size())), '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) throw CoreError::message("zlib: falha ao comprimir a página");
    out.resize(z_.total_out);
    return out;
  }

 private:
  // Zeroed because deflateInit reads the allocator fields, and null there selects zlib's own
  // allocator.
  z_stream z_{};
};

// Every page's content stream compressed, the pages shared among a few
// threads: the streams are independent and the compression is most of the
// report's time.
std::vector<std::string> compress_pages(const std::vector<std::string>& pages) {
  // Sized before any thread starts: each worker writes only the slots it claimed, so the results
  // need no lock and keep the page order.
  std::vector<std::string> packed(pages.size());
  std::atomic<size_t> next{0};
  std::mutex m;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      PageDeflater z;
      // fetch_add hands each index to one worker. Counting past the end is harmless, since such an
      // index just ends the loop.
      for (size_t i; (i = next.fetch_add(1)) < pages.size();) packed[i] = z.pack(pages[i]);
    } catch (...) {
      // An exception leaving a thread's function would terminate the program, so the first one is
      // kept for the caller. Moving next to the end stops the other workers after their current
      // page.
      std::lock_guard lk(m);
      if (!failure) failure = std::current_exception();
      next = pages.size();
    }
  };
  const size_t hw = available_cores();
  // One thread per 16 pages, within the cores and the cap: 40 pages give 2 threads, 200 pages give
  // 12, cut to 8 when at least 8 cores are available. Below 32 pages the calling thread works
  // alone.
  const size_t threads = std::clamp<size_t>(pages.size() / 16, 1, std::min<size_t>(hw, kPdfCompressThreads));
  std::vector<std::thread> pool;
  try {
    // Counts from 1 because the calling thread is a worker too.
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than wished: those started and this one do it all.
  }
  work();
  // All workers must be joined before failure is read or packed is returned, as they hold
  // references to these locals.
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return packed;
}

}  // namespace

// Courier only needs the number of code points: "abc" at size 10 is 18 points. For the other fonts
// the widths are summed as integers and scaled once, so no rounding error builds up along a long
// text.
double pdf_text_width(std::string_view text, PdfFont font, double size) {
  if (font == PdfFont::Courier) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return 0.6 * size * static_cast<double>(n);
  }
  uint64_t units = 0;
  for (size_t i = 0; i < text.size();) units += char_units(next_code_point(text, i), font);
  return static_cast<double>(units) * size / 1000.0;
}

std::string pdf_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  append_pdf_escaped(out, text);
  return out;
}

// Works on single lines: a line feed or other control character falls through to '?', so text with
// line breaks goes through pdf_wrap first.
void append_pdf_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c >= 32 && c <= 126) {
      if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 160 && c <= 255) {
      append_octal(out, static_cast<unsigned>(c));
    } else {
      switch (c) {
        case 0x2013: append_octal(out, 0x96); break;
        case 0x2014: append_octal(out, 0x97); break;
        case 0x2018: append_octal(out, 0x91); break;
        case 0x2019: append_octal(out, 0x92); break;
        case 0x201C: append_octal(out, 0x93); break;
        case 0x201D: append_octal(out, 0x94); break;
        case 0x2022: append_octal(out, 0x95); break;
        case 0x2026: append_octal(out, 0x85); break;
        case 0x20AC: append_octal(out, 0x80); break;
        default: out.push_back('?');
      }
    }
  }
}

// Splits at line feeds, then fills each line greedily word by word, with width tracking the
// measured width of line. Empty text gives one empty line, and a trailing line feed adds an empty
// last line.
std::vector<std::string> pdf_wrap(std::string_view text, PdfFont font, double size, double max_width) {
  std::vector<std::string> lines;
  const double space = char_width(' ', font, size);
  size_t para_start = 0;
  while (true) {
    const size_t nl = text.find('\n', para_start);
    const std::string_view para =
        text.substr(para_start, nl == std::string_view::npos ? std::string_view::npos : nl - para_start);
    std::string line;
    double width = 0;
    size_t word_start = 0;
    while (true) {
      const size_t sp = para.find(' ', word_start);
      const std::string_view word =
          para.substr(word_start, sp == std::string_view::npos ? std::string_view::npos : sp - word_start);
      const double w = pdf_text_width(word, font, size);
      // Two spaces in a row yield an empty word, which still adds its space here. At the start of
      // a line the branch below adds nothing for it, so leading spaces disappear.
      if (!line.empty() && width + space + w <= max_width) {
        line.push_back(' ');
        line.append(word);
        width += space + w;
      } else if (line.empty() && width + w <= max_width) {
        line.append(word);
        width += w;
      } else {
        if (!line.empty()) {
          lines.push_back(std::move(line));
          line.clear();
          width = 0;
        }
        if (w <= max_width) {
          line.assign(word);
          width = w;
        } else {
          // A word wider than the whole line is broken between code points. The !line.empty() test
          // lets a single character wider than max_width stand alone instead of looping out empty
          // lines. The last piece stays in line, so the next word may join it.
          for (size_t i = 0; i < word.size();) {
            const size_t from = i;
            const double c = char_width(next_code_point(word, i), font, size);
            if (!line.empty() && width + c > max_width) {
              lines.push_back(std::move(line));
              line.clear();
              width = 0;
            }
            line.append(word.substr(from, i - from));
            width += c;
          }
        }
      }
      if (sp == std::string_view::npos) break;
      word_start = sp + 1;
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    para_start = nl + 1;
  }
  return lines;
}

// x and y give the start of the baseline, not the top of the text. Empty text writes nothing,
// which also keeps an untouched page empty for make_room.
void pdf_text(PdfDoc& doc, std::string_view text, PdfFont font, PdfColour colour, double x, double y, double size) {
  if (text.empty()) return;
  std::string& out = doc.current;
  out.append("BT /");
  out.append(font_resource(font));
  out.push_back(' ');
  append_fixed(out, size, 1);
  out.append(" Tf ");
  append_colour(out, colour, "rg ");
  append_fixed(out, x, 2);
  out.push_back(' ');
  append_fixed(out, y, 2);
  out.append(" Td (");
  append_pdf_escaped(out, text);
  out.append(") Tj ET\n");
}

// Stroking takes its colour from RG, while text and rectangles fill with rg. Each primitive sets
// its own colour, so none depends on what was drawn before it.
void pdf_line(PdfDoc& doc, PdfColour colour, double y, double width) {
  char w[32];
  auto r = std::to_chars(w, w + sizeof w, width);
  std::string& out = doc.current;
  append_colour(out, colour, "RG ");
  out.append(w, r.ptr);
  out.append(" w ");
  append_fixed(out, pdf_page::kLeft, 2);
  out.push_back(' ');
  append_fixed(out, y, 2);
  out.append(" m ");
  append_fixed(out, pdf_page::kRight, 2);
  out.push_back(' ');
  append_fixed(out, y, 2);
  out.append(" l S\n");
}

// Starts at the left margin with y as the lower edge, so callers pass doc.y minus the height.
void pdf_rect(PdfDoc& doc, PdfColour colour, double y, double width, double height) {
  std::string& out = doc.current;
  append_colour(out, colour, "rg ");
  for (double v : {pdf_page::kLeft, y, width, height}) {
    append_fixed(out, v, 2);
    out.push_back(' ');
  }
  out.append("re f\n");
}

void pdf_title_block(PdfDoc& doc, std::string_view title, std::string_view subtitle) {
  using namespace pdf_palette;
  make_room(doc, 60);
  pdf_text(doc, title, PdfFont::HelveticaBold, kInk, pdf_page::kLeft, doc.y - 20, 20);
  pdf_text(doc, subtitle, PdfFont::Helvetica, kMuted, pdf_page::kLeft, doc.y - 36, 9);
  pdf_line(doc, kAccent, doc.y - 44, 2);
  doc.y -= 58;
}

// Uses 34 points but asks for 50, so at least 16 points stay free under the heading on the same
// page.
void pdf_heading(PdfDoc& doc, std::string_view text) {
  make_room(doc, 50);
  doc.y -= 14;
  pdf_text(doc, text, PdfFont::HelveticaBold, pdf_palette::kAccent, pdf_page::kLeft, doc.y - 11, 12);
  doc.y -= 20;
}

void pdf_key_values(PdfDoc& doc, const std::vector<PdfField>& items) {
  using namespace pdf_palette;
  constexpr double size = 9.5, lead = 9.5 * 1.4;
  for (const PdfField& item : items) {
    // Values start at x = 180 and wrap at 367.28, ending 8 points before the right margin. The
    // label is not wrapped.
    const auto lines = pdf_wrap(item.value, item.font, size, 367.28);
    // The row is measured whole before drawing and is not split between pages: two lines take 2 *
    // 13.3 + 6 = 32.6 points.
    const double h = static_cast<double>(lines.size()) * lead + 6;
    make_room(doc, h);
    pdf_text(doc, item.label, PdfFont::Helvetica, kMuted, 44, doc.y - 12.5, size);
    for (size_t k = 0; k < lines.size(); ++k)
      pdf_text(doc, lines[k], item.font, kInk, 180, doc.y - 12.5 - static_cast<double>(k) * lead, size);
    pdf_line(doc, kRule, doc.y - h, 0.5);
    doc.y -= h;
  }
  doc.y -= 4;
}

void pdf_note(PdfDoc& doc, std::string_view text) {
  using namespace pdf_palette;
  const auto lines = pdf_wrap(text, PdfFont::Helvetica, 9, 499.28);
  // Three lines take 3 * 12.6 + 8 = 45.8 points. The box is drawn in one piece, so room for all of
  // it is needed first.
  const double b = static_cast<double>(lines.size()) * 9 * 1.4 + 8;
  make_room(doc, b + 4);
  // Later drawing covers earlier drawing in PDF, so the fill comes first, then the bar over its
  // left edge, then the text.
  pdf_rect(doc, kNoteFill, doc.y - b, pdf_page::kContentWidth, b);
  pdf_rect(doc, kNoteBar, doc.y - b, 3, b);
  for (size_t i = 0; i < lines.size(); ++i)
    pdf_text(doc, lines[i], PdfFont::Helvetica, kInk, 50, doc.y - 4 - (static_cast<double>(i) + 0.8) * 12.6, 9);
  doc.y -= b + 6;
}

void pdf_paragraph(PdfDoc& doc, std::string_view text, PdfFont font, PdfColour colour, double size) {
  const double lead = 1.4 * size;
  for (const std::string& line : pdf_wrap(text, font, size, pdf_page::kContentWidth)) {
    // Room is checked line by line, so unlike a note a paragraph may continue on the next page.
    make_room(doc, lead);
    pdf_text(doc, line, font, colour, pdf_page::kLeft, doc.y - size, size);
    doc.y -= lead;
  }
  doc.y -= 3;
}

// Draws the header band of a table, 17.2 points high. It asks for 22.4 points more, so a one-line
// row of 16.8 still fits beneath it.
void pdf_cell(PdfDoc& doc, const std::vector<PdfColumn>& columns) {
  using namespace pdf_palette;
  constexpr double row = 3 * 2 + 8 * 1.4;
  make_room(doc, 2 * 8 * 1.4 + row);
  pdf_rect(doc, kHeaderFill, doc.y - row, pdf_page::kContentWidth, row);
  double x = pdf_page::kLeft;
  for (const PdfColumn& c : columns) {
    // Cells have 3 points of padding on each side. Right alignment starts from the far edge: at x
    // = 40, width 60 and a name 20 points wide, the text begins at 77.
    const double tx = c.right ? x + c.width - 3 - pdf_text_width(c.name, PdfFont::HelveticaBold, 8) : x + 3;
    pdf_text(doc, c.name, PdfFont::HelveticaBold, kHeaderInk, tx, doc.y - 3 - 8, 8);
    x += c.width;
  }
  doc.y -= row;
}

void pdf_table(PdfDoc& doc, const std::vector<PdfColumn>& columns, const std::vector<std::vector<std::string>>& rows) {
  using namespace pdf_palette;
  constexpr double size = 8, lead = 8 * 1.35;
  pdf_cell(doc, columns);
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) {
    // Cells beyond the last column are dropped, and a short row leaves its remaining columns
    // blank.
    const size_t n = std::min(row.size(), columns.size());
    cells.resize(n);
    // Starting at 1 gives a row without cells the height of one line. The tallest cell sets the
    // height for the whole row: three lines take 3 * 10.8 + 6 = 38.4 points.
    size_t m = 1;
    for (size_t j = 0; j < n; ++j) {
      cells[j] = pdf_wrap(row[j], columns[j].font, size, columns[j].width - 6);
      m = std::max(m, cells[j].size());
    }
    const double r = static_cast<double>(m) * lead + 6;
    const bool fresh = doc.current.empty() && doc.y == pdf_page::kTop;
    // A row that moves to the next page takes the header with it; a row
    // taller than a whole page does not repeat the header already there.
    if (make_room(doc, r) && !fresh) pdf_cell(doc, columns);
    double x = pdf_page::kLeft;
    for (size_t j = 0; j < n; ++j) {
      const PdfColumn& c = columns[j];
      for (size_t k = 0; k < cells[j].size(); ++k) {
        const std::string& line = cells[j][k];
        const double tx = c.right ? x + c.width - 3 - pdf_text_width(line, c.font, size) : x + 3;
        pdf_text(doc, line, c.font, kInk, tx, doc.y - 3 - size - static_cast<double>(k) * lead, size);
      }
      x += c.width;
    }
    pdf_line(doc, kRule, doc.y - r, 0.5);
    doc.y -= r;
  }
  doc.y -= 6;
}

void pdf_object(std::vector<uint64_t>& offsets, std::string& out, std::string_view body) {
  // The offset is taken before anything is written, so it points at the object's number; the size
  // after the push is that number.
  offsets.push_back(out.size());
  appendf(out, "%zu 0 obj\n", offsets.size());
  out.append(body);
  out.append("\nendobj\n");
}

std::string pdf_finish(PdfDoc& doc, std::string_view date) {
  // Takes the page still being filled. A document with nothing drawn gets one blank page, so the
  // page count is at least 1.
  if (!doc.current.empty() || doc.pages.empty()) {
    doc.pages.push_back(std::move(doc.current));
    doc.current.clear();
  }
  const size_t n = doc.pages.size();
  const PdfColour muted = pdf_palette::kMuted;
  for (size_t i = 0; i < n; ++i) {
    // Footers wait until here because they state the total number of pages. They are appended to
    // doc.pages itself, so a second call would draw them twice.
    std::string footer = doc.footer_label + "  \u00b7  p\u00e1gina " + std::to_string(i + 1) + " de " + std::to_string(n);
    // Width grows linearly with size, so it is measured at size 1 and multiplied by 8 to end the
    // text at the right margin. The baseline at 24 lies below kBottom, clear of the blocks.
    const double w = pdf_text_width(footer, PdfFont::Helvetica, 1);
    appendf(doc.pages[i], "BT /F1 8 Tf %.3f %.3f %.3f rg %.2f 24 Td (", muted.r, muted.g, muted.b,
            pdf_page::kRight - 8 * w);
    doc.pages[i].append(pdf_escape(footer));
    doc.pages[i].append(") Tj ET\n");
  }

  // The comment line of bytes above 127 tells transfer tools that the file is binary.
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<uint64_t> offsets;
  pdf_object(offsets, out, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t k = 0; k < n; ++k) {
    if (k) kids.push_back(' ');
    // Objects 1 to 6 are the catalog, page tree, three fonts and document information. Page k is
    // then object 7 + 2k and its content 8 + 2k, so three pages are listed as 7, 9 and 11. An
    // object added before the pages would shift all these numbers.
    kids += std::to_string(7 + 2 * k) + " 0 R";
  }
  pdf_object(offsets, out, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  for (const char* base : {"Helvetica", "Helvetica-Bold", "Courier"})
    pdf_object(offsets, out,
               std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + base + " /Encoding /WinAnsiEncoding >>");
  pdf_object(offsets, out,
             "<< /Title <" + utf16be_hex(doc.title) + "> /Producer (Zelto 1.4.0) /CreationDate (D:" +
                 std::string(date) + "Z) >>");
  // Must follow the footer loop, since the footers are part of the compressed streams.
  const std::vector<std::string> packed = compress_pages(doc.pages);
  // Only an estimate to avoid repeated copying; the string still grows if it falls short.
  size_t room = out.size() + 64 * n + 4096;
  for (const std::string& p : packed) room += p.size() + 256;
  out.reserve(room);
  for (size_t k = 0; k < n; ++k) {
    std::string page;
    appendf(page,
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 3 0 R /F2 4 0 R "
            "/F3 5 0 R >> >> /Contents %zu 0 R >>",
            8 + 2 * k);
    pdf_object(offsets, out, page);
    // The stream object written in place, its compressed bytes copied once.
    offsets.push_back(out.size());
    appendf(out, "%zu 0 obj\n", offsets.size());
    out.append("<< /Length " + std::to_string(packed[k].size()) + " /Filter /FlateDecode >>\nstream\n");
    out.append(packed[k]);
    out.append("\nendstream\nendobj\n");
  }
  const size_t xref = out.size();
  // Entries must be exactly 20 bytes, hence the padded offset and the space before the line feed.
  // The count includes the free entry for object 0: one page means 8 objects and a count of 9.
  appendf(out, "xref\n0 %zu\n0000000000 65535 f \n", offsets.size() + 1);
  for (uint64_t off : offsets) appendf(out, "%010llu 00000 n \n", static_cast<unsigned long long>(off));
  // startxref gives the byte position of the word "xref", where readers begin.
  appendf(out, "trailer\n<< /Size %zu /Root 1 0 R /Info 6 0 R >>\nstartxref\n%zu\n%%%%EOF\n", offsets.size() + 1, xref);
  return out;
}

}  // namespace zelto
