#pragma once
// A small writer of PDF 1.4 documents: text laid out on A4 pages with a
// cursor moving down, measured with the standard Helvetica metrics, wrapped to
// a width, paged by itself, with a few layout blocks (title, heading,
// label/value rows, notes, paragraphs, tables with wrapped cells). The fonts
// are the standard Type 1 fonts Helvetica, Helvetica-Bold and Courier in the
// WinAnsi encoding (nothing is embedded); a character outside that encoding
// is written as "?". Everything is built in memory.
//
// Use: make a PdfDoc, call the blocks in reading order, then pdf_finish once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

struct PdfColour {
  double r = 0, g = 0, b = 0;
};

namespace pdf_palette {
inline constexpr PdfColour kInk{0.06, 0.12, 0.12};
inline constexpr PdfColour kMuted{0.36, 0.43, 0.42};
inline constexpr PdfColour kAccent{0.059, 0.463, 0.431};
inline constexpr PdfColour kHeaderFill{0.906, 0.953, 0.949};
inline constexpr PdfColour kHeaderInk{0.043, 0.31, 0.29};
inline constexpr PdfColour kRule{0.89, 0.93, 0.93};
inline constexpr PdfColour kNoteFill{1.0, 0.97, 0.88};
inline constexpr PdfColour kNoteBar{0.88, 0.63, 0.0};
}  // namespace pdf_palette

// Page geometry in points, origin at the bottom left.
namespace pdf_page {
inline constexpr double kWidth = 595.28;
inline constexpr double kHeight = 841.89;
inline constexpr double kLeft = 40;
inline constexpr double kRight = 555.28;
inline constexpr double kContentWidth = 515.28;
inline constexpr double kTop = 801.89;
inline constexpr double kBottom = 54;
}  // namespace pdf_page

// Font index: also the resource name F1, F2, F3.
enum class PdfFont : uint8_t { Helvetica = 0, HelveticaBold = 1, Courier = 2 };

struct PdfDoc {
  PdfDoc(std::string title_, std::string footer_label_)
      : title(std::move(title_)), footer_label(std::move(footer_label_)) {}
  std::string title;
  std::string footer_label;
  std::vector<std::string> pages;  // finished pages: uncompressed content streams
  std::string current;             // content of the page being filled
  double y = pdf_page::kTop;       // top of the free space
};

struct PdfColumn {
  std::string name;
  double width = 0;
  PdfFont font = PdfFont::Helvetica;
  bool right = false;
};

struct PdfField {
  std::string label;
  std::string value;  // may hold line feeds
  PdfFont font = PdfFont::Helvetica;
};

// Width of a text in points (code points measured as the encoding shows them).
double pdf_text_width(std::string_view text, PdfFont font, double size);

// The body of a PDF literal string for UTF-8 text, in WinAnsi: \ ( ) escaped,
// Latin-1 letters and the few WinAnsi punctuation marks as octal escapes,
// everything else "?". Invalid UTF-8 bytes count as characters outside the
// encoding.
std::string pdf_escape(std::string_view text);
void append_pdf_escaped(std::string& out, std::string_view text);

// Lines of the text wrapped to max_width points (never empty).
std::vector<std::string> pdf_wrap(std::string_view text, PdfFont font, double size, double max_width);

// Drawing primitives on the current page.
void pdf_text(PdfDoc& doc, std::string_view text, PdfFont font, PdfColour colour, double x, double y, double size);
void pdf_line(PdfDoc& doc, PdfColour colour, double y, double width);
void pdf_rect(PdfDoc& doc, PdfColour colour, double y, double width, double height);

// Layout blocks: each makes room, draws and moves the cursor down.
void pdf_title_block(PdfDoc& doc, std::string_view title, std::string_view subtitle);
void pdf_heading(PdfDoc& doc, std::string_view text);
void pdf_key_values(PdfDoc& doc, const std::vector<PdfField>& items);
void pdf_note(PdfDoc& doc, std::string_view text);
void pdf_paragraph(PdfDoc& doc, std::string_view text, PdfFont font, PdfColour colour, double size);
void pdf_cell(PdfDoc& doc, const std::vector<PdfColumn>& columns);
void pdf_table(PdfDoc& doc, const std::vector<PdfColumn>& columns, const std::vector<std::vector<std::string>>& rows);

// Appends one indirect object ("N 0 obj", body, "endobj") and records its
// offset; objects are numbered from 1 in the order written.
void pdf_object(std::vector<uint64_t>& offsets, std::string& out, std::string_view body);

// The whole file: footers on every page, compressed contents, objects, the
// cross-reference table and the trailer. `date`: fourteen digits
// YYYYMMDDHHMMSS (UTC).
std::string pdf_finish(PdfDoc& doc, std::string_view date);

}  // namespace zelto
