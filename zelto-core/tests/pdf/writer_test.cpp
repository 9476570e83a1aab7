/*
 * Checks the PDF writer from its text helpers up to whole documents. Escaping, measuring and
 * wrapping are called directly; the other tests draw into a PdfDoc, where calls append to the
 * current page and lower y, and a full page moves to the page list. The last page joins that list
 * in pdf_finish, so page counts and footers are read after it. Finished bytes are searched as a
 * string and also written to a temporary folder for outside PDF tools to read.
 */
#include "pdf/writer.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/pdf_checks.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using F = PdfFont;

std::filesystem::path write_pdf(const test::TempDir& dir, const std::string& name, const std::string& bytes) {
  const auto path = dir / name;
  test::write_text(path, bytes);
  return path;
}

// Counts overlapping matches too, since the search resumes one character after each hit: "aa" in
// "aaa" gives 2. The needles used here cannot overlap themselves.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(PdfWriter, Escaping) {
  // Each code point gives one output character, however many bytes it takes in UTF-8. What the
  // Windows-1252 set holds beyond ASCII becomes an octal escape (ó is 0xF3, so \363); control
  // characters, other scripts and broken bytes become "?". Parentheses and backslashes are escaped
  // so that text cannot end its own PDF string.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"(a)\\b", "\\(a\\)\\\\b"},
      {"Relatório", "Relat\\363rio"},
      {"€ – — ‘’ “” • …", "\\200 \\226 \\227 \\221\\222 \\223\\224 \\225 \\205"},
      {"a\u2192b\tc\nd", "a?b?c?d"},
      {")Tj ET", "\\)Tj ET"},
      {"\x7f\xc2\x80\xc2\xa0\xc3\xbf", "??\\240\\377"},
      {"日本", "??"},
      {"bad\xff", "bad?"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_escape(c.in), c.out) << c.in;
}

TEST(PdfWriter, Measuring) {
  // At size 1000 the result is the plain sum of the font's glyph widths, one addend for each
  // character of the string in order.
  EXPECT_DOUBLE_EQ(pdf_text_width(" imW@'?", F::Helvetica, 1000), 278 + 222 + 833 + 944 + 1015 + 191 + 556);
  EXPECT_DOUBLE_EQ(pdf_text_width(" imW@'?", F::HelveticaBold, 1000), 278 + 278 + 889 + 944 + 975 + 238 + 611);
  // Accented letters as their base letter, the rest as "?"; Courier by code point.
  EXPECT_DOUBLE_EQ(pdf_text_width("ãÇ·ß", F::Helvetica, 1000), 556 + 722 + 556 + 556);
  // Three characters of 0.6 em at size 10: 3 × 6 = 18. Counting UTF-8 bytes would give six
  // characters and 36.
  EXPECT_DOUBLE_EQ(pdf_text_width("ãb€", F::Courier, 10), 18);
}

TEST(PdfWriter, Wrapping) {
  // At size 10 an "a" is 5.56 wide, so two take 11.12 and fit in 12, while three take 16.68 and do
  // not. Inner double spaces are kept and a leading one is dropped. Empty text still gives one
  // line, and a final newline adds an empty one. "W" is 9.44 wide, more than the limit of 5, yet
  // each line must take at least one character or wrapping would not advance.
  struct Case {
    std::string text;
    double max;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 100, {""}},
      {"a  b", 100, {"a  b"}},
      {" a", 100, {"a"}},
      {"a\n", 100, {"a", ""}},
      {"aa", 11.12, {"aa"}},         // ends exactly at the width: stays
      {"aaaa", 12, {"aa", "aa"}},    // wider than the line: broken between characters
      {"ab cd", 12, {"ab", "cd"}},
      {"x aaaa", 12, {"x", "aa", "aa"}},
      {"WWW", 5, {"W", "W", "W"}},  // a character wider than the line goes alone
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_wrap(c.text, F::Helvetica, 10, c.max), c.lines) << c.text;
}

TEST(PdfWriter, EmptyDocumentHasOnePageAndEightObjects) {
  PdfDoc doc("t", "Zeltó 1.4.0");
  const std::string pdf = pdf_finish(doc, "20240305140709");
  // Fifteen bytes: nine for the version line, then "%", four bytes above 127 that mark the file as
  // binary, and a newline.
  EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_EQ(count_of(pdf, " 0 obj\n"), 8u);
  EXPECT_NE(pdf.find("/Kids [7 0 R] /Count 1"), std::string::npos);
  EXPECT_NE(pdf.find("/CreationDate (D:20240305140709Z)"), std::string::npos);
  // The table has nine entries for eight objects because entry 0 is the head of the free list.
  EXPECT_NE(pdf.find("xref\n0 9\n0000000000 65535 f \n"), std::string::npos);
  ASSERT_EQ(doc.pages.size(), 1u);
  EXPECT_EQ(count_of(doc.pages[0], "Tj ET"), 1u);  // the footer alone
  test::TempDir dir;
  const auto path = write_pdf(dir, "empty.pdf", pdf);
  test::check_pdf_structure(path);
  EXPECT_EQ(test::pdf_info(path).pages, 1u);
}

TEST(PdfWriter, TitleAndFooters) {
  PdfDoc doc("Zeltó: relatório de recuperação", "Zeltó 1.4.0");
  pdf_title_block(doc, "Relatório de recuperação de arquivos", "");
  // The baseline is the top of the content area, 801.89, less the 20-point font size: 781.89.
  EXPECT_EQ(doc.current.substr(0, doc.current.find('\n') + 1),
            "BT /F2 20.0 Tf 0.060 0.120 0.120 rg 40.00 781.89 Td (Relat\\363rio de recupera\\347\\343o de arquivos) "
            "Tj ET\n");
  // Three pages of paragraph lines.
  std::string text;
  for (int i = 0; i < 150; ++i) text += "linha " + std::to_string(i) + "\n";
  pdf_paragraph(doc, text, F::Helvetica, pdf_palette::kInk, 9);
  const std::string pdf = pdf_finish(doc, "20240305140709");
  ASSERT_EQ(doc.pages.size(), 3u);
  // Page objects start at 7 and go up by two, so each further page adds two objects.
  EXPECT_NE(pdf.find("/Kids [7 0 R 9 0 R 11 0 R] /Count 3"), std::string::npos);
  // The title as UTF-16BE with its byte-order mark (python3 -c "print(''.join('%04X' % ord(c) for c in ...))").
  EXPECT_NE(pdf.find("/Title <FEFF005A0065006C007400F3003A002000720065006C0061007400F300720069006F00200064006500200072"
                     "006500630075007000650072006100E700E3006F>"),
            std::string::npos);
  // The second page already names the total, which is not known until the last page is laid out.
  // \267 is the middle dot.
  EXPECT_NE(doc.pages[1].find("(Zelt\\363 1.4.0  \\267  p\\341gina 2 de 3) Tj ET\n"), std::string::npos);
  test::TempDir dir;
  const auto path = write_pdf(dir, "three.pdf", pdf);
  test::check_pdf_structure(path);
  const auto info = test::pdf_info(path);
  EXPECT_EQ(info.title, "Zeltó: relatório de recuperação");
  EXPECT_EQ(info.pages, 3u);
  const std::string words = test::pdf_text_of(path);
  for (const char* footer : {"página 1 de 3", "página 2 de 3", "página 3 de 3", "linha 149"})
    EXPECT_NE(words.find(footer), std::string::npos) << footer;
}

TEST(PdfWriter, TableRowsAndPageBreaks) {
  // The widths add up to 515.28, which from x = 40 reaches the right margin at 555.28. The last
  // field of a column right-aligns its cells.
  const std::vector<PdfColumn> cols = {{"Nome", 100, F::Helvetica, false},
                                       {"Texto", 315.28, F::Helvetica, false},
                                       {"Número", 100, F::Courier, true}};
  PdfDoc doc("t", "f");
  const double y0 = doc.y;
  pdf_table(doc, cols, {{"um", "a\nb\nc", "1\n2"}});
  // The header takes 17.2 and the gap below the table 6. The row is as tall as its tallest cell,
  // three lines here, and takes 38.4; both heights fit 6.6 plus 10.6 for each line.
  EXPECT_NEAR(doc.y, y0 - 17.2 - 38.4 - 6, 1e-9);
  // A row that no longer fits moves to a new page, header first.
  // The header still fits above the margin (39.6 points), the row does not.
  doc.y = 54 + 40;
  // From y = 94 the header leaves 76.8, which is 22.8 above the margin at 54. A row of two lines
  // needs 6.6 + 2 × 10.6 = 27.8, so it has to move.
  pdf_table(doc, cols, {{"dois", "x\ny", "3"}});
  ASSERT_EQ(doc.pages.size(), 1u);
  // One header from each of the two tables. The repeated one opens the new page: its box starts at
  // 784.69 and is 17.20 high, so it touches the top at 801.89.
  EXPECT_EQ(count_of(doc.pages[0], "(Nome) Tj ET"), 2u);
  EXPECT_EQ(doc.current.rfind("0.906 0.953 0.949 rg 40.00 784.69 515.28 17.20 re f\n", 0), 0u) << doc.current;
}

// A long table: its pages are compressed side by side, and each still holds
// its own rows in order.
TEST(PdfWriter, ManyPagesKeepTheirRowsInOrder) {
  const std::vector<PdfColumn> cols = {{"Linha", 200, F::Helvetica, false}, {"Valor", 315.28, F::Courier, true}};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 4000; ++i) rows.push_back({"linha-" + std::to_string(i), std::to_string(i * 7)});
  PdfDoc doc("t", "f");
  pdf_table(doc, cols, rows);
  const std::string pdf = pdf_finish(doc, "20240305140709");
  const size_t pages = doc.pages.size();
  // Makes sure the document is long enough for the order of many pages to be put to the test.
  ASSERT_GT(pages, 64u);
  test::TempDir dir;
  const auto path = write_pdf(dir, "long.pdf", pdf);
  test::check_pdf_structure(path);
  EXPECT_EQ(test::pdf_info(path).pages, pages);
  const std::string words = test::pdf_text_of(path);
  size_t at = 0;
  for (int i = 0; i < 4000; i += 37) {
    // Each search starts at the previous hit, so a row that came out too early is not found. The
    // newline keeps "linha-37" from matching "linha-370".
    const size_t found = words.find("linha-" + std::to_string(i) + "\n", at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found;
  }
  EXPECT_NE(words.find("p\u00e1gina " + std::to_string(pages) + " de " + std::to_string(pages)), std::string::npos);
}

// Hostile names are plain text to a reader, and right-aligned cells end at
// their column's edge.
TEST(PdfWriter, HostileTextAndRightAlignedCellsThroughPoppler) {
  const std::vector<PdfColumn> cols = {{"Nome", 200, F::Helvetica, false},
                                       {"Tamanho", 115.28, F::Helvetica, true},
                                       {"Posição", 200, F::Courier, true}};
  PdfDoc doc("Título (teste) \\ €", "Rodapé");
  pdf_heading(doc, "Seção com acentos: ação, é, ü e €");
  pdf_key_values(doc, {{"Rótulo", "valor (1)\nsegunda \\ linha", F::Helvetica}});
  pdf_note(doc, "Aviso: )Tj ET (x) Tj");
  pdf_table(doc, cols,
            {{"a)b(c\\d", "123456", "9876543210"}, {"tab\there", "7", "1"}, {"seta \u2192 日本", "88", "42"}});
  const std::string pdf = pdf_finish(doc, "20240101000000");
  test::TempDir dir;
  const auto path = write_pdf(dir, "hostile.pdf", pdf);
  test::check_pdf_structure(path);
  // The title is stored as UTF-16 in hex, so the parentheses, the backslash and the euro sign need
  // no escaping and come back unchanged.
  EXPECT_EQ(test::pdf_info(path).title, "Título (teste) \\ €");
  const std::string words = test::pdf_text_of(path);
  for (const char* want : {"Seção com acentos: ação, é, ü e €", "valor (1)", "segunda \\ linha", "Aviso: )Tj ET (x) Tj",
                           "a)b(c\\d", "tab?here", "seta ? ??"})
    EXPECT_NE(words.find(want), std::string::npos) << want << "\n" << words;

  // Right-aligned columns end 3 points inside their right edge (x 355.28 and 555.28).
  const std::string bbox = test::run("pdftotext -bbox '" + path.string() + "' -");
  // The first group is the word's right edge, the second its text.
  const std::regex word(R"re(<word xMin="[0-9.]+" yMin="[0-9.]+" xMax="([0-9.]+)" yMax="[0-9.]+">([^<]*)</word>)re");
  std::map<std::string, double> right_edge;
  for (std::sregex_iterator it(bbox.begin(), bbox.end(), word), end; it != end; ++it)
    right_edge[(*it)[2]] = std::stod((*it)[1]);
  // The map keeps only the last place of a repeated word. The cell "1" is left out because the
  // footer's page number can print the same word.
  for (const auto& [text, edge] : std::vector<std::pair<std::string, double>>{
           {"123456", 352.28}, {"7", 352.28}, {"88", 352.28}, {"9876543210", 552.28}, {"42", 552.28}}) {
    ASSERT_TRUE(right_edge.count(text)) << text;
    EXPECT_NEAR(right_edge[text], edge, 0.5) << text;
  }
  // Every page renders.
  test::require_tool("pdftoppm");
  // pdftoppm pads page numbers once there are ten pages or more, so the name page-1.png holds only
  // for a short document.
  test::run("pdftoppm -r 40 -png '" + path.string() + "' '" + (dir / "page").string() + "'");
  EXPECT_TRUE(std::filesystem::exists(dir / "page-1.png"));
}

}  // namespace
}  // namespace zelto
