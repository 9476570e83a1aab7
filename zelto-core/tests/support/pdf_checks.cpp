/*
 * Examines PDF files by running external tools and searching their text output. The structure
 * check reports through test expectations, with the tool's output as the message, while the other
 * two functions return what they read.
 */
#include "support/pdf_checks.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/tools.hpp"

namespace zelto::test {

namespace {
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
}  // namespace

void check_pdf_structure(const std::filesystem::path& pdf) {
  require_tool("qpdf");
  require_tool("python3");
  // The closing echo makes the shell command itself succeed, so a qpdf failure arrives as text for
  // the expectations below.
  const std::string qpdf = run("qpdf --check " + quoted(pdf) + " 2>&1; echo rc=$?");
  EXPECT_NE(qpdf.find("No syntax or stream encoding errors found"), std::string::npos) << qpdf;
  EXPECT_NE(qpdf.find("rc=0"), std::string::npos) << qpdf;
  const std::string xref = run(
      "python3 -c 'import re,sys\n"
      "d=open(sys.argv[1],\"rb\").read()\n"
      "x=int(re.search(rb\"startxref\\n(\\d+)\\n%%EOF\\n$\", d).group(1))\n"
      "assert d[x:x+5]==b\"xref\\n\"\n"
      "lines=d[x:].split(b\"\\n\")\n"
      "n=int(lines[1].split()[1])\n"
      "bad=[]\n"
      "for i in range(1,n):\n"
      "  e=lines[2+i]\n"
      "  off=int(e[:10])\n"
      "  if not d[off:].startswith(b\"%d 0 obj\\n\" % i): bad.append(i)\n"
      "print(\"objects\", n-1, \"bad\", bad)' " +
      quoted(pdf));
  EXPECT_NE(xref.find("bad []"), std::string::npos) << xref;
}

PdfInfo pdf_info(const std::filesystem::path& pdf) {
  require_tool("pdfinfo");
  const std::string out = run("pdfinfo -enc UTF-8 " + quoted(pdf));
  PdfInfo info;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto value = [&] {
      const size_t colon = line.find(':');
      const size_t start = line.find_first_not_of(' ', colon + 1);
      // "Pages:   3" gives "3"; a label with nothing but spaces after it gives an empty string,
      // which stoul would reject with an exception for the page count.
      return start == std::string::npos ? std::string() : line.substr(start);
    };
    if (line.rfind("Title:", 0) == 0) info.title = value();
    if (line.rfind("Pages:", 0) == 0) info.pages = static_cast<unsigned>(std::stoul(value()));
  }
  return info;
}

std::string pdf_text_of(const std::filesystem::path& pdf) {
  require_tool("pdftotext");
  return run("pdftotext -enc UTF-8 " + quoted(pdf) + " -");
}

}  // namespace zelto::test
