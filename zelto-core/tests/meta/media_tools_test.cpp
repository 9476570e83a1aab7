// The metadata readers on files written by real tools, each compared with an
// independent reader: ffmpeg's videos with ffprobe and exiftool, PDFs with
// pdfinfo, office files with Python's zipfile and XML parser, pictures from
// ImageMagick with identify.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "meta/media.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;


// Covers the whole file on disk with one extent, so the reader works on it as on a found file. The
// extension is passed apart from the path because it selects the reader; id and name are left
// unset.
MediaMetadata meta_of_file(const fs::path& p, const std::string& ext) {
  auto src = open_file_source(p.string());
  Found f;
  f.ext = ext;
  f.size = src->size();
  f.data.v = DataLoc::Extents{{Extent{0, f.size, false}}};
  return extract_metadata(*src, f);
}

// Takes the first field with this label and gives nullopt when there is none, so a missing row can
// be compared directly with a key the other tool does not report.
std::optional<std::string> media_tools_row(const MediaMetadata& md, std::string_view label) {
  for (const auto& [l, v] : md.fields)
    if (l == label) return v;
  return std::nullopt;
}

// Drops the fraction of a second and leaves the hours unpadded: 3725.9 becomes 3725, with 3725 /
// 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, so "1:02:05". The input must not be negative, as
// it is cast to an unsigned type.
std::string clock_of(double seconds) {
  const auto s = static_cast<uint64_t>(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  return buf;
}

TEST(MediaTools, VideosAgainstFfprobeAndExiftool) {
  for (const std::string ext : {"mp4", "mov"}) {
    SCOPED_TRACE(ext);
    const fs::path file = test::cached_fixture("meta-video." + ext, {"zelto-core/tests/meta/media_tools_test.cpp"},
                                               [&](const fs::path&, const fs::path& out) {
                                                 // Asked for inside the builder, so ffmpeg is needed
                                                 // only when the fixture has to be made.
                                                 test::require_tool("ffmpeg");
                                                 // One frame per second of a plain colour keeps more
                                                 // than an hour of video small. The length is chosen
                                                 // so that hours, minutes and seconds are all
                                                 // non-zero, and minutes and seconds need their
                                                 // leading zero.
                                                 test::run("ffmpeg -v error -f lavfi -i color=c=blue:s=176x144:r=1 "
                                                           "-t 3725 -metadata creation_time=2021-05-03T14:22:01Z "
                                                           "-c:v mpeg4 -f " + ext + " " + test::shell_quoted(out));
                                               });
    const MediaMetadata md = meta_of_file(file, ext);
    test::require_tool("ffprobe");
    const Json probe = Json::parse(test::run(
        "ffprobe -v error -show_entries format=duration:format_tags=creation_time:stream=width,height -of json " +
        test::shell_quoted(file)));
    const std::string created = probe["format"]["tags"]["creation_time"];
    // The first 19 characters run up to the seconds and leave off the fraction and the zone, which
    // the row does not show.
    EXPECT_EQ(media_tools_row(md, "Gravado em (metadado)"), created.substr(0, 19));
    // ffprobe writes the duration as a JSON string, so it is taken as text and then converted.
    EXPECT_EQ(media_tools_row(md, "Duração"), clock_of(std::stod(probe["format"]["duration"].get<std::string>())));
    // The input is a single colour source without sound, so stream 0 is the video.
    const Json& st = probe["streams"][0];
    EXPECT_EQ(media_tools_row(md, "Dimensões"), std::to_string(st["width"].get<int>()) + " × " +
                                        std::to_string(st["height"].get<int>()) + " px");
    EXPECT_EQ(md.kind, "Mídia MP4/MOV");
    test::require_tool("exiftool");
    // With -j exiftool prints an array with one object per file, hence the [0]; -n makes the
    // duration a plain number instead of formatted text.
    const Json ex = Json::parse(test::run("exiftool -j -n -CreateDate -Duration " + test::shell_quoted(file)))[0];
    // exiftool writes the date as 2021:05:03 14:22:01.
    std::string d = ex["CreateDate"];
    // Replaces just the two date separators and the space, turning 2021:05:03 14:22:01 into
    // 2021-05-03T14:22:01. The colons of the time stay.
    d[4] = '-', d[7] = '-', d[10] = 'T';
    EXPECT_EQ(media_tools_row(md, "Gravado em (metadado)"), d);
    EXPECT_EQ(media_tools_row(md, "Duração"), clock_of(ex["Duration"].get<double>()));
    // A fixed value beside the two comparisons, so a mistake in clock_of cannot hide by shaping
    // the expected text.
    EXPECT_EQ(media_tools_row(md, "Duração"), "1:02:05");
  }
}

// pdfinfo's answer as key -> value.
std::map<std::string, std::string> pdfinfo(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(test::run("pdfinfo -isodates -enc UTF-8 " + test::shell_quoted(p)));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first colon, so values that contain colons themselves, such as ISO dates, stay
    // whole.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // pdfinfo pads its values into a column, and the spaces have to go before the text can be
    // compared.
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    out[line.substr(0, colon)] = line.substr(v);
  }
  return out;
}

// Makes the sample PDFs and office files with one Python script and returns their directory, which
// both the PDF and the office test use.
fs::path documents() {
  return test::cached_fixture("meta-documents", {"zelto-core/tests/meta/make_documents.py"},
                              [](const fs::path& dir, const fs::path& out) {
                                test::run("python3 " + test::shell_quoted(test::source_dir() / "zelto-core/tests/meta/make_documents.py") +
                                          " " + test::shell_quoted(dir / "docs"));
                                // The script fills a working directory, and the result takes its
                                // final name in one step after the script has run.
                                fs::rename(dir / "docs", out);
                              });
}

TEST(MediaTools, PdfsAgainstPdfinfo) {
  test::require_tool("pdfinfo");
  test::require_tool("qpdf");
  test::require_tool("gs");
  const fs::path docs = documents();
  test::TempDir tmp;
  // One encrypted by qpdf, one written by ghostscript with its own info.
  test::run("qpdf --encrypt '' owner 128 --use-aes=y -- " + test::shell_quoted(docs / "literal.pdf") + " " + test::shell_quoted(tmp / "enc.pdf"));
  // The pdfmark line sets the document's title and author, with ó as the octal escape \363. Two
  // showpage calls make two pages, so the page count differs from a default of one.
  test::write_text(tmp / "in.ps",
                   "[ /Title (Relat\\363rio gs) /Author (Gs Autor) /DOCINFO pdfmark\n"
                   "/Helvetica findfont 12 scalefont setfont 72 72 moveto (a) show showpage\n"
                   "72 72 moveto (b) show showpage\n");
  test::run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + test::shell_quoted(tmp / "gs.pdf") + " " + test::shell_quoted(tmp / "in.ps"));
  // Pairs pdfinfo's key with the label of the reader's row for the same entry.
  const std::pair<std::string, std::string> keys[] = {
      {"Title", "Título"}, {"Author", "Autor"}, {"Subject", "Assunto"}, {"Creator", "Criado com"},
      {"Producer", "Gerado por"}};
  // The encrypted file is left out, because PDF encryption covers the strings too; it gets its own
  // checks below.
  for (const fs::path& p : {docs / "literal.pdf", docs / "hex.pdf", docs / "indirect.pdf", tmp / "gs.pdf"}) {
    SCOPED_TRACE(p.filename().string());
    const auto info = pdfinfo(p);
    const MediaMetadata md = meta_of_file(p, "pdf");
    EXPECT_EQ(media_tools_row(md, "Versão do PDF"), info.at("PDF version"));
    for (const auto& [key, label] : keys) {
      auto it = info.find(key);
      // A key that pdfinfo does not print must have no row either, so an invented or empty row
      // fails as well as a wrong text.
      EXPECT_EQ(media_tools_row(md, label), it == info.end() ? std::nullopt : std::optional(it->second)) << key;
    }
    for (const auto& [key, label] : {std::pair<std::string, std::string>{"CreationDate", "Criado em"},
                                     {"ModDate", "Modificado em"}}) {
      auto it = info.find(key);
      if (it == info.end() || p.filename() == "gs.pdf") continue;  // gs stamps the time of the run
      // pdfinfo's ISO dates carry a zone after the seconds. The row has none, so 19 characters are
      // compared.
      EXPECT_EQ(media_tools_row(md, label), it->second.substr(0, 19)) << key;
    }
    EXPECT_EQ(media_tools_row(md, "Páginas (aprox.)"), info.at("Pages"));
    // The row exists just for encrypted files; there is no row saying that a file is not.
    EXPECT_EQ(media_tools_row(md, "Criptografado"), std::nullopt);
  }
  // States the title outright, which shows that the escapes were decoded whatever pdfinfo says.
  EXPECT_EQ(media_tools_row(meta_of_file(docs / "literal.pdf", "pdf"), "Título"), "Relatório (final)");
  const auto enc_info = pdfinfo(tmp / "enc.pdf");
  // pdfinfo goes on after "yes" with the permissions and the algorithm, so three letters are
  // compared. If the file were not encrypted, the checks after this would mean nothing.
  ASSERT_EQ(enc_info.at("Encrypted").substr(0, 3), "yes");
  const MediaMetadata enc = meta_of_file(tmp / "enc.pdf", "pdf");
  EXPECT_EQ(media_tools_row(enc, "Criptografado"), "sim");
  // The page count is still expected, since encryption leaves the numbers in a PDF's objects
  // readable.
  EXPECT_EQ(media_tools_row(enc, "Páginas (aprox.)"), enc_info.at("Pages"));
}

TEST(MediaTools, OfficeFilesAgainstZipfile) {
  const fs::path docs = documents();
  // Python reads each file with zipfile and ElementTree and gives the rows the
  // same rules select: the first 5,000 directory entries, members of at most
  // 4 MiB, dates trimmed to the second.
  const std::string oracle = R"PY(
import json, sys, zipfile, xml.etree.ElementTree as ET
NS = {'dc': 'http://purl.org/dc/elements/1.1/', 'cp': 'http://schemas.openxmlformats.org/package/2006/metadata/core-properties',
      'dcterms': 'http://purl.org/dc/terms/', 'meta': 'urn:oasis:names:tc:opendocument:xmlns:meta:1.0',
      'ep': 'http://schemas.openxmlformats.org/officeDocument/2006/extended-properties'}
def trim(v):
    if len(v) >= 19 and v[4] == '-' and v[10] == 'T' and not (len(v) == 20 and v.endswith('Z')): return v[:19]
    return v
def rows(z, names, member, wanted):
    if member not in names or names[member].file_size > 4 << 20: return []
    root = ET.fromstring(z.read(names[member]))
    out = []
    for tag, label, date in wanted:
        el = root.find('.//' + tag, NS)
        if el is not None and el.text and el.text.strip():
            out.append([label, trim(el.text.strip()) if date else el.text.strip()])
    return out
for path in sys.argv[1:]:
    z = zipfile.ZipFile(path)
    names = {}
    for info in z.infolist()[:5000]:
        names.setdefault(info.filename, info)
    if path.endswith('.odt'):
        r = rows(z, names, 'meta.xml', [('dc:title', 'Título', 0), ('meta:initial-creator', 'Criado por', 0),
            ('dc:creator', 'Última modificação por', 0), ('meta:generator', 'Aplicativo', 0),
            ('meta:creation-date', 'Criado em', 1), ('dc:date', 'Modificado em', 1)])
    else:
        r = rows(z, names, 'docProps/core.xml', [('dc:title', 'Título', 0), ('dc:subject', 'Assunto', 0),
            ('dc:creator', 'Autor', 0), ('cp:lastModifiedBy', 'Última modificação por', 0),
            ('cp:keywords', 'Palavras-chave', 0), ('dcterms:created', 'Criado em', 1),
            ('dcterms:modified', 'Modificado em', 1)])
        r += rows(z, names, 'docProps/app.xml', [('ep:Application', 'Aplicativo', 0), ('ep:Company', 'Empresa', 0),
            ('ep:Pages', 'Páginas', 0), ('ep:Words', 'Palavras', 0)])
    print(json.dumps(r, ensure_ascii=False))
)PY";
  test::TempDir tmp;
  test::write_text(tmp / "oracle.py", oracle);
  // The list fixes the order both of the script's arguments and of the loop that reads its
  // answers, so the n-th line belongs to the n-th file.
  const char* files[] = {"deflated.docx", "stored.xlsx", "deflated.pptx", "meta.odt", "big.docx", "many.docx"};
  std::string args;
  for (const char* f : files) args += " " + test::shell_quoted(docs / f);
  // One Python run handles all the files and prints one JSON line for each.
  std::istringstream lines(test::run("python3 " + test::shell_quoted(tmp / "oracle.py") + args));
  for (const char* f : files) {
    SCOPED_TRACE(f);
    std::string line;
    // Stops the test when a line is missing, as the parse below would otherwise work on empty
    // text.
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<LabelledText> want;
    // Each row is a pair of label and value. The order is kept, because the comparison covers the
    // order of the rows as well as their content.
    for (const Json& r : Json::parse(line)) want.emplace_back(r[0], r[1]);
    const std::string name = f;
    // The extension is what follows the last dot, without the dot: "meta.odt" gives "odt".
    const MediaMetadata md = meta_of_file(docs / f, name.substr(name.rfind('.') + 1));
    EXPECT_EQ(md.fields, want);
  }
  // What the rules mean for these files, said once in plain values.
  EXPECT_EQ(media_tools_row(meta_of_file(docs / "deflated.docx", "docx"), "Empresa"), "Zeltó & Cia");
  // The script asks app.xml for four values, Application, Company, Pages and Words, so a count of
  // four leaves no room for a row from core.xml.
  EXPECT_TRUE(meta_of_file(docs / "big.docx", "docx").fields.size() == 4);  // app.xml only
  EXPECT_EQ(media_tools_row(meta_of_file(docs / "many.docx", "docx"), "Aplicativo"), std::nullopt);
  EXPECT_EQ(media_tools_row(meta_of_file(docs / "meta.odt", "odt"), "Criado em"), "2020-01-02T03:04:05");
}

TEST(MediaTools, PicturesAgainstIdentify) {
  test::require_tool("convert");
  test::require_tool("identify");
  test::TempDir tmp;
  for (const std::string ext : {"png", "gif", "bmp"}) {
    const fs::path p = tmp / ("p." + ext);
    // The BMP3: prefix asks ImageMagick for the version 3 header, whose height is the signed
    // 32-bit number at 22 that is edited below. The other formats follow from the file's
    // extension.
    test::run("convert -size 321x123 gradient:red-blue " + std::string(ext == "bmp" ? "BMP3:" : "") + test::shell_quoted(p));
    std::istringstream id(test::run("identify -format '%w %h' " + test::shell_quoted(p)));
    // If identify printed nothing usable, these stay zero and the comparison with the real size
    // fails.
    uint32_t w = 0, h = 0;
    id >> w >> h;
    const MediaMetadata md = meta_of_file(p, ext);
    EXPECT_EQ(md.px, std::make_pair(w, h)) << ext;
    EXPECT_EQ(media_tools_row(md, "Dimensões"), std::to_string(w) + " × " + std::to_string(h) + " px");
  }
  // The same BMP made top-down: a negative height, the rows flipped.
  Bytes bmp = test::read_file(tmp / "p.bmp");
  // Reads the height lowest byte first. The top byte is widened to unsigned before its shift by
  // 24, which could overflow a signed int.
  const uint32_t h = bmp[22] | bmp[23] << 8 | bmp[24] << 16 | uint32_t(bmp[25]) << 24;
  // The height of 123 becomes -123, which is 0xFFFFFF85 and is written back as 85 FF FF FF.
  const uint32_t neg = static_cast<uint32_t>(-static_cast<int32_t>(h));
  for (int i = 0; i < 4; ++i) bmp[22 + i] = static_cast<uint8_t>(neg >> (8 * i));
  test::write_file(tmp / "top.bmp", bmp);
  std::istringstream id(test::run("identify -format '%w %h' " + test::shell_quoted(tmp / "top.bmp")));
  uint32_t w2 = 0, h2 = 0;
  id >> w2 >> h2;
  // Checks the other tool first: identify must itself read the negative height as 123, or the
  // comparison below would prove nothing.
  EXPECT_EQ(h2, 123u);
  EXPECT_EQ(meta_of_file(tmp / "top.bmp", "bmp").px, std::make_pair(w2, h2));
}

}  // namespace
}  // namespace zelto
