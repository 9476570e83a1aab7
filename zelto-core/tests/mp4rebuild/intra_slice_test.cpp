// Reading H.264 intra slices' CABAC data through to their stop bit, on
// ffmpeg's libx264 files: under the file's own parameter sets every key
// picture's slices code exactly the macroblocks of the size ffprobe reports;
// under the parameter sets of the same encoder settings at another size they
// do not; damaged slice data never reads as a whole slice.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/intra_slice.hpp"
#include "source/byte_source.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace intra_slice_test {
namespace {

namespace fs = std::filesystem;

fs::path video(const std::string& name) { return test::video_fixture(name); }

ParamSets own_sets(const fs::path& file) {
  auto src = open_file_source(file.string());
  auto config = find_codec_config(*src, 0, src->size());
  EXPECT_TRUE(config);
  return config ? ParamSets(VideoKind::H264, config->sps, config->pps) : ParamSets();
}

// The IDR pictures of a file: the slice units of each, walked by the length
// prefixes of its media data (video and audio chunks told apart by the
// index's chunk offsets is more than needed: audio chunks are skipped as
// units whose header is no slice's and whose walk breaks).
std::vector<std::vector<Bytes>> idr_pictures(const fs::path& file) {
  const std::string out = test::run("ffprobe -v error -select_streams v:0 -show_packets -show_entries "
                                    "packet=pos,size,flags -of csv=p=0 " + test::shell_quoted(file));
  const Bytes f = test::read_file(file);
  std::vector<std::vector<Bytes>> pictures;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // size,pos,flags
    const auto c1 = line.find(','), c2 = line.find(',', c1 + 1);
    const uint64_t size = std::stoull(line.substr(0, c1)), pos = std::stoull(line.substr(c1 + 1, c2 - c1 - 1));
    if (line.substr(c2 + 1).find('K') == std::string::npos) continue;
    std::vector<Bytes> slices;
    for (uint64_t p = pos; p + 5 <= pos + size;) {
      const uint64_t len = be32(f, p);
      const unsigned t = f[p + 4] & 0x1F;
      if (t == 5) slices.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                      f.begin() + static_cast<std::ptrdiff_t>(p + 4 + len));
      p += 4 + len;
    }
    pictures.push_back(std::move(slices));
  }
  return pictures;
}

// Macroblocks of a picture of the size ffprobe gives (coded size: 16-pixel units).
uint64_t picture_mbs(const fs::path& file) {
  const std::string wh = test::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                   test::shell_quoted(file));
  const uint64_t w = std::stoull(wh), h = std::stoull(wh.substr(wh.find(',') + 1));
  return ((w + 15) / 16) * ((h + 15) / 16);
}

// Whether the slices, read under the sets, cover the picture exactly.
bool covers(const std::vector<Bytes>& slices, const ParamSets& sets, uint64_t* mbs = nullptr) {
  std::vector<IntraSliceSpan> spans;
  for (const Bytes& s : slices) {
    auto span = read_intra_slice(s, sets);
    if (!span) return false;
    spans.push_back(*span);
  }
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first_mb < b.first_mb; });
  uint64_t next = 0;
  for (const auto& s : spans) {
    if (s.first_mb != next) return false;
    next += s.mbs;
  }
  if (mbs) *mbs = next;
  return !spans.empty() && next == spans.front().pic_mbs;
}

TEST(IntraSlice, KeyPicturesCoverThePictureFfprobeReports) {
  test::require_tool("ffmpeg");
  struct Case {
    const char* name;
    size_t slices;  // per picture
  };
  for (const Case& c : {Case{"h264-720", 1}, Case{"h264-1080", 1}, Case{"mov", 1}, Case{"h264-aac", 1},
                        Case{"h264-aac-640", 1}, Case{"h264-slices", 4}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = video(c.name);
    const ParamSets sets = own_sets(file);
    const auto pictures = idr_pictures(file);
    ASSERT_FALSE(pictures.empty());
    const uint64_t want = picture_mbs(file);
    for (const auto& p : pictures) {
      EXPECT_EQ(p.size(), c.slices);
      uint64_t mbs = 0;
      EXPECT_TRUE(covers(p, sets, &mbs));
      EXPECT_EQ(mbs, want);
    }
  }
}

// The same encoder settings at 320x240 and 640x480: the slice headers read
// alike under either's sets, the slice data only under its own.
TEST(IntraSlice, AnotherPictureSizeDoesNotRead) {
  test::require_tool("ffmpeg");
  struct Pair {
    const char* video;
    const char* sets;
  };
  for (const Pair& p : {Pair{"h264-aac", "h264-aac-640"}, Pair{"h264-aac-640", "h264-aac"},
                        Pair{"h264-720", "h264-1080"}, Pair{"h264-slices", "h264-aac"}}) {
    SCOPED_TRACE(std::string(p.video) + " under the sets of " + p.sets);
    const ParamSets other = own_sets(video(p.sets));
    for (const auto& picture : idr_pictures(video(p.video))) {
      EXPECT_FALSE(covers(picture, other));
      if (std::string(p.video) == "h264-aac")  // the header alone cannot tell
        EXPECT_TRUE(read_slice_header(picture.at(0), picture.at(0).size(), other));
    }
  }
}

TEST(IntraSlice, DamagedSliceDataNeverReadsWhole) {
  test::require_tool("ffmpeg");
  const fs::path file = video("h264-aac");
  const ParamSets sets = own_sets(file);
  const Bytes slice = idr_pictures(file).at(0).at(0);
  ASSERT_TRUE(read_intra_slice(slice, sets));
  // Cut short anywhere past its header, or one byte changed in its data.
  for (size_t n = 1; n < slice.size(); n += 97) EXPECT_FALSE(read_intra_slice(ByteSpan(slice).first(n), sets)) << n;
  size_t read = 0;
  for (size_t at = 40; at < slice.size(); at += 211) {
    Bytes bad = slice;
    bad[at] ^= 0x5A;
    read += read_intra_slice(bad, sets).has_value();
  }
  EXPECT_EQ(read, 0u);
  // Not an intra slice, not CABAC: nothing.
  EXPECT_FALSE(read_intra_slice(Bytes{0x65}, sets));
}

}  // namespace
}  // namespace intra_slice_test
}  // namespace zelto
