// Files cut short and written over, as a disk that reuses clusters leaves
// them: a file made by a real tool keeps its first 60 %, and a whole JPEG is
// written from the next 4 KiB boundary on, inside the length the file still
// declares. The carving loop must not trust the cut file, and must list the
// JPEG byte for byte. Where a file holds another as a part of itself (a
// stored ZIP member, an MJPEG frame, an EXIF thumbnail), the part is no file
// of its own and the whole file stays whole.

#include <gtest/gtest.h>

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

const char* kOverFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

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
  std::string name;
  std::string ext;  // what the cut file is carved as ("" when nothing is)
  Bytes file;
  // Cut with random bytes behind it and nothing written over: whether the
  // file's own structure still reaches past the cut, so that nothing but
  // another file's header can tell.
  bool tail_unchecked = false;
  // Its structure lies past the cut: cut, it is no file at all.
  bool cut_unlisted = false;
};

std::vector<Row> overwritten_rows() {
  for (const char* tool : {"ffmpeg", "cwebp", "sqlite3", "7z", "cjpeg", "gcc", "gcab", "dpkg-deb", "convert-im6.q16"})
    test::require_tool(tool);
  std::vector<Row> rows;
  const auto add = [&](const std::string& name, const std::string& ext, bool unchecked,
                       const std::function<void(const fs::path&, const fs::path&)>& make) {
    rows.push_back({name, ext, overwritten_made(name, make), unchecked});
  };
  const std::string video = "-f lavfi -i testsrc=size=320x240:rate=15:duration=2 ";
  const std::string sound = "-f lavfi -i sine=frequency=440:duration=3 ";
  const std::string picture = "-f lavfi -i mandelbrot=size=320x240 -frames:v 1 ";
  // Pixels, samples and a single picture chunk hold nothing to check: only
  // another file's header tells where they were cut.
  add("image.bmp", "bmp", true, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + picture + q(out)); });
  add("image.webp", "webp", true, [&](const fs::path& dir, const fs::path& out) {
    test::run(kOverFfmpeg + picture + q(dir / "in.png"));
    test::run("cwebp -quiet -q 95 " + q(dir / "in.png") + " -o " + q(out));
  });
  add("sound.wav", "wav", true, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + sound + "-c:a pcm_s16le " + q(out)); });
  add("sound.aiff", "aif", true, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + sound + q(out)); });
  add("video.avi", "avi", false, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v mpeg4 " + q(out)); });
  add("faststart.mp4", "mp4", true, [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + video + "-c:v mpeg4 -movflags +faststart " + q(out));
  });
  add("video.mp4", "mp4", false, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v mpeg4 " + q(out)); });
  add("video.mov", "mov", false, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v mpeg4 " + q(out)); });
  add("video.mkv", "mkv", false, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v mpeg4 " + q(out)); });
  add("video.wmv", "wmv", false, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v wmv2 " + q(out)); });
  add("video.swf", "swf", false, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + video + "-c:v flv1 " + q(out)); });
  add("song.mp3", "mp3", false, [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + sound + "-c:a libmp3lame -b:a 128k " + q(out));
  });
  add("image.png", "png", false, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + picture + q(out)); });
  add("image.jp2", "jp2", false, [&](const fs::path&, const fs::path& out) {
    test::run(kOverFfmpeg + picture + "-c:v libopenjpeg " + q(out));
  });
  // Its directory lies behind its strips.
  add("image.tif", "tif", false, [&](const fs::path&, const fs::path& out) { test::run(kOverFfmpeg + picture + q(out)); });
  rows.back().cut_unlisted = true;
  add("image.heic", "heic", true, [&](const fs::path& dir, const fs::path& out) {
    test::run(kOverFfmpeg + picture + q(dir / "in.png"));
    test::run("convert-im6.q16 " + q(dir / "in.png") + " -quality 95 " + q(out));
  });
  add("data.sqlite", "sqlite", false, [&](const fs::path&, const fs::path& out) {
    test::run("sqlite3 " + q(out) +
              " 'create table t(a integer primary key, b text); create index tb on t(b); "
              "insert into t(b) select hex(randomblob(150)) from (with recursive c(x) as (select 1 union all "
              "select x + 1 from c where x < 400) select x from c);'");
  });
  add("archive.7z", "7z", false, [&](const fs::path& dir, const fs::path& out) {
    fs::create_directories(dir / "in");
    test::write_file(dir / "in" / "ruido.bin", test::random_bytes(120000, 5));
    test::run("cd " + q(dir / "in") + " && 7z a -bd -y " + q(out) + " ruido.bin > /dev/null");
  });
  add("program", "elf", false, [&](const fs::path& dir, const fs::path& out) {
    test::write_text(dir / "p.c", "static const char blob[60000] = {1, 2, 3};\n"
                                  "int main(int c, char** v) { return blob[c * 1000] + (v != 0); }\n");
    test::run("gcc -O0 -o " + q(out) + " " + q(dir / "p.c"));
  });
  add("files.cab", "cab", true, [&](const fs::path& dir, const fs::path& out) {
    test::write_file(dir / "ruido.bin", test::random_bytes(60000, 6));
    test::run("cd " + q(dir) + " && gcab -c " + q(out) + " ruido.bin");
  });
  add("package.deb", "deb", false, [&](const fs::path& dir, const fs::path& out) {
    test::write_text(dir / "pkg" / "DEBIAN" / "control",
                     "Package: zelto-corte\nVersion: 1.0\nArchitecture: all\nMaintainer: T <t@example.org>\n"
                     "Description: teste\n");
    fs::create_directories(dir / "pkg" / "usr" / "share");
    test::write_file(dir / "pkg" / "usr" / "share" / "ruido.bin", test::random_bytes(60000, 7));
    test::run("dpkg-deb --root-owner-group -Zgzip --build " + q(dir / "pkg") + " " + q(out) + " > /dev/null");
  });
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
  CarveWork work;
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
      EXPECT_EQ(it->second.ext, row.ext);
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

// Cut with nothing over it but random bytes: a file whose own structure
// runs past the cut (an index at its end, checksums, blocks to walk) is not
// high either; the others can only be told by another file's header.
TEST(CarveOverwritten, ACutFileWhoseStructureReachesPastTheCutIsNotHigh) {
  uint64_t seed = 90;
  for (const Row& row : overwritten_rows()) {
    SCOPED_TRACE(row.name);
    Bytes image = row.file;
    image.resize(row.file.size() * 6 / 10);
    const Bytes noise = test::random_bytes(row.file.size() + (64 << 10), ++seed);
    image.insert(image.end(), noise.begin(), noise.end());
    const MemorySource src(image);
    const CarveAnswer a = probe_signature(src, 0, ByteSpan(image).first(kProbeHeaderBytes), 8ull << 30);
    if (!a) continue;  // nothing of it holds: no file, no wrong one
    EXPECT_EQ(a->ext, row.ext);
    if (!row.tail_unchecked) EXPECT_NE(a->confidence, Confidence::High) << test::describe(a);
  }
}

// The whole files are high where their structure was checked to its end.
TEST(CarveOverwritten, TheWholeFilesAreHigh) {
  for (const Row& row : overwritten_rows()) {
    SCOPED_TRACE(row.name);
    Bytes image = row.file;
    image.resize((image.size() + 511) / 512 * 512 + 512, 0);
    const MemorySource src(image);
    const CarveAnswer a = probe_signature(src, 0, ByteSpan(image).first(kProbeHeaderBytes), 8ull << 30);
    ASSERT_TRUE(a);
    EXPECT_EQ(test::describe(a), row.ext + " " + std::to_string(row.file.size()) +
                                     (row.ext == "tif" || row.ext == "deb" ? " medium" : " high"));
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

}  // namespace
}  // namespace zelto
