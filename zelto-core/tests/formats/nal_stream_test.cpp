// Carving ISO media files that real tools wrote: ffmpeg's videos whose media
// data box was left open (size 0, as a camera that stopped recording leaves
// it) end where their video units stop, whatever lies behind them on the
// disk (ffprobe's packet table is the oracle); ImageMagick's HEIC images are
// complete when their item locations end where their media data does and
// their coded pictures' units hold to the end.

#include <gtest/gtest.h>

#include <sstream>

#include "formats/carve_notes.hpp"
#include "formats/nal_stream.hpp"
#include "formats/size_finders.hpp"
#include "support/carve_builders.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;

fs::path video(const std::string& name) { return test::video_fixture(name); }

// The file cut before its index box, its mdat's size field set to 0. The
// video's last unit ends where ffprobe's last video packet does.
struct OpenVideo {
  Bytes bytes;
  uint64_t video_end = 0;
};

OpenVideo open_video(const std::string& name) {
  const fs::path file = video(name);
  const Bytes f = read_file(file);
  OpenVideo v;
  std::optional<uint64_t> mdat, moov;
  for (uint64_t pos = 0; pos + 8 <= f.size();) {
    const uint64_t size = be32(f, pos);
    if (std::memcmp(&f[pos + 4], "mdat", 4) == 0) mdat = pos;
    if (std::memcmp(&f[pos + 4], "moov", 4) == 0) moov = pos;
    if (size < 8) break;
    pos += size;
  }
  if (!mdat || !moov || *moov < *mdat) return v;
  v.bytes.assign(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(*moov));
  put_be32(v.bytes, *mdat, 0);
  std::istringstream packets(run("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " +
                                 shell_quoted(file)));
  for (std::string line; std::getline(packets, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const uint64_t size = std::stoull(line.substr(0, comma)), pos = std::stoull(line.substr(comma + 1));
    v.video_end = std::max(v.video_end, pos + size);
  }
  return v;
}

TEST(OpenMediaData, EndsWhereTheVideoUnitsStop) {
  require_tool("ffprobe");
  const Bytes other_video = read_file(video("h264-720"));
  struct Behind {
    const char* name;
    Bytes bytes;
  };
  const Behind behind[] = {
      {"another video", other_video},
      {"zeros", Bytes(3 * MiB, 0)},
      {"random data", random_bytes(3 * MiB, 70)},
  };
  for (const char* name : {"h264-aac", "h265-aac", "h264-720"}) {
    const OpenVideo v = open_video(name);
    ASSERT_FALSE(v.bytes.empty());
    ASSERT_GT(v.video_end, 0u);
    for (const auto& b : behind) {
      SCOPED_TRACE(std::string(name) + " followed by " + b.name);
      // The victim at a sector start after some data, the other bytes at
      // the next sector start after it.
      Bytes disk = random_bytes(8192, 71);
      const uint64_t start = disk.size();
      disk.insert(disk.end(), v.bytes.begin(), v.bytes.end());
      disk.resize((disk.size() + 511) / 512 * 512, 0);
      disk.insert(disk.end(), b.bytes.begin(), b.bytes.end());
      const auto hit = size_iso_bmff(MemorySource(disk), start, 8ull << 30);
      ASSERT_TRUE(hit);
      EXPECT_EQ(hit->confidence, Confidence::Low);
      EXPECT_EQ(hit->size, v.video_end);
    }
  }
}

TEST(OpenMediaData, OtherFilesHeadersEndTheStream) {
  // A header inside what would otherwise be taken for one long unit.
  const std::vector<std::pair<std::string, Bytes>> headers = {
      {"mp4", iso_ftyp("isom")},
      {"jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1}},
      {"png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'}},
  };
  for (const auto& [name, head] : headers) {
    SCOPED_TRACE(name);
    Bytes h = head;
    h.resize(32, 0);
    EXPECT_TRUE(starts_known_file(h));
  }
  // Random sectors are no file's.
  const Bytes noise = random_bytes(1 << 20, 72);
  for (size_t i = 0; i < noise.size(); i += 512)
    EXPECT_FALSE(starts_known_file(ByteSpan(noise).subspan(i, 32))) << i;
}

fs::path heic(const std::string& geometry) {
  return cached_fixture("image-" + geometry + ".heic", {"zelto-core/tests/formats/nal_stream_test.cpp"},
                        [&](const fs::path&, const fs::path& out) {
                          require_tool("convert");
                          run("convert -size " + geometry + " plasma:fractal -seed 5 -quality 60 " + shell_quoted(out));
                        });
}

TEST(HeifImages, CompleteWhenTheItemsEndWithTheMediaData) {
  for (const char* geometry : {"64x48", "700x500"}) {
    SCOPED_TRACE(geometry);
    const Bytes image = read_file(heic(geometry));
    Bytes disk = image;
    const Bytes after = random_bytes(4096, 73);
    disk.insert(disk.end(), after.begin(), after.end());
    EXPECT_EQ(describe(size_iso_bmff(MemorySource(disk), 0, 8ull << 30)),
              "heic " + std::to_string(image.size()) + " medium");
    // Cut inside its media data: the walk stops at the source end, low.
    const Bytes cut(image.begin(), image.end() - 100);
    EXPECT_EQ(describe(size_iso_bmff(MemorySource(cut), 0, 8ull << 30)), "heic " + std::to_string(cut.size()) + " low");
    // Cut anywhere before its end, it is never complete.
    for (size_t n = 0; n < image.size(); n += image.size() < 4096 ? 1 : 61) {
      const auto hit = size_iso_bmff(MemorySource(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n))), 0, 8ull << 30);
      if (hit) EXPECT_NE(hit->confidence, Confidence::High) << n;
    }
    // An item placed past the media data's end (a damaged table) is no
    // confirmation.
    Bytes longer = image;
    const Bytes pad(64, 0);
    longer.insert(longer.end(), pad.begin(), pad.end());
    for (uint64_t pos = 0; pos + 8 <= longer.size();) {
      const uint64_t size = be32(longer, pos);
      if (std::memcmp(&longer[pos + 4], "mdat", 4) == 0) put_be32(longer, pos, static_cast<uint32_t>(size + 64));
      if (size < 8) break;
      pos += size;
    }
    EXPECT_EQ(describe(size_iso_bmff(MemorySource(longer), 0, 8ull << 30)),
              "heic " + std::to_string(longer.size()) + " low");
  }
}

// Cut inside its media data, with zeros or a whole JPEG written over the
// rest (random bytes behind it), inside the length its boxes still declare:
// the coded picture's units break where the other bytes begin (the JPEG's
// own tables hold what an H.265 unit cannot), so the image is low, cut
// there, and says why.
TEST(HeifImages, OtherBytesOverTheCodedPictureEndTheImage) {
  const fs::path jpeg_made = cached_fixture("over-heic.jpg", {"zelto-core/tests/formats/nal_stream_test.cpp"},
                                            [](const fs::path&, const fs::path& out) {
                                              require_tool("convert");
                                              run("convert -size 160x120 plasma:fractal -seed 3 -quality 90 " +
                                                  shell_quoted(out));
                                            });
  const Bytes jpeg = read_file(jpeg_made);
  const Bytes image = read_file(heic("700x500"));
  const size_t cut = image.size() * 6 / 10;
  for (const bool with_jpeg : {false, true}) {
    SCOPED_TRACE(with_jpeg ? "a JPEG over the tail" : "zeros over the tail");
    Bytes disk(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
    if (with_jpeg) {
      disk.insert(disk.end(), jpeg.begin(), jpeg.end());
      const Bytes noise = random_bytes(image.size(), 74);
      disk.insert(disk.end(), noise.begin(), noise.end());
    }
    disk.resize(image.size() + 8192, 0);
    const CarveAnswer a = size_iso_bmff(MemorySource(disk), 0, 8ull << 30);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ext, "heic");
    EXPECT_EQ(a->confidence, Confidence::Low);
    EXPECT_EQ(a->note, carve_note::kPartsBroken);
    EXPECT_LE(a->size, cut + (with_jpeg ? 1024 : 0));
  }
}

}  // namespace
}  // namespace zelto::test
