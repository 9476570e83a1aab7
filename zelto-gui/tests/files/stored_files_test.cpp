// The stored-file tables as the build wrote them, read back through the
// serving code and compared with the files they came from.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "error/core_error.hpp"
#include "files/policy.hpp"
#include "files/stored_files.hpp"
#include "support/tools.hpp"

namespace zelto {

// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function, local to this file.
const StoredTable& test_page_files();

namespace {

namespace fs = std::filesystem;

const fs::path kGui = test::source_dir() / "zelto-gui";
// The comparison needs the pdfjs-dist package to be installed under node_modules when the tests
// run.
const fs::path kPdfjs = kGui / "node_modules" / "pdfjs-dist";

std::string file_text(const fs::path& p) {
  Bytes b = test::read_file(p);
  return std::string(b.begin(), b.end());
}

// The policy hash of a file's bytes, by openssl rather than our code.
std::string openssl_hash_of(const fs::path& p) {
  // -binary passes the raw digest instead of hex text, and -A keeps the base64 on one line. The
  // path stands in single quotes, so it must not contain one itself.
  std::string b64 = test::run("openssl dgst -sha256 -binary '" + p.string() + "' | openssl base64 -A");
  return "'sha256-" + b64 + "'";
}

// Every path of the interface table and the file it must hold.
std::map<std::string, fs::path> expected_interface() {
  // A file web/a/b.css is expected as "/a/b.css". The three /vendor entries come from the
  // installed package, not from the web folder.
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(kGui / "web"))
    if (e.is_regular_file()) out["/" + fs::relative(e.path(), kGui / "web").generic_string()] = e.path();
  out["/vendor/pdf.min.mjs"] = kPdfjs / "legacy" / "build" / "pdf.min.mjs";
  out["/vendor/pdf.worker.min.mjs"] = kPdfjs / "legacy" / "build" / "pdf.worker.min.mjs";
  out["/vendor/PDFJS-LICENSE"] = kPdfjs / "LICENSE";
  return out;
}

TEST(StoredFiles, InterfaceTableHoldsEveryFileByteForByte) {
  StoredFiles served(interface_files());
  auto expected = expected_interface();
  std::set<std::string> stored;
  for (const StoredFile& f : interface_files().files) stored.insert(std::string(f.path));
  std::set<std::string> wanted;
  for (const auto& [path, file] : expected) wanted.insert(path);
  // Comparing whole sets first makes an extra path fail as well as an absent one; the loop below
  // would notice only the absent ones.
  EXPECT_EQ(stored, wanted);
  for (const auto& [path, file] : expected) {
    SCOPED_TRACE(path);
    auto s = served.serve(path);
    ASSERT_TRUE(s.has_value());
    std::string want = file_text(file);
    // The size is asserted first and the contents are compared inside EXPECT_TRUE, so that a
    // mismatch does not print megabytes of script.
    ASSERT_EQ(s->body->size(), want.size());
    EXPECT_TRUE(*s->body == want);
    // Stored compressed: the point of the table.
    if (want.size() > 4096) {
      // Smaller files are exempt, since compression may gain nothing on them.
      EXPECT_LT(interface_files().find(path)->compressed.size(), want.size());
    }
  }
}

// The two sizes and the version text belong together: when the package is upgraded, all three must
// change in one step.
TEST(StoredFiles, PdfjsIsTheLegacyBuildOf4_10_38) {
  StoredFiles served(interface_files());
  // The sizes of PDF.js 4.10.38's legacy module and worker.
  EXPECT_EQ(served.serve("/vendor/pdf.min.mjs")->body->size(), 398237u);
  EXPECT_EQ(served.serve("/vendor/pdf.worker.min.mjs")->body->size(), 1417586u);
  EXPECT_NE(file_text(kPdfjs / "package.json").find("\"version\": \"4.10.38\""), std::string::npos);
}

// Only HTML answers carry a policy, and "/" must be answered like an HTML page although it has no
// extension.
TEST(StoredFiles, MediaTypesAndPolicyByPath) {
  StoredFiles served(test_page_files());
  struct Case {
    std::string path;
    std::string type;
    bool policy;
  };
  const Case cases[] = {
      {"/", "text/html", true},
      {"/index.html", "text/html", true},
      {"/vendor/pdf.min.mjs", "text/javascript", false},
      {"/vendor/pdf.worker.min.mjs", "text/javascript", false},
      {"/test/version.js", "text/javascript", false},
      {"/vendor/PDFJS-LICENSE", "text/plain", false},
      {"/vendor/README.md", "text/markdown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = served.serve(c.path);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->content_type, c.type);
    EXPECT_EQ(s->policy.has_value(), c.policy);
  }
  EXPECT_EQ(content_type_for("/a/app.css"), "text/css");
  EXPECT_EQ(content_type_for("/logo.png"), "image/png");
  // A name that is only a dot and letters has no extension, so it gets the plain-text fallback and
  // not the script type.
  EXPECT_EQ(content_type_for("/.mjs"), "text/plain");
  // Lookup is exact: the leading slash is required, a trailing one is not dropped, case counts,
  // and a folder is not a file.
  for (const char* missing : {"/nope.html", "/index.html/", "index.html", "/INDEX.HTML", "/vendor", ""})
    EXPECT_FALSE(served.serve(missing).has_value()) << missing;
}

// The policy's directives in their order, each with its sources; the page
// scripts the window injects are admitted by their hashes, as openssl
// computes them from the script files, and an HTML file's own inline
// scripts by theirs.
TEST(StoredFiles, PolicyDirectivesAndScriptHashes) {
  const StoredTable& t = test_page_files();
  ASSERT_EQ(t.injected_scripts.size(), 2u);
  std::vector<std::string> injected = {openssl_hash_of(kGui / "src/platform/bridge.js"),
                                       openssl_hash_of(kGui / "src/platform/dialog.js")};
  ASSERT_EQ(t.injected_script_hashes.size(), 2u);
  // The order is checked too, bridge before dialog, because script-src below lists the hashes in
  // this order.
  EXPECT_EQ(t.injected_script_hashes[0], injected[0]);
  EXPECT_EQ(t.injected_script_hashes[1], injected[1]);
  EXPECT_EQ(t.injected_scripts[0], file_text(kGui / "src/platform/bridge.js"));

  auto inline_page = StoredFiles(t).serve("/test/inline.html");
  ASSERT_TRUE(inline_page.has_value());
  // The one inline script of the page, cut out by hand and hashed by openssl.
  std::string html = *inline_page->body;
  // "<script>" is 8 characters long, so open is the first character of the script. For
  // "<script>x()</script>", open is 8, close is 11, and the 3 characters "x()" are cut out. White
  // space between the tags belongs to the hash.
  size_t open = html.find("<script>") + 8, close = html.find("</script>");
  ASSERT_LT(open, close);
  test::TempDir dir;
  // Written to a file because openssl_hash_of hashes files.
  test::write_text(dir / "inline.js", html.substr(open, close - open));
  std::string inline_hash = openssl_hash_of(dir / "inline.js");

  std::string policy = *inline_page->policy;
  std::vector<std::pair<std::string, std::string>> directives;
  size_t at = 0;
  // Splits at "; " and then at the first space. "a b; c d" gives ("a", "b") with end 3, continues
  // at 5, finds no further separator, stores ("c", "d") and stops.
  while (at <= policy.size()) {
    size_t end = policy.find("; ", at);
    std::string d = policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t sp = d.find(' ');
    directives.emplace_back(d.substr(0, sp), d.substr(sp + 1));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  // Compared as a sequence, so a directive that moved fails as much as one that changed. In
  // script-src the injected hashes come before the page's own.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"default-src", "'self'"},
      {"img-src", "'self' data: blob: zelto: " + std::string(kMapTileOrigin)},
      {"media-src", "'self' blob: zelto:"},
      {"connect-src", "'self' zelto:"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"script-src", "'self' " + injected[0] + " " + injected[1] + " " + inline_hash},
      {"worker-src", "'self' blob:"},
      {"frame-src", "'none'"},
      {"object-src", "'none'"},
      {"frame-ancestors", "'none'"},
  };
  EXPECT_EQ(directives, want);
  // A page without inline scripts admits the injected ones only.
  EXPECT_EQ(*StoredFiles(interface_files()).serve("/index.html")->policy,
            content_security_policy(interface_files().injected_script_hashes, {}));
}

TEST(StoredFiles, DamagedDataIsAnErrorNotAShortFile) {
  const StoredFile* f = interface_files().find("/vendor/pdf.worker.min.mjs");
  ASSERT_NE(f, nullptr);
  // The intact data must decompress first; otherwise the errors expected below would prove
  // nothing.
  std::string whole = brotli_decompress(f->compressed, f->size);
  EXPECT_EQ(whole.size(), f->size);
  struct Case {
    const char* name;
    std::string data;
    uint64_t size;
  };
  std::string flipped(f->compressed);
  // XOR with a nonzero value changes the byte whatever it was, so the copy is sure to differ from
  // the original.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  // The two cases with whole data and a size off by one show that the recorded size must match
  // exactly, in both directions.
  const Case cases[] = {
      {"truncated", std::string(f->compressed.substr(0, f->compressed.size() / 2)), f->size},
      {"flipped", flipped, f->size},
      {"longer than recorded", std::string(f->compressed), f->size - 1},
      {"shorter than recorded", std::string(f->compressed), f->size + 1},
      {"empty", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string e = test::error_of([&] { brotli_decompress(c.data, c.size); });
    // The exact wording after this phrase is left open; each case must throw, and with this text.
    EXPECT_NE(e.find("arquivo da interface danificado"), std::string::npos) << e;
  }
}

// Many threads asking for the same files at once all get the same bytes.
TEST(StoredFiles, ConcurrentFirstRequestsAgree) {
  // A fresh object, so that no file has been decompressed before the threads start.
  StoredFiles served(interface_files());
  const char* paths[] = {"/vendor/pdf.worker.min.mjs", "/vendor/pdf.min.mjs", "/index.html"};
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // no lock is needed; 24 requests over 3 paths make 8 per file.
  std::vector<std::shared_ptr<const std::string>> got(24);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = served.serve(paths[i % 3])->body; });
  // Every thread is joined before got is read.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i]);
    // Compares the pointers, not the text: equal contents in two separate copies would fail.
    EXPECT_EQ(got[i], served.serve(paths[i % 3])->body) << "each file is decompressed into one kept copy";
    EXPECT_EQ(got[i]->size(), interface_files().find(paths[i % 3])->size);
  }
}

}  // namespace
}  // namespace zelto
