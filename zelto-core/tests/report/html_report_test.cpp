// The HTML page as a browser and a parser see it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report/case_report.hpp"
#include "support/found_maker.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// A report with `t` in every free text the page shows: names, folders,
// notes, labels, warnings, destination, paths, case fields and hashes.
struct Filled {
  std::vector<Found> found;
  ReportInput in;
};
Filled filled_with(const std::string& t) {
  Filled f;
  f.found = {test::file(1).named(t).in(t).note(t).sized(1536).conf(Confidence::High).modified(1700000000),
             test::file(2).named("b.jpg").conf(Confidence::Medium)};
  f.in.found = f.found;
  f.in.source = t;
  f.in.case_info = {t, t, t, t + "\n" + t};
  f.in.hashes = Hashes{t, t, t};
  f.in.warnings = {t};
  f.in.started = 1700000000;
  f.in.now = 1700000500;
  f.in.audit = ReportAudit{t, 4, true};
  DiskLayout l;
  l.size = 1 << 20;
  l.table = t;
  PartInfo p;
  p.start = 2048;
  p.len = 4096;
  p.fs = FsKind::Fat32;
  p.label = t;
  p.encrypted = t;
  l.partitions = {p};
  f.in.layout = l;
  RecoverReport r;
  r.destination = t;
  RecoveredFile rf;
  rf.path = t;
  rf.md5 = t;
  rf.sha1 = t;
  rf.sha256 = t;
  r.recovered = {rf};
  f.in.recoveries = {r};
  return f;
}

// The elements Python's html.parser finds and the texts between them.
Json parse_html(const std::filesystem::path& page) {
  test::require_tool("python3");
  return Json::parse(test::run(
      "python3 -c 'import json,sys\n"
      "from html.parser import HTMLParser\n"
      "class P(HTMLParser):\n"
      "  def __init__(s):\n"
      "    super().__init__(); s.tags=[]; s.text=[]\n"
      "  def handle_starttag(s,t,a): s.tags.append([\"<\"+t,[k for k,v in a]])\n"
      "  def handle_endtag(s,t): s.tags.append([\"/\"+t,[]])\n"
      "  def handle_data(s,d): s.text.append(d)\n"
      "p=P(); p.feed(open(sys.argv[1],encoding=\"utf-8\").read()); p.close()\n"
      "print(json.dumps({\"tags\":p.tags,\"text\":\"\\u0001\".join(p.text)}))' '" +
      page.string() + "'"));
}

TEST(HtmlReport, HostileTextsAddNoElements) {
  test::TempDir dir;
  const auto plain = dir / "plain.html";
  test::write_text(plain, html_report(filled_with("texto comum").in));
  const std::string hostile_texts[] = {"<script>alert(1)</script>", "\"><svg onload=alert(1)>", "&amp; 'x'"};
  const Json want = parse_html(plain);
  for (const std::string& t : hostile_texts) {
    SCOPED_TRACE(t);
    const auto page = dir / "hostile.html";
    test::write_text(page, html_report(filled_with(t).in));
    const Json got = parse_html(page);
    EXPECT_EQ(got["tags"], want["tags"]);
    // Every hostile text is there as text, whole (the notes once per line).
    const std::string text = got["text"];
    size_t seen = 0;
    for (size_t p = text.find(t); p != std::string::npos; p = text.find(t, p + 1)) ++seen;
    EXPECT_GE(seen, 20u) << text;
  }
  EXPECT_EQ(html_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
}

TEST(HtmlReport, SelfContainedWithTheInterfacesLogo) {
  Filled f = filled_with("x");
  const std::string page = html_report(f.in);
  // The page without the logo's base64 text, which may hold "//".
  const size_t logo_at = page.find("base64,");
  ASSERT_NE(logo_at, std::string::npos);
  const std::string rest = page.substr(0, logo_at) + page.substr(page.find('"', logo_at));
  for (const char* outside : {"http:", "https:", "//", "url(", "<script", "<link", "@import"})
    EXPECT_EQ(rest.find(outside), std::string::npos) << outside;
  // The logo is the interface's own file, byte for byte.
  const std::string logo_file = test::read_text(test::source_dir() / "zelto-gui/web/logo.png");
  const auto logo = report_logo_png();
  EXPECT_EQ(std::string(logo.begin(), logo.end()), logo_file);
  test::require_tool("base64");
  test::TempDir dir;
  test::write_text(dir / "logo.png", logo_file);
  const std::string b64 = test::run("base64 -w0 '" + (dir / "logo.png").string() + "'");
  EXPECT_NE(page.find("<img src=\"data:image/png;base64," + b64 + "\" alt=\"\">"), std::string::npos);
}

// Chromium draws the page (the screenshot is kept beside the build's
// temporary files for a look) and prints it by the print rules: a white page.
TEST(HtmlReport, ChromiumDrawsAndPrintsIt) {
  test::require_tool("chromium");
  test::require_tool("pdftoppm");
  Filled f = filled_with("Férias & <praia>");
  test::TempDir dir;
  const auto page = dir / "relatorio.html";
  test::write_text(page, html_report(f.in));
  const std::string flags = "chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
                            "--user-data-dir='" + (dir / "profile").string() + "' ";
  test::run(flags + "--window-size=1200,1800 --screenshot='" + (dir / "shot.png").string() + "' 'file://" +
            page.string() + "' 2>/dev/null");
  EXPECT_GT(std::filesystem::file_size(dir / "shot.png"), 10000u);
  std::filesystem::copy_file(dir / "shot.png", test::build_dir() / "html_report_screenshot.png",
                             std::filesystem::copy_options::overwrite_existing);
  test::run(flags + "--no-pdf-header-footer --print-to-pdf='" + (dir / "print.pdf").string() + "' 'file://" +
            page.string() + "' 2>/dev/null");
  // The first printed page as PPM: its top-left corner is white, not the
  // screen's grey-green background.
  test::run("pdftoppm -r 20 -f 1 -l 1 '" + (dir / "print.pdf").string() + "' '" + (dir / "p").string() + "'");
  std::filesystem::path ppm;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().extension() == ".ppm") ppm = e.path();
  ASSERT_FALSE(ppm.empty());
  const std::string img = test::read_text(ppm);
  // "P6\n<w> <h>\n255\n" then RGB triples.
  size_t at = 0;
  for (int nl = 0; nl < 3; ++nl) at = img.find('\n', at) + 1;
  ASSERT_LT(at + 3, img.size());
  EXPECT_EQ(img.substr(at, 3), "\xff\xff\xff");
}

}  // namespace
}  // namespace zelto
