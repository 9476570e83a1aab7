#pragma once
// Checks of a PDF file with independent tools: qpdf's structure check, every
// cross-reference offset pointing at its "N 0 obj" line, and what poppler's
// pdfinfo and pdftotext read from it.

#include <filesystem>
#include <string>

namespace zelto::test {

// Fails the calling test when qpdf --check reports a problem or an xref entry
// does not point at the first byte of its object's number line.
void check_pdf_structure(const std::filesystem::path& pdf);

// pdfinfo's "Title" and "Pages" values.
struct PdfInfo {
  std::string title;
  unsigned pages = 0;
};
PdfInfo pdf_info(const std::filesystem::path& pdf);

// pdftotext's text of the whole document (UTF-8, layout kept loosely).
std::string pdf_text_of(const std::filesystem::path& pdf);

}  // namespace zelto::test
