// Rebuilding real encoders' videos: ffmpeg's libx264 and libx265 files cut
// at their index box, rebuilt with a donor configuration, and checked with
// ffmpeg and ffprobe against the intact originals (decode errors, frame
// counts, frame hashes). The codec configuration found is compared with an
// independent Python walk of the file's boxes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "formats/size_finders.hpp"
#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/rebuild.hpp"
#include "mp4rebuild/slice_header.hpp"
#include "mp4rebuild/video_builder.hpp"
#include "source/byte_source.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

fs::path video(const std::string& name) { return test::video_fixture(name); }


// Offset of the top-level box of the given type.
std::optional<uint64_t> top_box(const Bytes& f, const char* type) {
  uint64_t pos = 0;
  while (pos + 8 <= f.size()) {
    uint64_t size = be32(f, pos);
    if (size == 1) size = be64(f, pos + 8);
    if (std::memcmp(&f[pos + 4], type, 4) == 0) return pos;
    if (size < 8) return std::nullopt;
    pos += size;
  }
  return std::nullopt;
}

// The file without its index: everything before the moov box.
Bytes headless(const Bytes& f) {
  auto moov = top_box(f, "moov");
  EXPECT_TRUE(moov);
  return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(moov.value_or(f.size())));
}

// The rebuilt file, assembled as the found file's pieces say.
Bytes assemble(const Bytes& src, uint64_t start, const RebuiltVideo& v) {
  Bytes out(src.begin() + static_cast<std::ptrdiff_t>(start),
            src.begin() + static_cast<std::ptrdiff_t>(start + v.prefix_len));
  Bytes header = rebuilt_mdat_header(v);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(v.payload_start),
             src.begin() + static_cast<std::ptrdiff_t>(v.payload_end));
  out.insert(out.end(), v.moov.begin(), v.moov.end());
  return out;
}

// What ffmpeg reports decoding the whole file. An H.265 index carries no
// composition offsets, so a stream with B-frames hands the null muxer frames
// whose times are decode times out of order: that complaint of the muxer is
// about timestamps, not decoding, and is left out for H.265.
std::string decode_errors(const fs::path& p, VideoKind kind) {
  std::string out = test::run("ffmpeg -nostdin -v error -i " + test::shell_quoted(p) + " -f null - 2>&1");
  if (kind == VideoKind::H264) return out;
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("non monotonically increasing dts to muxer") == std::string::npos) kept += line + "\n";
  return kept;
}

std::string frame_count(const fs::path& p) {
  return test::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                   test::shell_quoted(p));
}

// The frame hashes in output order.
std::vector<std::string> frame_hashes(const fs::path& p) {
  std::string out =
      test::run("ffmpeg -nostdin -v error -i " + test::shell_quoted(p) + " -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
  std::vector<std::string> hashes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

std::map<std::string, std::string> probe_stream(const fs::path& p) {
  std::string out = test::run("ffprobe -v error -select_streams v:0 -show_streams " + test::shell_quoted(p));
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

std::optional<CodecConfig> config_of(const fs::path& p) {
  auto src = open_file_source(p.string());
  return find_codec_config(*src, 0, src->size());
}

struct VideoCase {
  const char* name;
  const char* sibling;  // same encoder settings, another clip; null for none
  VideoKind kind;
  bool in_order;  // frame hashes compared in order (H.264) or as a set
  double fps;     // of the rebuilt index: the SPS's timing
  bool in_band = false;  // parameter sets in the media data: no donor needed
};

const VideoCase kVideos[] = {
    {"h264-720", "h264-720-sibling", VideoKind::H264, true, 30000.0 / 1001.0},
    {"h264-1080", nullptr, VideoKind::H264, true, 25.0},
    {"h265-25", "h265-25-sibling", VideoKind::H265, false, 25.0},
    {"mov", nullptr, VideoKind::H264, true, 30.0},
    {"h264-inband", nullptr, VideoKind::H264, true, 24.0, true},
};

TEST(CodecConfigTools, EqualsThePythonWalkOfTheBoxes) {
  test::require_tool("python3");
  for (const auto& c : kVideos) {
    SCOPED_TRACE(c.name);
    fs::path file = video(c.name);
    auto config = config_of(file);
    ASSERT_TRUE(config);
    std::ostringstream ours;
    ours << (config->kind == VideoKind::H264 ? "h264" : "h265") << "\n";
    for (const auto& u : config->vps) ours << "vps " << hex_encode(u) << "\n";
    for (const auto& u : config->sps) ours << "sps " << hex_encode(u) << "\n";
    for (const auto& u : config->pps) ours << "pps " << hex_encode(u) << "\n";
    std::string walk =
        test::run("python3 " + test::shell_quoted(test::source_dir() / "zelto-core/tests/mp4rebuild/config_walk.py") + " " + test::shell_quoted(file));
    EXPECT_EQ(ours.str(), walk);
    EXPECT_EQ(config->kind, c.kind);
  }
}

TEST(CodecConfigTools, FindsTheIndexAtTheEndOfALargeFile) {
  // 5 MiB in front: the index lies only in the last 4 MiB.
  Bytes original = test::read_file(video("h264-720"));
  Bytes big(5u << 20, 0);
  big.insert(big.end(), original.begin(), original.end());
  MemorySource src(big);
  auto whole = find_codec_config(src, 0, big.size());
  auto expected = config_of(video("h264-720"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, *expected);
  // The same file as a range of a larger source.
  Bytes disk(3u << 20, 0);
  disk.insert(disk.end(), big.begin(), big.end());
  disk.resize(disk.size() + (1u << 20));
  MemorySource disk_src(disk);
  EXPECT_EQ(find_codec_config(disk_src, 3u << 20, big.size()), expected);
  // A range the source does not hold whole has no tail to read.
  EXPECT_FALSE(find_codec_config(disk_src, 3u << 20, disk.size()));
}

TEST(NalTools, SpsSizeAndFrameRateEqualFfprobe) {
  test::require_tool("ffprobe");
  for (const auto& c : kVideos) {
    SCOPED_TRACE(c.name);
    fs::path file = video(c.name);
    auto config = config_of(file);
    ASSERT_TRUE(config);
    auto probe = probe_stream(file);
    if (c.kind == VideoKind::H264) {
      auto sps = parse_avc_sps(config->sps.at(0));
      ASSERT_TRUE(sps);
      EXPECT_EQ(std::to_string(sps->width), probe["width"]);
      EXPECT_EQ(std::to_string(sps->height), probe["height"]);
      ASSERT_TRUE(sps->has_timing);
      // r_frame_rate is num/den: time_scale / (2 × num_units_in_tick).
      std::string rate = probe["r_frame_rate"];
      uint64_t num = std::stoull(rate.substr(0, rate.find('/')));
      uint64_t den = std::stoull(rate.substr(rate.find('/') + 1));
      EXPECT_EQ(uint64_t{sps->time_scale} * den, 2ull * sps->num_units_in_tick * num) << rate;
    } else {
      auto sps = parse_hevc_sps(config->sps.at(0));
      ASSERT_TRUE(sps);
      EXPECT_EQ(std::to_string(sps->width), probe["width"]);
      EXPECT_EQ(std::to_string(sps->height), probe["height"]);
      EXPECT_EQ(sps->luma_bit_depth, 8u);
      // H.265 counts one tick per picture.
      ASSERT_TRUE(sps->has_timing);
      std::string rate = probe["r_frame_rate"];
      uint64_t num = std::stoull(rate.substr(0, rate.find('/')));
      uint64_t den = std::stoull(rate.substr(rate.find('/') + 1));
      EXPECT_EQ(uint64_t{sps->time_scale} * den, uint64_t{sps->num_units_in_tick} * num) << rate;
    }
  }
}

// What ffmpeg and ffprobe say of the intact original, asked once.
struct Oracle {
  std::string frames;
  std::vector<std::string> hashes;
  std::string width, height;
};

Oracle oracle_of(const fs::path& original) {
  auto probe = probe_stream(original);
  return {frame_count(original), frame_hashes(original), probe["width"], probe["height"]};
}

// Rebuilds the headless copy with the donor and checks the result with
// ffmpeg against the original.
void expect_plays_like(const VideoCase& c, const Bytes& disk, uint64_t start, uint64_t length, const CodecConfig* donor,
                       const Oracle& original) {
  MemorySource src(disk);
  auto v = rebuild_mp4(src, start, length, donor);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, c.kind);
  EXPECT_NEAR(v->fps, c.fps, 1e-9);
  test::TempDir tmp;
  fs::path out = tmp / "rebuilt.mp4";
  test::write_file(out, assemble(disk, start, *v));
  EXPECT_EQ(decode_errors(out, c.kind), "");
  EXPECT_EQ(frame_count(out), original.frames);
  auto ours = frame_hashes(out);
  auto theirs = original.hashes;
  EXPECT_EQ(v->frame_count, theirs.size());
  // H.265 without composition offsets: as a set (ffmpeg's decoder happens
  // to put them in order anyway; the index does not promise it).
  if (!c.in_order) {
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(std::to_string(v->width), original.width);
  EXPECT_EQ(std::to_string(v->height), original.height);
}

class RebuildTools : public ::testing::TestWithParam<VideoCase> {};

TEST_P(RebuildTools, HeadlessVideoNeedsADonorAndThenPlaysLikeTheOriginal) {
  test::require_tool("ffmpeg");
  const VideoCase& c = GetParam();
  fs::path original = video(c.name);
  const Oracle oracle = oracle_of(original);
  Bytes cut = headless(test::read_file(original));
  // On a disk, between other bytes.
  Bytes disk = test::random_bytes(70000, 7);
  uint64_t start = disk.size();
  disk.insert(disk.end(), cut.begin(), cut.end());
  Bytes after = test::random_bytes(50000, 8);
  disk.insert(disk.end(), after.begin(), after.end());
  MemorySource src(disk);
  if (c.in_band) {
    expect_plays_like(c, disk, start, cut.size(), nullptr, oracle);
    return;
  }
  // The media data carries no parameter sets: nothing to rebuild from.
  EXPECT_FALSE(rebuild_mp4(src, start, cut.size()));
  auto reference = config_of(original);
  ASSERT_TRUE(reference);
  expect_plays_like(c, disk, start, cut.size(), &*reference, oracle);
  // The index carries the donor's units.
  auto v = rebuild_mp4(src, start, cut.size(), &*reference);
  ASSERT_TRUE(v);
  auto entry = test::find_box(v->moov, c.kind == VideoKind::H264 ? "moov/trak/mdia/minf/stbl/stsd/avc1/avcC"
                                                                  : "moov/trak/mdia/minf/stbl/stsd/hvc1/hvcC");
  ASSERT_TRUE(entry);
  Bytes boxed = test::box(c.kind == VideoKind::H264 ? "avcC" : "hvcC", *entry);
  boxed.resize(boxed.size() + 16);
  bool stop = false;
  EXPECT_EQ(find_codec_config_in(boxed, stop), reference);
  if (c.sibling) {
    // The carved length may run past the video: the media data ends where
    // its box says.
    expect_plays_like(c, disk, start, cut.size() + after.size(), &*reference, oracle);
    auto sibling = config_of(video(c.sibling));
    ASSERT_TRUE(sibling);
    expect_plays_like(c, disk, start, cut.size(), &*sibling, oracle);
  }
}

// One video of each codec.
class ResyncTools : public ::testing::TestWithParam<VideoCase> {};

TEST_P(ResyncTools, ResynchronisesPast64KiBOfGarbage) {
  test::require_tool("ffmpeg");
  const VideoCase& c = GetParam();
  fs::path original = video(c.name);
  Bytes cut = headless(test::read_file(original));
  auto mdat = top_box(cut, "mdat");
  ASSERT_TRUE(mdat);
  ASSERT_EQ(be32(cut, *mdat), cut.size() - *mdat);  // a 32-bit mdat up to the end
  // The start of the 30th unit, a picture's first slice in both files.
  uint64_t pos = *mdat + 8;
  for (int i = 0; i < 30; ++i) pos += 4 + be32(cut, pos);
  Bytes garbage = test::random_bytes(64u << 10, 41);
  Bytes broken(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(pos));
  broken.insert(broken.end(), garbage.begin(), garbage.end());
  broken.insert(broken.end(), cut.begin() + static_cast<std::ptrdiff_t>(pos), cut.end());
  uint32_t size = static_cast<uint32_t>(broken.size() - *mdat);
  for (int k = 0; k < 4; ++k) broken[*mdat + k] = static_cast<uint8_t>(size >> (24 - 8 * k));
  auto reference = config_of(original);
  ASSERT_TRUE(reference);
  // No picture lies in the garbage and none is lost around it.
  expect_plays_like(c, broken, 0, broken.size(), &*reference, oracle_of(original));
}

// The slice units of a headless video with no audio: its media data from
// the first unit on, walked by the length prefixes.
std::vector<Bytes> slice_units(const Bytes& cut, VideoKind kind) {
  std::vector<Bytes> out;
  auto mdat = top_box(cut, "mdat");
  if (!mdat) return out;
  for (uint64_t pos = *mdat + 8; pos + 6 <= cut.size();) {
    const uint64_t len = be32(cut, pos);
    if (len < 2 || len > cut.size() - pos - 4) break;
    const uint8_t b0 = cut[pos + 4];
    const unsigned t = kind == VideoKind::H264 ? (b0 & 0x1F) : ((b0 >> 1) & 0x3F);
    const bool slice = kind == VideoKind::H264 ? (t == 1 || t == 5) : (t <= 9 || (t >= 16 && t <= 21));
    if (slice) out.emplace_back(cut.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                cut.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
  }
  return out;
}

TEST(SliceHeaders, EveryPictureReadsUnderItsOwnSetsOnly) {
  test::require_tool("ffmpeg");
  for (const auto& c : kVideos) {
    SCOPED_TRACE(c.name);
    const fs::path file = video(c.name);
    auto config = config_of(file);
    ASSERT_TRUE(config);
    const ParamSets own(c.kind, config->sps, config->pps);
    ASSERT_TRUE(own.usable());
    const auto units = slice_units(headless(test::read_file(file)), c.kind);
    ASSERT_EQ(units.size(), std::stoull(frame_count(file)));  // one slice a picture
    size_t pictures = 0;
    for (const Bytes& u : units) {
      auto f = read_slice_header(u, u.size(), own);
      ASSERT_TRUE(f);
      pictures += f->first_in_picture;
      // A slice alone in its picture carries every entry point of it.
      if (f->whole_picture_entry_points) EXPECT_EQ(f->entry_points, *f->whole_picture_entry_points);
      // Cut anywhere, the header reads or not, never past the bytes.
      for (size_t n = 0; n < std::min<size_t>(u.size(), 64); ++n)
        (void)read_slice_header(ByteSpan(u).first(n), n, own);
    }
    EXPECT_EQ(pictures, units.size());
    // Under the other codec's sets nothing reads.
    const ParamSets other(c.kind == VideoKind::H264 ? VideoKind::H265 : VideoKind::H264, config->sps, config->pps);
    EXPECT_FALSE(other.usable());
    EXPECT_FALSE(read_slice_header(units.at(0), units.at(0).size(), other));
  }
}

TEST(DonorFit, ADonorFromAnotherCameraSettingIsRefused) {
  test::require_tool("ffmpeg");
  struct Pair {
    const char* victim;
    const char* donor;  // the same encoder at another picture size or preset
  };
  // 320x240 and 640x480 of the very same settings (with AAC): their slice
  // headers read alike under either's sets; only the pictures' data tells.
  for (const Pair& p : {Pair{"h265-25", "h265-720-donor"}, Pair{"h264-720", "h264-1080"},
                        Pair{"h264-aac", "h264-aac-640"}, Pair{"h264-aac-640", "h264-aac"}}) {
    SCOPED_TRACE(std::string(p.victim) + " with the parameter sets of " + p.donor);
    const Bytes cut = headless(test::read_file(video(p.victim)));
    MemorySource src(cut);
    auto wrong = config_of(video(p.donor));
    auto own = config_of(video(p.victim));
    ASSERT_TRUE(wrong && own);
    EXPECT_FALSE(rebuild_mp4(src, 0, cut.size(), &*wrong));
    EXPECT_TRUE(rebuild_mp4(src, 0, cut.size(), &*own));
  }
}

// What ffprobe lists of a file's streams (kind, codec, sampling rate,
// channels, start time, frames), and the digest of the sound's samples as
// ffmpeg decodes them, after any complaint of its decoder.
std::string stream_list(const fs::path& p) {
  return test::run("ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,channels,start_time,"
                   "nb_frames -of csv=p=0 " + test::shell_quoted(p));
}
std::string sound_digest(const fs::path& p) {
  return test::run("{ ffmpeg -nostdin -v error -i " + test::shell_quoted(p) +
                   " -map 0:a:0 -f s16le - | md5sum; } 2>&1");
}

// Videos with AAC audio interleaved in their media data, as cameras write
// them, rebuilt with the parameter sets and the AAC track's configuration of
// a video of the same settings (H.264) or of their own (H.265): every
// picture comes back and plays like the original's, and so does the sound,
// every frame of it, starting with the pictures. A donor whose track has
// another sampling rate, or a frame of the sound damaged, leaves the sound
// out and the pictures as they were.
TEST(InterleavedAudio, EveryPictureAndTheSoundComeBack) {
  test::require_tool("ffmpeg");
  struct Case {
    VideoCase video;
    const char* donor;
  };
  const Case cases[] = {
      {{"h264-aac", nullptr, VideoKind::H264, true, 30.0}, "h264-aac-sibling"},
      {{"h265-aac", nullptr, VideoKind::H265, false, 25.0}, "h265-aac"},
  };
  for (const auto& [c, donor_name] : cases) {
    SCOPED_TRACE(c.name);
    const fs::path original = video(c.name);
    const Bytes cut = headless(test::read_file(original));
    auto donor = config_of(video(donor_name));
    ASSERT_TRUE(donor && donor->audio);
    expect_plays_like(c, cut, 0, cut.size(), &*donor, oracle_of(original));
    MemorySource src(cut);
    auto v = rebuild_mp4(src, 0, cut.size(), &*donor);
    ASSERT_TRUE(v);
    EXPECT_GT(v->audio_frames, 0u);
    test::TempDir tmp;
    const fs::path out = tmp / "rebuilt.mp4";
    test::write_file(out, assemble(cut, 0, *v));
    EXPECT_EQ(stream_list(out), stream_list(original));
    EXPECT_EQ(sound_digest(out), sound_digest(original));
    if (c.kind != VideoKind::H264) continue;
    // A donor whose track says 44.1 kHz: the frames read alike but would
    // last 9 % longer than the pictures. No sound; the pictures as before.
    CodecConfig slower = *donor;
    slower.audio->asc = {0x12, 0x10};
    auto s = rebuild_mp4(src, 0, cut.size(), &slower);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->audio_frames, 0u);
    EXPECT_EQ(s->frame_count, v->frame_count);
    // One frame of the sound overwritten: the rest would be out of step.
    const std::string packet =
        test::run("ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of csv=p=0 " +
                  test::shell_quoted(original) + " | sed -n 60p");
    const uint64_t size = std::stoull(packet), pos = std::stoull(packet.substr(packet.find(',') + 1));
    Bytes holed = cut;
    std::fill_n(holed.begin() + static_cast<std::ptrdiff_t>(pos), size, 0xFF);
    MemorySource holed_src(holed);
    auto h = rebuild_mp4(holed_src, 0, holed.size(), &*donor);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->audio_frames, 0u);
    EXPECT_EQ(h->frame_count, v->frame_count);
  }
}

// A camera that stopped recording left the media data box open (size 0) and
// no index; another video follows on the disk. Carved by the box walk and
// rebuilt, the video plays like the original, with none of the next file's
// pictures.
TEST(InterleavedAudio, OpenMediaDataCarvedAndRebuilt) {
  test::require_tool("ffmpeg");
  const VideoCase c{"h264-aac", nullptr, VideoKind::H264, true, 30.0};
  const fs::path original = video(c.name);
  Bytes cut = headless(test::read_file(original));
  auto mdat = top_box(cut, "mdat");
  ASSERT_TRUE(mdat);
  for (int k = 0; k < 4; ++k) cut[*mdat + k] = 0;
  Bytes disk = test::random_bytes(4096, 9);
  const uint64_t start = disk.size();
  disk.insert(disk.end(), cut.begin(), cut.end());
  disk.resize((disk.size() + 511) / 512 * 512, 0);
  const Bytes next = test::read_file(video("h264-720"));
  disk.insert(disk.end(), next.begin(), next.end());
  MemorySource src(disk);
  auto hit = size_iso_bmff(src, start, 8ull << 30);
  ASSERT_TRUE(hit);
  EXPECT_LE(hit->size, cut.size());
  auto reference = config_of(original);
  ASSERT_TRUE(reference);
  expect_plays_like(c, disk, start, hit->size, &*reference, oracle_of(original));
}

std::string case_name(const ::testing::TestParamInfo<VideoCase>& i) {
  std::string n = i.param.name;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

INSTANTIATE_TEST_SUITE_P(Videos, RebuildTools, ::testing::ValuesIn(kVideos), case_name);
INSTANTIATE_TEST_SUITE_P(Videos, ResyncTools, ::testing::Values(kVideos[0], kVideos[2]), case_name);

}  // namespace
}  // namespace zelto
