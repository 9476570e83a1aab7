// Files cut short and written over, as a disk that reuses clusters leaves
// them: a file made by a real tool keeps its first 60 %, and a whole JPEG is
// written from the next 4 KiB boundary on, inside the length the file still
// declares. The carving loop must not trust the cut file, and must list the
// JPEG byte for byte. Where a file holds another as a part of itself (a
// stored ZIP member, an MJPEG frame, an EXIF thumbnail), the part is no file
// of its own and the whole file stays whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "scan/carve.hpp"
#include "signatures/probe.hpp"
#include "support/carve_builders.hpp"
#include "support/recording_sink.hpp"
#include "support/scan_images.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;

const std::string kOverFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

// A file made once by `make(dir, out)` and cached; this file holds the recipes.
Bytes overwritten_made(const std::string& name, const std::function<void(const fs::path&, const fs::path&)>& make) {
  const fs::path cached = test::cached_fixture(
      "overwritten-" + name, {"zelto-core/tests/scan/carve_overwritten_test.cpp"},
      [&](const fs::path& dir, const fs::path& out) {
        const fs::path made = dir / name;
        make(dir, made);
        fs::rename(made, out);
      });
  return test::read_file(cached);
}

std::string q(const fs::path& p) { return test::shell_quoted(p); }

// The picture written over the others.
const Bytes& overwriting_jpeg() {
  static const Bytes jpeg = overwritten_made("over.jpg", [](const fs::path& dir, const fs::path& out) {
    test::write_file(out, test::cjpeg_image(dir, 320, 240, 11));
  });
  return jpeg;
}

struct Row {
  Row(std::string n, std::string e, Bytes f) : name(std::move(n)), ext(std::move(e)), file(std::move(f)) {}
  std::string name;
  std::string ext;  // what the cut file is carved as ("" when nothing is)
  Bytes file;
  // What the whole file is carved as: high where its content was checked to
  // its end, medium where its payload holds nothing to check (pixels,
  // samples, section bytes).
  Confidence whole = Confidence::High;
  // Its structure lies past the cut: cut, it may be no file at all.
  bool cut_unlisted = false;
  // Its first parts (frames, members, blocks) are whole before the cut:
  // cut, it is listed at low, no longer than where they end.
  bool cut_listed = false;
  // What the cut file may be carved as besides its own extension, when what
  // tells its kind can lie past the cut.
  std::string cut_ext;
  // The whole file's carved size where its writer pads it with bytes no
  // structure of it uses (0: its own size).
  uint64_t whole_size = 0;
};

// Words for the text members of the archives and documents.
std::string prose(size_t words, uint64_t seed) {
  static const char* const kWords[] = {"laudo", "perícia", "evidência", "setor", "cluster", "partição",
                                       "volume", "disco", "cópia", "hash", "cadeia", "registro"};
  std::string out;
  uint64_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < words; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += kWords[x % 12];
    out += (i % 16 == 15) ? '\n' : ' ';
  }
  return out;
}

std::vector<Row> overwritten_rows() {
  for (const char* tool : {"ffmpeg", "cwebp", "sqlite3", "7z", "cjpeg", "gcc", "ld", "gcab", "dpkg-deb",
                           "convert-im6.q16", "zip", "gzip", "bzip2", "msibuild", "gs", "perl"})
    test::require_tool(tool);
  std::vector<Row> rows;
  Row* last = nullptr;
  const auto add = [&](const std::string& name, const std::string& ext,
                       const std::function<void(const fs::path&, const fs::path&)>& make) {
    rows.push_back({name, ext, overwritten_made(name, make)});
    last = &rows.back();
  };
  // Small files keep the carving of every cut cheap.
  const std::string video = "-f lavfi -i testsrc=size=160x120:rate=10:duration=2 ";
  const std::string sound = "-f lavfi -i sine=frequency=440:duration=1 ";
  const std::string picture = "-f lavfi -i mandelbrot=size=160x120 -frames:v 1 ";
  add("image.jpg", "jpg", [&](const fs::path& dir, const fs::path& out) {
    test::write_file(out, test::cjpeg_image(dir, 200, 150, 5));
  });
  add("image.png", "png", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + picture + q(out)); });
  add("anim.gif", "gif", [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 " + q(out));
  });
  last->cut_listed = true;
  add("document.pdf", "pdf", [&](const fs::path& dir, const fs::path& out) {
    std::string ps = "%!PS\n/Helvetica findfont 11 scalefont setfont\n";
    for (int page = 0; page < 4; ++page) {
      for (int line = 0; line < 50; ++line)
        ps += "40 " + std::to_string(760 - 14 * line) + " moveto (" + prose(9, page * 100 + line) + ") show\n";
      ps += "showpage\n";
    }
    test::write_text(dir / "in.ps", ps);
    test::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" + q(out) + " " + q(dir / "in.ps"));
  });
  last->cut_unlisted = true;  // its end line is gone
  // Pixels, samples and section bytes hold nothing to check: whole, such a
  // file is medium.
  add("image.bmp", "bmp", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + picture + q(out)); });
  last->whole = Confidence::Medium;
  add("palette.bmp", "bmp", [&](const fs::path& dir, const fs::path& out) {
    test::run(kOverFfmpeg + picture + q(dir / "in.png"));
    test::run("convert-im6.q16 " + q(dir / "in.png") + " -colors 16 -type palette BMP3:" + q(out));
  });
  last->whole = Confidence::Medium;
  add("image.webp", "webp", [&](const fs::path& dir, const fs::path& out) {
    test::run(kOverFfmpeg + picture + q(dir / "in.png"));
    test::run("cwebp -quiet -q 95 " + q(dir / "in.png") + " -o " + q(out));
  });
  last->whole = Confidence::Medium;  // its coded picture is not decoded
  add("lossless.webp", "webp", [&](const fs::path& dir, const fs::path& out) {
    test::run(kOverFfmpeg + picture + q(dir / "in.png"));
    test::run("cwebp -quiet -lossless " + q(dir / "in.png") + " -o " + q(out));
  });
  last->whole = Confidence::Medium;
  add("sound.wav", "wav", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + sound + "-c:a pcm_s16le " + q(out)); });
  last->whole = Confidence::Medium;
  add("sound.aiff", "aif", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + sound + q(out)); });
  last->whole = Confidence::Medium;
  add("video.avi", "avi", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v mpeg4 " + q(out)); });
  add("faststart.mp4", "mp4", [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + video + "-c:v mpeg4 -movflags +faststart " + q(out));
  });
  add("faststart-h264.mp4", "mp4", [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + video + sound + "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "
              "-movflags +faststart " + q(out));
  });
  add("video.mp4", "mp4", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v mpeg4 " + q(out)); });
  add("video.mov", "mov", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v mpeg4 " + q(out)); });
  add("sound.m4a", "m4a", [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + sound + "-c:a aac -movflags +faststart " + q(out));
  });
  add("video.mkv", "mkv", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v mpeg4 " + q(out)); });
  add("video.webm", "webm", [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + video + "-c:v libvpx -b:v 300k " + q(out));
  });
  add("sound.ogg", "ogg", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + sound + "-c:a libvorbis " + q(out)); });
  last->cut_unlisted = true;
  add("video.wmv", "wmv", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v wmv2 " + q(out)); });
  add("video.swf", "swf", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v flv1 " + q(out)); });
  add("song.mp3", "mp3", [&](const fs::path&, const fs::path& out) {
    // Long enough that its first 30 % hold the frames an MP3 needs.
    test::run(kOverFfmpeg + "-f lavfi -i sine=frequency=440:duration=3 -c:a libmp3lame -b:a 128k " + q(out));
  });
  add("image.jp2", "jp2", [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + picture + "-c:v libopenjpeg " + q(out));
  });
  // Its directory lies behind its strips.
  add("image.tif", "tif", [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + picture + q(out)); });
  last->whole = Confidence::Medium;
  last->cut_listed = true;
  add("strips.tif", "tif", [&](const fs::path& dir, const fs::path& out) {
    test::run(kOverFfmpeg + picture + q(dir / "in.png"));
    test::run("convert-im6.q16 " + q(dir / "in.png") + " -compress lzw -define tiff:rows-per-strip=16 " + q(out));
  });
  last->whole = Confidence::Medium;
  last->cut_listed = true;
  add("image.heic", "heic", [&](const fs::path& dir, const fs::path& out) {
    test::run(kOverFfmpeg + picture + q(dir / "in.png"));
    test::run("convert-im6.q16 " + q(dir / "in.png") + " -quality 95 " + q(out));
  });
  last->whole = Confidence::Medium;  // an arithmetic-coded picture
  add("icon.ico", "ico", [&](const fs::path& dir, const fs::path& out) {
    test::run(kOverFfmpeg + "-f lavfi -i testsrc=size=64x64 -frames:v 1 " + q(dir / "in.png"));
    test::run("convert-im6.q16 " + q(dir / "in.png") + " " + q(out));
  });
  last->whole = Confidence::Medium;  // its pictures are bitmaps
  add("data.sqlite", "sqlite", [&](const fs::path&, const fs::path& out) {
    test::run("sqlite3 " + q(out) +
              " 'create table t(a integer primary key, b text); create index tb on t(b); "
              "insert into t(b) select hex(randomblob(150)) from (with recursive c(x) as (select 1 union all "
              "select x + 1 from c where x < 150) select x from c);'");
  });
  add("archive.7z", "7z", [&](const fs::path& dir, const fs::path& out) {
    fs::create_directories(dir / "in");
    test::write_file(dir / "in" / "ruido.bin", test::random_bytes(40000, 5));
    test::run("cd " + q(dir / "in") + " && 7z a -bd -y " + q(out) + " ruido.bin > /dev/null");
  });
  add("archive.zip", "zip", [&](const fs::path& dir, const fs::path& out) {
    for (int k = 0; k < 5; ++k) test::write_text(dir / "in" / ("parte" + std::to_string(k) + ".txt"), prose(3000, k));
    test::run("cd " + q(dir / "in") + " && zip -X -q " + q(out) + " parte0.txt parte1.txt parte2.txt parte3.txt parte4.txt");
  });
  last->cut_listed = true;
  // Office containers as zip builds them: the parts each kind needs.
  add("text.docx", "docx", [&](const fs::path& dir, const fs::path& out) {
    const fs::path d = dir / "in";
    test::write_text(d / "[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
    test::write_text(d / "_rels" / ".rels", "<?xml version=\"1.0\"?><Relationships/>");
    test::write_text(d / "word" / "styles.xml", "<w:styles>" + prose(2000, 7) + "</w:styles>");
    test::write_text(d / "word" / "document.xml", "<w:document><w:body>" + prose(12000, 8) + "</w:body></w:document>");
    test::run("cd " + q(d) + " && zip -X -q " + q(out) + " '[Content_Types].xml' _rels/.rels word/styles.xml word/document.xml");
  });
  last->cut_listed = true;
  add("sheet.xlsx", "xlsx", [&](const fs::path& dir, const fs::path& out) {
    const fs::path d = dir / "in";
    test::write_text(d / "[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    test::write_text(d / "xl" / "workbook.xml", "<workbook>" + prose(1500, 9) + "</workbook>");
    test::write_text(d / "xl" / "worksheets" / "sheet1.xml", "<worksheet>" + prose(12000, 10) + "</worksheet>");
    test::run("cd " + q(d) + " && zip -X -q " + q(out) + " '[Content_Types].xml' xl/workbook.xml xl/worksheets/sheet1.xml");
  });
  last->cut_listed = true;
  add("text.odt", "odt", [&](const fs::path& dir, const fs::path& out) {
    const fs::path d = dir / "in";
    test::write_text(d / "mimetype", "application/vnd.oasis.opendocument.text");
    test::write_text(d / "META-INF" / "manifest.xml", "<manifest:manifest/>");
    test::write_text(d / "styles.xml", "<office:styles>" + prose(2000, 11) + "</office:styles>");
    test::write_text(d / "content.xml", "<office:text>" + prose(12000, 12) + "</office:text>");
    test::run("cd " + q(d) + " && zip -X -q -0 " + q(out) + " mimetype && zip -X -q " + q(out) +
              " META-INF/manifest.xml styles.xml content.xml");
  });
  last->cut_listed = true;
  add("text.gz", "gz", [&](const fs::path& dir, const fs::path& out) {
    test::write_text(dir / "t.txt", prose(30000, 13));
    test::run("gzip -c -6 " + q(dir / "t.txt") + " > " + q(out));
  });
  last->cut_unlisted = true;
  // Blocks of 100 kB of text: several whole ones before any cut.
  add("text.bz2", "bz2", [&](const fs::path& dir, const fs::path& out) {
    test::write_text(dir / "t.txt", prose(60000, 14));
    test::run("bzip2 -c -1 " + q(dir / "t.txt") + " > " + q(out));
  });
  last->cut_listed = true;
  add("program", "elf", [&](const fs::path& dir, const fs::path& out) {
    test::write_text(dir / "p.c", "static const char blob[20000] = {1, 2, 3};\n"
                                  "int main(int c, char** v) { return blob[c * 1000] + (v != 0); }\n");
    test::run("gcc -O0 -o " + q(out) + " " + q(dir / "p.c"));
  });
  // The GNU linker keeps the checksum of the whole file, its symbol table
  // behind the sections included.
  add("program.exe", "exe", [&](const fs::path& dir, const fs::path& out) {
    test::write_text(dir / "p.c", "static const char blob[20000] = {1, 2, 3};\n"
                                  "int main(int c) { return blob[c * 1000]; }\n");
    test::run("gcc -O0 -fpic -fno-asynchronous-unwind-tables -fno-ident -c -o " + q(dir / "p.o") + " " + q(dir / "p.c"));
    test::run("ld -m i386pep -e main -o " + q(out) + " " + q(dir / "p.o"));
  });
  // A workbook as a Perl library of the field writes it, with its summary
  // property sets: every stream checked by its own records.
  add("sheet.xls", "xls", [&](const fs::path& dir, const fs::path& out) {
    test::write_text(dir / "w.pl", "use Spreadsheet::WriteExcel;\n"
                                   "my $wb = Spreadsheet::WriteExcel->new($ARGV[0]);\n"
                                   "my $ws = $wb->add_worksheet('Laudo');\n"
                                   "for my $r (0..500) { $ws->write($r, 0, \"linha $r do laudo\"); $ws->write($r, 1, $r * 3.5); }\n"
                                   "$wb->set_properties(title => 'Laudo', author => 'Perito');\n"
                                   "$wb->close() or die;\n");
    test::run("perl " + q(dir / "w.pl") + " " + q(out));
  });
  last->cut_ext = "ole";  // its directory, which names its streams, lies at its end
  // Its last sector, unused, is marked in no table.
  last->whole_size = last->file.size() - 512;
  add("package.msi", "ole", [&](const fs::path& dir, const fs::path& out) {
    test::write_file(dir / "big.bin", test::random_bytes(20000, 81));
    const std::string msi = q(out);
    test::run("msibuild " + msi + " -s Zelto Autor 'Intel;1033' '{11111111-2222-3333-4444-555555555555}'");
    test::run("msibuild " + msi + " -a Ruido " + q(dir / "big.bin"));
  });
  last->whole = Confidence::Medium;  // its tables' streams hold nothing to check
  add("files.cab", "cab", [&](const fs::path& dir, const fs::path& out) {
    test::write_file(dir / "ruido.bin", test::random_bytes(20000, 6));
    test::run("cd " + q(dir) + " && gcab -c " + q(out) + " ruido.bin");
  });
  add("package.deb", "deb", [&](const fs::path& dir, const fs::path& out) {
    test::write_text(dir / "pkg" / "DEBIAN" / "control",
                     "Package: zelto-corte\nVersion: 1.0\nArchitecture: all\nMaintainer: T <t@example.org>\n"
                     "Description: teste\n");
    fs::create_directories(dir / "pkg" / "usr" / "share");
    test::write_file(dir / "pkg" / "usr" / "share" / "ruido.bin", test::random_bytes(20000, 7));
    test::run("dpkg-deb --root-owner-group -Zgzip --build " + q(dir / "pkg") + " " + q(out) + " > /dev/null");
  });
  last->whole = Confidence::Medium;
  return rows;
}

// Where the cut file starts and where the picture over it starts.
constexpr uint64_t kFileAt = 64 << 10;

struct Overwritten {
  Bytes image;
  uint64_t jpeg_at = 0;
};

// The file's first 60 %, zeros to the next 4 KiB boundary, the picture, then
// random bytes past the file's old end.
Overwritten overwrite(const Bytes& file, const Bytes& jpeg, uint64_t seed) {
  Overwritten o;
  o.image = test::random_bytes(kFileAt, seed);
  const size_t cut = file.size() * 6 / 10;
  o.image.insert(o.image.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
  o.jpeg_at = (o.image.size() + 4095) / 4096 * 4096;
  o.image.resize(o.jpeg_at, 0);
  o.image.insert(o.image.end(), jpeg.begin(), jpeg.end());
  const Bytes after = test::random_bytes(std::max<size_t>(kFileAt + file.size(), o.image.size()) - o.image.size() + (64 << 10), seed + 1);
  o.image.insert(o.image.end(), after.begin(), after.end());
  o.image.resize((o.image.size() + MiB - 1) / MiB * MiB, 0);
  return o;
}

// The files one carving pass lists, as they stand at its end.
std::map<uint64_t, Found> carve_all(const ByteSource& src, unsigned helpers) {
  test::RecordingSink job;
  std::atomic<uint64_t> next_id{1};
  KnownStarts starts;
  CarveSink sink(src, job, next_id, starts, {}, 0, src.size());
  // The windows in flight are allocated once for all the passes, as a scan
  // does for all its ranges.
  static CarveWork work;
  RangeState range{0, src.size(), 0};
  EXPECT_EQ(carve_range(src, range, {{}, 8ull << 30}, [] { return false; }, sink, work, helpers), CarveEnd::Finished);
  std::map<uint64_t, Found> by_offset;
  std::map<uint64_t, uint64_t> offset_of;
  for (const Found& f : job.found) {
    const uint64_t at = std::get<DataLoc::Extents>(f.data.v).extents.at(0).offset;
    by_offset[at] = f;
    offset_of[f.id] = at;
  }
  for (const Found& u : job.updated) by_offset[offset_of.at(u.id)] = u;
  return by_offset;
}

std::string seen(const Found& f) {
  return f.ext + " " + std::to_string(f.size) + " " + std::string(enum_name(f.confidence)) + " " + f.note.value_or("");
}

TEST(CarveOverwritten, ACutFileIsNotTrustedAndThePictureOverItIsListedWhole) {
  const Bytes& jpeg = overwriting_jpeg();
  uint64_t seed = 40;
  for (const Row& row : overwritten_rows()) {
    SCOPED_TRACE(row.name + " (" + std::to_string(row.file.size()) + " bytes)");
    const Overwritten o = overwrite(row.file, jpeg, seed += 2);
    ASSERT_LT(o.jpeg_at, kFileAt + row.file.size()) << "the picture starts inside the old file";
    const MemorySource src(o.image);
    const std::map<uint64_t, Found> files = carve_all(src, limits::kMaxCarveHelpers);
    // The same answer without helper threads.
    const std::map<uint64_t, Found> alone = carve_all(src, 0);
    ASSERT_EQ(files.size(), alone.size());
    for (const auto& [at, f] : files) EXPECT_EQ(seen(f), seen(alone.at(at))) << "at " << at;

    if (auto it = files.find(kFileAt); it != files.end()) {
      EXPECT_TRUE(it->second.ext == row.ext || it->second.ext == row.cut_ext) << it->second.ext;
      EXPECT_NE(it->second.confidence, Confidence::High) << seen(it->second);
      // What reaches past the picture's start is not claimed as the file.
      EXPECT_LE(kFileAt + it->second.size, o.jpeg_at) << seen(it->second);
    } else {
      EXPECT_TRUE(row.cut_unlisted) << "the cut file is not listed";
    }
    const auto pic = files.find(o.jpeg_at);
    ASSERT_NE(pic, files.end()) << "the picture is not listed";
    EXPECT_EQ(pic->second.ext, "jpg");
    EXPECT_EQ(pic->second.confidence, Confidence::High);
    ASSERT_EQ(pic->second.size, jpeg.size());
    EXPECT_TRUE(read_exact_range(src, o.jpeg_at, jpeg.size()) == jpeg);
  }
}

// What lies behind a cut: the disk's noise, zeros, or the middle of another
// file the disk gave those clusters to.
enum class Filler { Random, Zeros, OtherFile };

Bytes filler(Filler kind, size_t n, const Bytes& other, uint64_t seed) {
  switch (kind) {
    case Filler::Random: return test::random_bytes(n, seed);
    case Filler::Zeros: return Bytes(n, 0);
    case Filler::OtherFile: break;
  }
  Bytes out;
  const size_t from = other.size() / 3;
  while (out.size() < n) {
    const size_t take = std::min(n - out.size(), other.size() - from);
    out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from),
               other.begin() + static_cast<std::ptrdiff_t>(from + take));
  }
  return out;
}

// Every format that can be high, cut at 30, 55 and 80 % with each filler
// behind it up to its old length and beyond: the content the format checks
// must tell, so the cut file is never high. The whole file in the same
// image is high where its content was checked, medium where nothing could
// be. Files whose first parts (frames, members, blocks) are whole before the
// cut are listed at low, no longer than those parts. One image per format,
// carved once, its slots 4 KiB apart at the least.
TEST(CarveOverwritten, ACutFileIsNeverHighAndTheWholeFileIs) {
  const std::vector<Row> rows = overwritten_rows();
  uint64_t seed = 90;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name + " (" + std::to_string(row.file.size()) + " bytes)");
    struct Slot {
      uint64_t at = 0;
      size_t cut = 0;  // the file's bytes kept; its whole size for the whole file
      std::string what;
    };
    std::vector<Slot> slots;
    Bytes image = test::random_bytes(kFileAt, ++seed);
    const auto place = [&](size_t cut, const Bytes& behind, std::string what) {
      image.resize((image.size() + 4095) / 4096 * 4096, 0);
      slots.push_back({image.size(), cut, std::move(what)});
      image.insert(image.end(), row.file.begin(), row.file.begin() + static_cast<std::ptrdiff_t>(cut));
      image.insert(image.end(), behind.begin(), behind.end());
    };
    place(row.file.size(), test::random_bytes(16 << 10, ++seed), "whole");
    const Bytes& other = rows[(r + 1) % rows.size()].file;
    for (const int percent : {30, 55, 80})
      for (const auto& [kind, name] : {std::pair{Filler::Random, "random"}, std::pair{Filler::Zeros, "zeros"},
                                       std::pair{Filler::OtherFile, "other file"}}) {
        const size_t cut = row.file.size() * static_cast<size_t>(percent) / 100;
        place(cut, filler(kind, row.file.size() - cut + (16 << 10), other, ++seed),
              "cut at " + std::to_string(percent) + " % before " + name);
      }
    image.resize((image.size() + MiB - 1) / MiB * MiB, 0);
    const MemorySource src(image);
    const std::map<uint64_t, Found> files = carve_all(src, 0);
    for (const Slot& slot : slots) {
      SCOPED_TRACE(slot.what);
      const auto it = files.find(slot.at);
      const CarveAnswer probed =
          probe_signature(src, slot.at, ByteSpan(image).subspan(slot.at, kProbeHeaderBytes), 8ull << 30);
      if (slot.cut == row.file.size()) {
        ASSERT_NE(it, files.end()) << "the whole file is not listed";
        const uint64_t size = row.whole_size != 0 ? row.whole_size : row.file.size();
        EXPECT_EQ(seen(it->second), row.ext + " " + std::to_string(size) + " " + std::string(enum_name(row.whole)) + " ");
        continue;
      }
      // A JPEG's end marker is confirmed by the carving loop's decoder.
      if (probed && row.ext != "jpg") EXPECT_NE(probed->confidence, Confidence::High) << test::describe(probed);
      if (it == files.end()) {
        EXPECT_TRUE(row.cut_unlisted && !row.cut_listed) << "the cut file is not listed";
        continue;
      }
      EXPECT_TRUE(it->second.ext == row.ext || it->second.ext == row.cut_ext) << it->second.ext;
      EXPECT_NE(it->second.confidence, Confidence::High) << seen(it->second);
      if (row.cut_listed) {
        EXPECT_EQ(it->second.confidence, Confidence::Low) << seen(it->second);
        // Only a picture's directory behind its strips places it past the cut.
        if (row.ext != "tif") EXPECT_LE(it->second.size, slot.cut) << seen(it->second);
      }
    }
  }
}

// A JPEG's start at a sector start inside `file`: the first such offset, or
// nothing.
std::optional<size_t> aligned_jpeg(const Bytes& file) {
  for (size_t at = 512; at + 3 <= file.size(); at += 512)
    if (file[at] == 0xFF && file[at + 1] == 0xD8 && file[at + 2] == 0xFF) return at;
  return std::nullopt;
}

// Files that hold whole JPEG files as parts of themselves, one of them at a
// sector start: a ZIP member stored as it is, an MJPEG AVI's frame.
std::vector<Row> embedding_rows() {
  for (const char* tool : {"ffmpeg", "zip", "cjpeg"}) test::require_tool(tool);
  std::vector<Row> rows;
  rows.push_back({"stored.zip", "zip", overwritten_made("stored.zip", [](const fs::path& dir, const fs::path& out) {
                    // The padding member is sized so that the picture's bytes
                    // start at 512: 30 + 5 + 438 + 30 + 9.
                    fs::create_directories(dir / "m");
                    test::write_file(dir / "m" / "a.bin", test::random_bytes(438, 3));
                    test::write_file(dir / "m" / "photo.jpg", test::cjpeg_image(dir, 160, 120, 4));
                    test::run("cd " + q(dir / "m") + " && zip -X -q -0 " + q(out) + " a.bin photo.jpg");
                  })});
  rows.push_back({"mjpeg.avi", "avi", overwritten_made("mjpeg.avi", [](const fs::path&, const fs::path& out) {
                    // ffmpeg places frames where they fall: the quality that
                    // puts one at a sector start is looked for.
                    for (int quality = 2; quality <= 31; ++quality) {
                      test::run(std::string(kOverFfmpeg) +
                                "-f lavfi -i testsrc=size=160x120:rate=10:duration=6 -c:v mjpeg -q:v " +
                                std::to_string(quality) + " " + q(out));
                      if (aligned_jpeg(test::read_file(out))) return;
                    }
                    throw std::runtime_error("no MJPEG frame at a sector start");
                  })});
  return rows;
}

// Checked whole, a file whose format holds such files keeps them as its
// parts: the picture at a sector start inside it is no file of its own.
TEST(CarveOverwritten, APictureAFileHoldsAsItsPartIsNoFileOfItsOwn) {
  for (const Row& row : embedding_rows()) {
    SCOPED_TRACE(row.name);
    const auto inner = aligned_jpeg(row.file);
    ASSERT_TRUE(inner);
    Bytes image = test::random_bytes(kFileAt, 5);
    image.insert(image.end(), row.file.begin(), row.file.end());
    image.resize((image.size() + 511) / 512 * 512 + (64 << 10), 0);
    const MemorySource src(image);
    // The probe does see a picture there.
    const uint64_t at = kFileAt + *inner;
    const CarveAnswer there = probe_signature(src, at, ByteSpan(image).subspan(at, kProbeHeaderBytes), 8ull << 30);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->ext, "jpg");
    for (unsigned helpers : {limits::kMaxCarveHelpers, 0u}) {
      const std::map<uint64_t, Found> files = carve_all(src, helpers);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(seen(files.begin()->second), row.ext + " " + std::to_string(row.file.size()) + " high ");
    }
  }
}

// The same picture inside a file that was not checked whole (the stored
// ZIP whose first member's header no longer matches its directory) is a
// file of its own, and the earlier file ends where it begins.
TEST(CarveOverwritten, APictureInsideAnUncheckedFileEndsThatFile) {
  const Row row = embedding_rows().at(0);
  const size_t inner = *aligned_jpeg(row.file);
  Bytes image = test::random_bytes(kFileAt, 6);
  image.insert(image.end(), row.file.begin(), row.file.end());
  image[kFileAt + 26] ^= 1;  // the first local header's name length
  image.resize((image.size() + 511) / 512 * 512 + (64 << 10), 0);
  const MemorySource src(image);
  for (unsigned helpers : {limits::kMaxCarveHelpers, 0u}) {
    const std::map<uint64_t, Found> files = carve_all(src, helpers);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(seen(files.at(kFileAt)), "zip " + std::to_string(inner) + " low " + std::string(kOverwrittenNote));
    ASSERT_TRUE(files.count(kFileAt + inner));
    EXPECT_EQ(files.at(kFileAt + inner).ext, "jpg");
    EXPECT_EQ(files.at(kFileAt + inner).confidence, Confidence::High);
  }
}

// A PDF holding a PNG as an attached file stored as it is, the picture's
// first byte on a sector start, its cross-reference table exact.
Bytes pdf_with_png(const Bytes& png) {
  std::string s = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  const auto object = [&](const std::string& body) {
    offsets.push_back(s.size());
    s += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(foto.png) 4 0 R] >> >> >>");
  object("<< /Type /Pages /Kids [] /Count 0 >>");
  const std::string head = "3 0 obj\n<< /Type /EmbeddedFile /Subtype /image#2Fpng /Length " +
                           std::to_string(png.size()) + " >>\nstream\n";
  // A comment line pads the picture onto the sector start.
  const size_t room = (512 - (s.size() + head.size()) % 512) % 512;
  if (room >= 2) s += "%" + std::string(room - 2, ' ') + "\n";
  else s += "%\n" + std::string(510 + room, ' ');
  offsets.push_back(s.size());
  s += head + std::string(png.begin(), png.end()) + "\nendstream\nendobj\n";
  object("<< /Type /Filespec /F (foto.png) /EF << /F 3 0 R >> >>");
  const size_t xref = s.size();
  s += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    const std::string n = std::to_string(o);
    s += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  s += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  return Bytes(s.begin(), s.end());
}

// A PDF whose cross-reference table places every object where it is holds
// what lies among them: the PNG stored in it is no file of its own. With one
// object not where its table says, the PDF holds nothing checked: the PNG
// is listed whole and the PDF ends where it begins.
TEST(CarveOverwritten, APdfWhoseTableChecksOutHoldsThePictureStoredInIt) {
  test::require_tool("qpdf");
  const Bytes png = overwritten_made("attached.png", [](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + "-f lavfi -i testsrc=size=96x64 -frames:v 1 " + q(out));
  });
  const Bytes pdf = pdf_with_png(png);
  const auto png_at = std::search(pdf.begin(), pdf.end(), png.begin(), png.end()) - pdf.begin();
  ASSERT_EQ(png_at % 512, 0);
  // qpdf reads it as a whole, valid file.
  const test::TempDir dir;
  test::write_file(dir / "doc.pdf", pdf);
  test::run("qpdf --check " + q(dir / "doc.pdf") + " > /dev/null");

  Bytes broken = pdf;
  const std::string table_entry = "0000000015 00000 n";  // object 1 begins at 15
  const auto entry = std::search(broken.begin(), broken.end(), table_entry.begin(), table_entry.end());
  ASSERT_NE(entry, broken.end());
  entry[9] = '6';
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "table checks out" : "an object not where its table says");
    Bytes image = test::random_bytes(kFileAt, 8);
    const Bytes& file = checked ? pdf : broken;
    image.insert(image.end(), file.begin(), file.end());
    image.resize((image.size() + 511) / 512 * 512 + (64 << 10), 0);
    const MemorySource src(image);
    const std::map<uint64_t, Found> files = carve_all(src, 0);
    const uint64_t picture = kFileAt + static_cast<uint64_t>(png_at);
    if (checked) {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(seen(files.at(kFileAt)), "pdf " + std::to_string(pdf.size()) + " high ");
    } else {
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(seen(files.at(kFileAt)), "pdf " + std::to_string(png_at) + " low " + std::string(kOverwrittenNote));
      ASSERT_TRUE(files.count(picture));
      EXPECT_EQ(seen(files.at(picture)), "png " + std::to_string(png.size()) + " high ");
    }
  }
}

}  // namespace
}  // namespace zelto
