// Files made by real tools, planted at sector offsets of a random-data disk
// image and found again by a carving loop over every sector start: each must
// come back with its exact extension, its exact length and its own bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "signatures/probe.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;


// A file made once by `make(dir)` (which leaves `name` in the temporary
// folder it gets) and cached under the fixture folder; this file holds the
// recipes.
Bytes probe_planted_made_file(const std::string& name, const std::function<void(const TempDir&)>& make) {
  const fs::path cached =
      cached_fixture(name, {"zelto-core/tests/signatures/probe_planted_test.cpp"}, [&](const fs::path&, const fs::path& out) {
        TempDir tmp;
        make(tmp);
        const Bytes made = read_file(tmp / name);
        if (made.empty()) throw std::runtime_error("the recipe made no " + name);
        write_file(out, made);
      });
  return read_file(cached);
}

const char* kProbePlantedFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

// A frame of the test pattern as a PPM, the input of cjpeg.
void test_frame(const TempDir& t) {
  run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1 " + test::shell_quoted(t / "frame.ppm"));
}

// Writes the members into a folder and zips them with the `zip` tool, the
// first member stored (as OpenDocument and EPUB require of "mimetype").
void zip_members(const TempDir& t, const std::string& out, const std::vector<std::pair<std::string, std::string>>& members) {
  const fs::path src = t / "members";
  for (const auto& [name, body] : members) test::write_text(src / name, body);
  std::string rest;
  for (size_t i = 1; i < members.size(); ++i) rest += " " + test::shell_quoted(members[i].first);
  run("cd " + test::shell_quoted(src) + " && zip -X -q -0 " + test::shell_quoted(t / out) + " " + test::shell_quoted(members[0].first) + " && zip -X -q -9 " +
      test::shell_quoted(t / out) + rest);
}

struct PlantedFile {
  std::string name;
  std::string ext;
  Bytes bytes;
};

// Two pages of text as PostScript, the input of ghostscript.
void two_pages(const TempDir& t) {
  test::write_text(t / "in.ps",
                   "%!PS\n/Helvetica findfont 20 scalefont setfont\n72 700 moveto (Zelto, pagina um) show showpage\n"
                   "72 700 moveto (Pagina dois) show showpage\n");
}
const char* kGs = "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite ";

// Appends an incremental update by hand: a new object, a cross-reference
// section for it and a trailer pointing back at the file's last one.
constexpr const char* kAppendUpdate = R"PY(
import re, sys
path = sys.argv[1]
d = open(path, 'rb').read()
prev = int(re.findall(rb'startxref\s+(\d+)', d)[-1])
trailer = d[d.rfind(b'trailer'):]
size = int(re.search(rb'/Size (\d+)', trailer).group(1))
root = re.search(rb'/Root (\d+ \d+ R)', trailer).group(1)
obj_at = len(d)
obj = b'%d 0 obj\n<< /Title (Revisado) /Producer (teste) >>\nendobj\n' % size
xref_at = obj_at + len(obj)
tail = b'xref\n%d 1\n%010d 00000 n \ntrailer\n<< /Size %d /Root %s /Info %d 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n' % (
    size, obj_at, size + 1, root, size, prev, xref_at)
open(path, 'ab').write(obj + tail)
)PY";

// PDFs as tools write them: plain; linearized by ghostscript and by qpdf (an
// "%%EOF" after the first page's cross-reference, the other objects after
// it); and one with an incremental update appended, which qpdf must accept.
std::vector<PlantedFile> tool_pdfs() {
  for (const char* tool : {"gs", "qpdf", "python3"}) require_tool(tool);
  std::vector<PlantedFile> f;
  const auto add = [&](const std::string& name, const std::function<void(const TempDir&)>& make) {
    f.push_back({name, "pdf", probe_planted_made_file(name, make)});
  };
  const auto gs = [](const TempDir& t, const std::string& out, const std::string& flags = "") {
    two_pages(t);
    run(std::string(kGs) + flags + "-sOutputFile=" + test::shell_quoted(t / out) + " " + test::shell_quoted(t / "in.ps"));
  };
  add("gs.pdf", [&](const TempDir& t) { gs(t, "gs.pdf"); });
  add("gs-linear.pdf", [&](const TempDir& t) { gs(t, "gs-linear.pdf", "-dFastWebView=true "); });
  add("qpdf-linear.pdf", [&](const TempDir& t) {
    gs(t, "in.pdf");
    run("qpdf --linearize " + test::shell_quoted(t / "in.pdf") + " " + test::shell_quoted(t / "qpdf-linear.pdf"));
  });
  add("appended.pdf", [&](const TempDir& t) {
    gs(t, "appended.pdf");
    write_text(t / "append.py", kAppendUpdate);
    run("python3 " + test::shell_quoted(t / "append.py") + " " + test::shell_quoted(t / "appended.pdf"));
    run("qpdf --check " + test::shell_quoted(t / "appended.pdf") + " > /dev/null");
  });
  return f;
}

std::vector<PlantedFile> probe_planted_fixtures() {
  for (const char* tool : {"cjpeg", "ffmpeg", "cwebp", "zip", "sqlite3", "7z"}) require_tool(tool);
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::vector<PlantedFile> f;
  const auto add = [&](const std::string& name, const std::string& ext, const std::function<void(const TempDir&)>& make) {
    f.push_back({name, ext, probe_planted_made_file(name, make)});
  };
  add("photo.jpg", "jpg", [](const TempDir& t) {
    test_frame(t);
    run("cjpeg -quality 85 -outfile " + test::shell_quoted(t / "photo.jpg") + " " + test::shell_quoted(t / "frame.ppm"));
  });
  add("restart.jpg", "jpg", [](const TempDir& t) {
    test_frame(t);
    run("cjpeg -quality 90 -restart 1 -outfile " + test::shell_quoted(t / "restart.jpg") + " " + test::shell_quoted(t / "frame.ppm"));
  });
  add("progressive.jpg", "jpg", [](const TempDir& t) {
    test_frame(t);
    run("cjpeg -progressive -outfile " + test::shell_quoted(t / "progressive.jpg") + " " + test::shell_quoted(t / "frame.ppm"));
  });
  add("image.png", "png", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=200x150:rate=1 -frames:v 1 " + test::shell_quoted(t / "image.png"));
  });
  add("anim.gif", "gif", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=120x90:rate=5:duration=1 " + test::shell_quoted(t / "anim.gif"));
  });
  add("image.bmp", "bmp", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 " + test::shell_quoted(t / "image.bmp"));
  });
  add("image.webp", "webp", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=160x120:rate=1 -frames:v 1 " + test::shell_quoted(t / "in.png"));
    run("cwebp -quiet -q 80 " + test::shell_quoted(t / "in.png") + " -o " + test::shell_quoted(t / "image.webp"));
  });
  f.push_back({"plain.pdf", "pdf", pdf_file()});
  f.push_back({"updated.pdf", "pdf", pdf_updated()});
  for (PlantedFile& p : tool_pdfs()) f.push_back(std::move(p));
  add("report.docx", "docx", [&](const TempDir& t) {
    zip_members(t, "report.docx", {{"[Content_Types].xml", xml + "<Types/>"}, {"_rels/.rels", xml + "<Relationships/>"},
                                   {"word/document.xml", xml + "<w:document>Zeltó</w:document>"}});
  });
  add("sheet.xlsx", "xlsx", [&](const TempDir& t) {
    zip_members(t, "sheet.xlsx", {{"[Content_Types].xml", xml + "<Types/>"}, {"xl/workbook.xml", xml + "<workbook/>"},
                                  {"xl/worksheets/sheet1.xml", xml + "<worksheet/>"}});
  });
  add("slides.pptx", "pptx", [&](const TempDir& t) {
    zip_members(t, "slides.pptx", {{"[Content_Types].xml", xml + "<Types/>"},
                                   {"ppt/presentation.xml", xml + "<p:presentation/>"}});
  });
  add("text.odt", "odt", [&](const TempDir& t) {
    zip_members(t, "text.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                {"content.xml", xml + "<office:document-content/>"},
                                {"META-INF/manifest.xml", xml + "<manifest:manifest/>"}});
  });
  add("book.epub", "epub", [&](const TempDir& t) {
    zip_members(t, "book.epub", {{"mimetype", "application/epub+zip"},
                                 {"META-INF/container.xml", xml + "<container/>"},
                                 {"OEBPS/content.opf", xml + "<package/>"}});
  });
  add("app.jar", "jar", [&](const TempDir& t) {
    zip_members(t, "app.jar", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                               {"zelto/Main.class", std::string(700, '\x42')}});
  });
  add("video.mp4", "mp4", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 " + test::shell_quoted(t / "video.mp4"));
  });
  add("video.mov", "mov", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 " + test::shell_quoted(t / "video.mov"));
  });
  add("audio.m4a", "m4a", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i sine=frequency=440:duration=1 -c:a aac " + test::shell_quoted(t / "audio.m4a"));
  });
  add("video.3gp", "3gp", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=176x144:rate=10:duration=1 -c:v h263 " + test::shell_quoted(t / "video.3gp"));
  });
  add("sound.wav", "wav", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i sine=frequency=440:duration=1 -c:a pcm_s16le " + test::shell_quoted(t / "sound.wav"));
  });
  add("video.avi", "avi", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 " + test::shell_quoted(t / "video.avi"));
  });
  add("song.mp3", "mp3", [](const TempDir& t) {
    run(std::string(kProbePlantedFfmpeg) + "-f lavfi -i sine=frequency=440:duration=2 -c:a libmp3lame -b:a 128k " +
        "-id3v2_version 3 -write_id3v1 1 -metadata title=Zelto -metadata artist=Teste " + test::shell_quoted(t / "song.mp3"));
  });
  add("data.sqlite", "sqlite", [](const TempDir& t) {
    run("sqlite3 " + test::shell_quoted(t / "data.sqlite") +
        " 'create table t(a integer primary key, b text); "
        "insert into t(b) select hex(randomblob(200)) from (with recursive c(x) as (select 1 union all "
        "select x + 1 from c where x < 300) select x from c);'");
  });
  add("archive.7z", "7z", [](const TempDir& t) {
    test::write_text(t / "in" / "notes.txt", std::string(5000, 'z') + "fim\n");
    write_file(t / "in" / "noise.bin", random_bytes(3000, 77));
    run("cd " + test::shell_quoted(t / "in") + " && 7z a -bd -y " + test::shell_quoted(t / "archive.7z") + " notes.txt noise.bin > /dev/null");
  });
  return f;
}

struct ProbePlantedHit {
  uint64_t offset;
  std::string ext;
  uint64_t size;
  bool operator==(const ProbePlantedHit&) const = default;
};

std::ostream& operator<<(std::ostream& o, const ProbePlantedHit& h) { return o << h.ext << " " << h.size << " @" << h.offset; }

// The carving loop: every sector start past the skip mark whose first byte can
// begin a format is probed with 128 header bytes; a medium or high answer moves
// the skip mark past the file.
std::vector<ProbePlantedHit> probe_planted_carve(const ByteSource& src, ByteSpan image) {
  std::vector<ProbePlantedHit> hits;
  uint64_t skip = 0;
  for (uint64_t off = 0; off < image.size(); off += 512) {
    if (off < skip || !can_begin_match(image[off])) continue;
    const ByteSpan header = image.subspan(off, std::min<size_t>(kProbeHeaderBytes, image.size() - off));
    const CarveAnswer a = probe_signature(src, off, header, 8ull << 30);
    if (!a) continue;
    hits.push_back({off, std::string(a->ext), a->size});
    if (a->confidence != Confidence::Low) skip = off + a->size;
  }
  return hits;
}

TEST(ProbePlanted, ToolMadeFilesAreFoundWithExactExtensionAndLength) {
  const std::vector<PlantedFile> files = probe_planted_fixtures();
  // Random gaps of 1 to 8 sectors between files; each file's slack up to the
  // next sector is zero, as on a freshly written disk.
  Bytes image = random_bytes(512 * 3, 1);
  std::vector<ProbePlantedHit> want;
  uint64_t seed = 100;
  for (const auto& f : files) {
    want.push_back({image.size(), f.ext, f.bytes.size()});
    image.insert(image.end(), f.bytes.begin(), f.bytes.end());
    image.resize((image.size() + 511) / 512 * 512, 0);
    const Bytes gap = random_bytes(512 * (1 + seed % 8), seed);
    image.insert(image.end(), gap.begin(), gap.end());
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  }
  TempDir tmp;
  write_file(tmp / "disk.img", image);
  const auto src = open_file_source((tmp / "disk.img").string());
  const std::vector<ProbePlantedHit> got = probe_planted_carve(*src, image);
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < files.size() && i < got.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const Bytes carved = read_exact_range(*src, got[i].offset, got[i].size);
    EXPECT_TRUE(carved == files[i].bytes);
  }
}

// A PDF whose last line end is followed by a digit that starts no object
// (about one byte in twenty-five of carved space is a digit) ends at its own
// "%%EOF": what lies behind it, up to another file's "%%EOF", is not taken.
TEST(ProbePlanted, ToolMadePdfsFollowedByAStrayDigitEndAtTheirOwnEnd) {
  const Bytes later = pdf_file();
  for (const PlantedFile& p : tool_pdfs()) {
    for (std::string_view stray : {"7", "7 0 R\n", "12 0 ob", "3  4\n"}) {
      SCOPED_TRACE(p.name + " followed by \"" + std::string(stray) + "\"");
      Bytes disk = p.bytes;
      disk.insert(disk.end(), stray.begin(), stray.end());
      const Bytes noise = random_bytes(3 << 20, p.bytes.size());
      disk.insert(disk.end(), noise.begin(), noise.end());
      disk.insert(disk.end(), later.begin(), later.end());
      const MemorySource src(disk);
      const CarveAnswer a = probe_signature(src, 0, ByteSpan(disk).first(kProbeHeaderBytes), 8ull << 30);
      EXPECT_EQ(describe(a), "pdf " + std::to_string(p.bytes.size()) + " high");
    }
  }
}

}  // namespace
}  // namespace zelto::test
