/*
 * Checks how size_pdf finds the last "%%EOF" of a PDF and how sure it is of it. The search runs
 * block by block; at an end, the startxref offset before it is checked and the bytes after it
 * decide whether the file goes on. An end that closes the file is high when startxref leads to a
 * cross-reference and low when it does not. An end followed by a new object or revision, with no
 * later end found, is medium. Tables of built byte strings cover these rules, and sparse and
 * faulty sources cover block borders and read errors.
 */
#include <gtest/gtest.h>

#include "signatures/leading_formats.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

using test::MiB;

Bytes pdf_size_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The smallest end a PDF can have: its cross-reference table at 9, found
// through "startxref".
constexpr const char* kTail = "%PDF-1.4\nxref\nstartxref\n9\n%%EOF";

TEST(PdfSize, EndOfFileTable) {
  const Bytes plain = pdf_file();
  const Bytes updated = pdf_updated();
  const size_t first_end = plain.size();  // the original "%%EOF\n" inside the updated file
  struct Case {
    std::string name;
    Bytes data;
    // Limits how far the search goes. With 1000, an end more than 2 MiB further on is not reached
    // and the earlier one is returned as medium; with 0 there is no match at all.
    uint64_t max_size;
    std::string want;
  };
  // kTail is 9 + 5 + 10 + 2 + 5 = 31 bytes, and up to two whitespace bytes after it are added,
  // giving 33. The built PDF already ends in a line feed, so only one more can count, hence
  // first_end + 1. The 32 bytes read start right after "%%EOF": line feed, 24 spaces and "1 0 obj"
  // fill them exactly, while a 25th space pushes the "j" out and the file is taken as ended.
  const std::vector<Case> cases = {
      {"CR LF and then nothing: both line-end bytes included", pdf_size_text(std::string(kTail) + "\r\n"), 8ull << 30,
       "pdf 33 high"},
      {"at most two whitespace bytes counted", pdf_size_text(std::string(kTail) + " \t\r\nz"), 8ull << 30, "pdf 33 high"},
      {"nothing after the end", pdf_size_text(kTail), 8ull << 30, "pdf 31 high"},
      // An end whose cross-reference offset points at nothing of this file
      // (another PDF's, further on the disk) is not sure.
      {"startxref pointing at no cross-reference", pdf_size_text("%PDF-1.4\nxref\nstartxref\n3\n%%EOF"), 8ull << 30,
       "pdf 31 low"},
      {"startxref pointing past its own end", pdf_size_text("%PDF-1.4\nxref\nstartxref\n90\n%%EOF"), 8ull << 30,
       "pdf 32 low"},
      {"no startxref", pdf_size_text("%PDF-1.4\nx\n%%EOF"), 8ull << 30, "pdf 16 low"},
      {"a non-digit after the end", concat({plain, pdf_size_text("garbage")}), 8ull << 30,
       "pdf " + std::to_string(plain.size()) + " high"},
      {"incremental update: the last end counts", concat({updated, Bytes(40, 0)}), 8ull << 30,
       "pdf " + std::to_string(updated.size()) + " high"},
      {"update without a later end: medium at the earlier end", concat({plain, pdf_size_text("4 0 obj\n<< >>\nendobj\n")}),
       8ull << 30, "pdf " + std::to_string(first_end) + " medium"},
      {"a new revision after the end continues the search", concat({plain, pdf_size_text("%PDF-1.5\n")}), 8ull << 30,
       "pdf " + std::to_string(first_end) + " medium"},
      {"the later end beyond the largest size's block", concat({plain, pdf_size_text("5 0 obj"), Bytes(2 * MiB, ' '), plain}),
       1000, "pdf " + std::to_string(first_end) + " medium"},
      // After the line end, only the head of an object continues the file:
      // digits, spaces, digits, spaces, "obj", whole within the 32 bytes read.
      {"a digit that starts no object ends the file, though another end follows",
       concat({plain, pdf_size_text("7"), random_bytes(5000, 7), plain}), 8ull << 30,
       "pdf " + std::to_string(first_end) + " high"},
      {"an object reference is not an object", concat({plain, pdf_size_text("12 0 R\n"), plain}), 8ull << 30,
       "pdf " + std::to_string(first_end) + " high"},
      {"digits and spaces cut before \"obj\"", concat({plain, pdf_size_text("12 0 ob"), random_bytes(100, 8), plain}),
       8ull << 30, "pdf " + std::to_string(first_end) + " high"},
      {"no space between the numbers", concat({plain, pdf_size_text("120 obj\n"), plain}), 8ull << 30,
       "pdf " + std::to_string(first_end) + " high"},
      {"several spaces between the parts still make an object", concat({plain, pdf_size_text("12  0   obj\n")}), 8ull << 30,
       "pdf " + std::to_string(first_end) + " medium"},
      {"an object after more line ends and spaces", concat({plain, pdf_size_text("\r\n   \n12 0 obj\n")}), 8ull << 30,
       "pdf " + std::to_string(first_end + 1) + " medium"},
      {"\"obj\" as the last of the 32 bytes read", concat({plain, Bytes(24, ' '), pdf_size_text("1 0 obj")}), 8ull << 30,
       "pdf " + std::to_string(first_end + 1) + " medium"},
      {"\"obj\" one byte past the 32 bytes read", concat({plain, Bytes(25, ' '), pdf_size_text("1 0 obj")}), 8ull << 30,
       "pdf " + std::to_string(first_end + 1) + " high"},
      {"no end at all", pdf_size_text("%PDF-1.4\n1 0 obj\n<< >>\nendobj\n"), 8ull << 30, "none"},
      {"largest size 0", plain, 0, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_pdf(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

// "%%EOF" split across two 1 MiB blocks is found once, at every split point.
TEST(PdfSize, EndSplitAcrossBlocks) {
  // back is the number of bytes from the start of "%%EOF" to the block border: with 1 only the
  // first "%" lies in the first block, with 5 the whole marker does and just its line feed lies in
  // the second.
  for (uint64_t back = 1; back <= 5; ++back) {
    SCOPED_TRACE(back);
    SparseSource src(3 * MiB);
    // "startxref 9\n" is 12 bytes, so "%%EOF" starts at MiB - back. The offset 9 leads to the
    // "xref" after the header line, which the high answer needs.
    src.put(0, pdf_size_text("%PDF-1.4\nxref\n")).put(MiB - back - 12, pdf_size_text("startxref 9\n%%EOF\n"));
    // The 6 is "%%EOF" and its line feed. The zero bytes after them are not counted as whitespace.
    EXPECT_EQ(describe(size_pdf(src, 0, 8ull << 30)), "pdf " + std::to_string(MiB - back + 6) + " high");
  }
}

TEST(PdfSize, ReadErrorsGiveNoMatch) {
  // "%%EOF" at 2 MiB + 109, followed by an update; the final end is never read.
  const Bytes data = concat({pdf_size_text("%PDF-1.4\n"), Bytes(2 * MiB + 100, ' '), pdf_size_text("%%EOF\n1 0 obj")});
  struct Case {
    std::string name;
    uint64_t at;
  };
  // The header line and the spaces put "%%EOF" at 9 + 2 MiB + 100. With its line feed it ends at 2
  // MiB + 115, so the second fault hits the first byte of "1 0 obj", which is needed to tell
  // whether the file goes on.
  for (const auto& c : std::vector<Case>{{"in a later block", 2 * MiB + 5}, {"in the bytes after the end", 2 * MiB + 115}}) {
    SCOPED_TRACE(c.name);
    FaultySource src(data);
    src.fail_range(c.at, 1);
    EXPECT_EQ(describe(size_pdf(src, 0, 8ull << 30)), "none");
  }
  // The same bytes without a fault do give an answer, so the "none" above comes from the read
  // error alone.
  EXPECT_EQ(describe(size_pdf(MemorySource(data), 0, 8ull << 30)), "pdf " + std::to_string(2 * MiB + 115) + " medium");
}

}  // namespace
}  // namespace zelto::test
