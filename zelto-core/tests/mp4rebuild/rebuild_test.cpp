// The media-data walk on synthetic streams: where the media data lies, which
// units belong to which picture, timing, resynchronisation, damaged input and
// failing reads, and a 2.2-million-picture video whose duration only 64-bit
// headers hold (checked with ffprobe).

#include "mp4rebuild/rebuild.hpp"

#include <gtest/gtest.h>

#include "limits.hpp"
#include "mp4rebuild/video_builder.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::AvcSliceParams;
using test::AvcSpsParams;

Bytes sps_unit(const AvcSpsParams& p = {}) { return test::avc_sps(p); }

// One picture: an IDR (I slice) or a reference P slice, poc_lsb 2 × index.
Bytes picture(size_t i, bool idr, size_t pad = 40) {
  AvcSliceParams p;
  p.idr = idr;
  p.slice_type = idr ? 7 : 5;
  p.frame_num = idr ? 0 : static_cast<uint32_t>(i % 16);
  p.poc_lsb = static_cast<uint32_t>((2 * i) % 256);
  p.pad = pad;
  return test::avc_slice(p);
}

// SPS, PPS and n pictures, a key picture every 10.
std::vector<Bytes> stream(size_t n, bool params = true, const AvcSpsParams& sp = {}) {
  std::vector<Bytes> u;
  if (params) {
    u.push_back(sps_unit(sp));
    u.push_back(test::avc_pps());
  }
  for (size_t i = 0; i < n; ++i) u.push_back(picture(i, i % 10 == 0));
  return u;
}

struct Table {
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> offsets;  // in the rebuilt file
  std::vector<uint32_t> keys;
  uint32_t timescale = 0, delta = 0;
  bool ctts = false;
};

Table table_of(const RebuiltVideo& v) {
  Table t;
  auto stbl = test::find_box(v.moov, "moov/trak/mdia/minf/stbl");
  auto mdhd = test::find_box(v.moov, "moov/trak/mdia/mdhd");
  EXPECT_TRUE(stbl && mdhd);
  if (!stbl || !mdhd) return t;
  auto stsz = test::find_box(*stbl, "stsz");
  auto stco = test::find_box(*stbl, "stco");
  auto stts = test::find_box(*stbl, "stts");
  auto stss = test::find_box(*stbl, "stss");
  for (uint32_t i = 0; i < be32(*stsz, 8); ++i) t.sizes.push_back(be32(*stsz, 12 + 4 * i));
  for (uint32_t i = 0; i < be32(*stco, 4); ++i) t.offsets.push_back(be32(*stco, 8 + 4 * i));
  if (stss)
    for (uint32_t i = 0; i < be32(*stss, 4); ++i) t.keys.push_back(be32(*stss, 8 + 4 * i));
  t.timescale = be32(*mdhd, 12);
  t.delta = be32(*stts, 12);
  t.ctts = test::find_box(*stbl, "ctts").has_value();
  return t;
}

std::optional<RebuiltVideo> rebuild(const Bytes& file, const CodecConfig* donor = nullptr) {
  MemorySource src(file);
  return rebuild_mp4(src, 0, file.size(), donor);
}

TEST(RebuildMp4, RebuildsAStreamWithItsOwnParameterSets) {
  auto units = stream(30);
  Bytes file = test::headless_mp4(test::length_prefixed(units));
  auto v = rebuild(file);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, VideoKind::H264);
  EXPECT_EQ(v->prefix_len, test::ftyp().size());
  EXPECT_EQ(v->payload_start, v->prefix_len + 8);
  EXPECT_EQ(v->payload_end, file.size());
  EXPECT_EQ(v->frame_count, 30u);
  EXPECT_EQ(v->width, 1280u);
  EXPECT_EQ(v->height, 720u);
  EXPECT_NEAR(v->fps, 30000.0 / 1001.0, 1e-9);
  Table t = table_of(*v);
  EXPECT_EQ(t.timescale, 60000u);
  EXPECT_EQ(t.delta, 2002u);
  EXPECT_EQ(t.keys, (std::vector<uint32_t>{1, 11, 21}));
  // The SPS and PPS in front belong to the first picture.
  ASSERT_EQ(t.sizes.size(), 30u);
  EXPECT_EQ(t.sizes[0], 4 + units[0].size() + 4 + units[1].size() + 4 + units[2].size());
  EXPECT_EQ(t.offsets[0], v->prefix_len + 16);
  EXPECT_EQ(t.offsets[1], t.offsets[0] + t.sizes[0]);
  EXPECT_FALSE(t.ctts);  // decode order is presentation order
  Bytes header = rebuilt_mdat_header(*v);
  ASSERT_EQ(header.size(), 16u);
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 8), (Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'}));
  EXPECT_EQ(be64(header, 8), v->payload_end - v->payload_start + 16);
}

TEST(RebuildMp4, UnitsBeforeAPictureBelongToIt) {
  // AUD, SPS and PPS directly before the second IDR start its sample; a
  // second slice of a picture joins it.
  auto units = stream(10);
  AvcSliceParams second;
  second.first_mb = 120;
  second.slice_type = 5;
  second.frame_num = 1;
  second.poc_lsb = 2;
  units.insert(units.begin() + 4, test::avc_slice(second));  // after picture 1
  units.push_back(Bytes{0x09, 0xF0});
  units.push_back(sps_unit());
  units.push_back(test::avc_pps());
  units.push_back(picture(10, true));
  units.push_back(picture(11, false));
  auto v = rebuild(test::headless_mp4(test::length_prefixed(units)));
  ASSERT_TRUE(v);
  Table t = table_of(*v);
  ASSERT_EQ(t.sizes.size(), 12u);
  EXPECT_EQ(t.sizes[1], 4 + units[3].size() + 4 + units[4].size());
  EXPECT_EQ(t.sizes[10], 4 + 2 + 4 + units[14].size() + 4 + units[15].size() + 4 + units[16].size());
  EXPECT_EQ(t.keys, (std::vector<uint32_t>{1, 11}));
}

TEST(RebuildMp4, WhereTheMediaDataLies) {
  Bytes payload = test::length_prefixed(stream(12));
  auto with = [&](const Bytes& front, const Bytes& mdat_header) {
    Bytes f = front;
    f.insert(f.end(), mdat_header.begin(), mdat_header.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  auto mdat32 = [&](uint64_t size) {
    Bytes h;
    test::put_be32(h, size);
    h.insert(h.end(), {'m', 'd', 'a', 't'});
    return h;
  };
  Bytes mdat64 = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  for (int s = 56; s >= 0; s -= 8) mdat64.push_back(static_cast<uint8_t>((payload.size() + 16) >> s));
  Bytes ftyp = test::ftyp();
  Bytes free_box = test::box("free", Bytes(4, 0));
  Bytes moov = test::box("moov", Bytes(16, 0));
  Bytes fifteen, sixteen;
  for (int i = 0; i < 15; ++i) fifteen.insert(fifteen.end(), free_box.begin(), free_box.end());
  sixteen = fifteen;
  sixteen.insert(sixteen.end(), free_box.begin(), free_box.end());
  Bytes tiny = {0, 0, 0, 4, 'f', 'r', 'e', 'e'};  // a box smaller than its header
  Bytes ftyp_moov = ftyp;
  ftyp_moov.insert(ftyp_moov.end(), moov.begin(), moov.end());

  struct Case {
    const char* what;
    Bytes file;
    bool ok;
    uint64_t prefix, payload_off;
  } cases[] = {
      {"64-bit mdat after ftyp", with(ftyp, mdat64), true, ftyp.size(), ftyp.size() + 16},
      {"size past the region", with(ftyp, mdat32(payload.size() + 5000)), true, ftyp.size(), ftyp.size() + 8},
      {"size 0", with(ftyp, mdat32(0)), true, ftyp.size(), ftyp.size() + 8},
      {"no prefix", with({}, mdat32(payload.size() + 8)), true, 0, 8},
      {"15 boxes, then mdat", with(fifteen, mdat32(payload.size() + 8)), true, fifteen.size(), fifteen.size() + 8},
      {"16 boxes before mdat", with(sixteen, mdat32(payload.size() + 8)), false, 0, 0},
      {"an old moov before mdat", with(ftyp_moov, mdat32(payload.size() + 8)), false, 0, 0},
      {"a box smaller than its header", with(tiny, mdat32(payload.size() + 8)), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = rebuild(c.file);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!v) continue;
    EXPECT_EQ(v->prefix_len, c.prefix);
    EXPECT_EQ(v->payload_start, c.payload_off);
    EXPECT_EQ(v->payload_end, c.file.size());
    EXPECT_EQ(v->frame_count, 12u);
  }
  // A declared size inside the region ends the media data there.
  Bytes cut = with(ftyp, mdat32(8 + payload.size() / 2));
  auto v = rebuild(cut);
  ASSERT_TRUE(v);
  EXPECT_LE(v->payload_end, ftyp.size() + 8 + payload.size() / 2);
  EXPECT_LT(v->frame_count, 12u);
}

// The stream's SPS and PPS are only in a donor. A donor is taken only when
// its picture size is proven on the video's own key picture, by reading the
// slice data through; these slices' data is filler, no picture's, so even
// the donor of the very settings they were made with is refused. (Real
// videos rebuilt with a donor, and the donor's units in their index: the
// tools tests.)
TEST(RebuildMp4, ParameterSetsOnlyInADonor) {
  Bytes file = test::headless_mp4(test::length_prefixed(stream(20, false)));
  EXPECT_FALSE(rebuild(file));
  CodecConfig donor{VideoKind::H264, {sps_unit()}, {test::avc_pps()}, {}};
  EXPECT_FALSE(rebuild(file, &donor));
  // Given in the stream itself, the same units rebuild it.
  Bytes own = test::headless_mp4(test::length_prefixed(stream(20, true)));
  auto v = rebuild(own);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->frame_count, 20u);
  // A donor of the other codec, or one without an SPS that parses, gives nothing.
  CodecConfig wrong{VideoKind::H265, {Bytes{0x42, 1, 1, 1, 1, 1, 1, 1}}, {Bytes{0x44, 1}}, {}};
  EXPECT_FALSE(rebuild(file, &wrong));
  CodecConfig no_sps{VideoKind::H264, {Bytes{0x67, 1, 2}}, {test::avc_pps()}, {}};
  EXPECT_FALSE(rebuild(file, &no_sps));
}

TEST(RebuildMp4, FrameRateFromTheSpsOr30) {
  struct Case {
    uint32_t units, scale;
    bool timing;
    double fps;
    uint32_t timescale, delta;
  } cases[] = {
      {1001, 60000, true, 30000.0 / 1001.0, 60000, 2002},
      {1, 50, true, 25.0, 50, 2},
      {1, 1, true, 30.0, 30, 1},      // 0.5 fps
      {1, 600, true, 30.0, 30, 1},    // 300 fps
      {1, 480, true, 240.0, 480, 2},  // the highest accepted
      {0, 0, false, 30.0, 30, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    AvcSpsParams sp;
    sp.timing = c.timing;
    sp.num_units_in_tick = c.units;
    sp.time_scale = c.scale;
    auto v = rebuild(test::headless_mp4(test::length_prefixed(stream(5, true, sp))));
    ASSERT_TRUE(v);
    EXPECT_DOUBLE_EQ(v->fps, c.fps);
    Table t = table_of(*v);
    EXPECT_EQ(t.timescale, c.timescale);
    EXPECT_EQ(t.delta, c.delta);
  }
}

TEST(RebuildMp4, CompositionOffsetsFromPictureOrder) {
  // Decode order I0 P6 B2 B4 (order counts), then the same again.
  std::vector<Bytes> u = {sps_unit(), test::avc_pps()};
  const uint32_t pocs[] = {0, 6, 2, 4};
  for (int g = 0; g < 2; ++g) {
    for (int i = 0; i < 4; ++i) {
      AvcSliceParams p;
      p.idr = i == 0;
      p.slice_type = i == 0 ? 7 : (i == 1 ? 5 : 6);
      p.nal_ref_idc = i >= 2 ? 0 : 3;
      p.frame_num = i == 0 ? 0 : 1;
      p.poc_lsb = pocs[i];
      u.push_back(test::avc_slice(p));
    }
  }
  auto v = rebuild(test::headless_mp4(test::length_prefixed(u)));
  ASSERT_TRUE(v);
  auto ctts = test::find_box(v->moov, "moov/trak/mdia/minf/stbl/ctts");
  ASSERT_TRUE(ctts);
  // Presentation ranks 0 3 1 2 against decode 0 1 2 3: offsets 0 2 −1 −1,
  // shifted by 1: 1 3 0 0 (× 2002), twice.
  const uint32_t want[] = {6, 1, 2002, 1, 6006, 2, 0, 1, 2002, 1, 6006, 2, 0};
  ASSERT_EQ(be32(*ctts, 4), want[0]);
  for (size_t i = 1; i < 13; ++i) EXPECT_EQ(be32(*ctts, 4 + 4 * i), want[i]) << i;

  // pic_order_cnt_type 2 carries no order counts: no offsets.
  AvcSpsParams type2;
  type2.poc_type = 2;
  std::vector<Bytes> u2 = {sps_unit(type2), test::avc_pps()};
  for (int i = 0; i < 6; ++i) {
    AvcSliceParams p;
    p.idr = i == 0;
    p.slice_type = i == 0 ? 7 : 5;
    p.frame_num = i == 0 ? 0 : 1;
    p.log2_max_poc_lsb = 0;
    u2.push_back(test::avc_slice(p));
  }
  auto v2 = rebuild(test::headless_mp4(test::length_prefixed(u2)));
  ASSERT_TRUE(v2);
  EXPECT_FALSE(test::find_box(v2->moov, "moov/trak/mdia/minf/stbl/ctts"));
}

TEST(RebuildMp4, GarbageBetweenPicturesIsSkipped) {
  auto units = stream(20);
  Bytes before = test::length_prefixed(std::vector<Bytes>(units.begin(), units.begin() + 12));
  Bytes after = test::length_prefixed(std::vector<Bytes>(units.begin() + 12, units.end()));
  Bytes garbage = test::random_bytes(64u << 10, 5);
  Bytes payload = before;
  payload.insert(payload.end(), garbage.begin(), garbage.end());
  payload.insert(payload.end(), after.begin(), after.end());
  Bytes file = test::headless_mp4(payload);
  auto v = rebuild(file);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->frame_count, 20u);
  Table t = table_of(*v);
  uint64_t garbage_at = v->prefix_len + 16 + before.size();
  // The picture before the garbage ends where it begins; the next starts
  // right after it.
  EXPECT_EQ(t.offsets[9] + t.sizes[9], garbage_at);
  EXPECT_EQ(t.offsets[10], garbage_at + garbage.size());
  EXPECT_EQ(v->payload_end, file.size());

  // Garbage at the very start of the media data fails.
  Bytes front = garbage;
  front.insert(front.end(), payload.begin(), payload.end());
  EXPECT_FALSE(rebuild(test::headless_mp4(front)));
  // Nothing but garbage, of either codec's look.
  EXPECT_FALSE(rebuild(test::headless_mp4(test::random_bytes(300000, 9))));
  // Garbage at the end ends the walk where it begins.
  Bytes tail = before;
  tail.insert(tail.end(), garbage.begin(), garbage.end());
  auto v3 = rebuild(test::headless_mp4(tail));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->frame_count, 10u);
  EXPECT_EQ(v3->payload_end, v3->payload_start + before.size());
}

// A crafted stretch where a lone plausible unit (an SEI followed by a zero
// length) comes every 10 bytes: each resynchronisation scans its whole 2 MiB
// window, finds only that unit, and the next one fails again. Without a bound
// on the bytes scanned the walk would take 2 MiB of work per 10 bytes of
// media data; it ends instead, keeping the pictures before the stretch.
TEST(RebuildMp4, LoneUnitsEveryFewBytesEndTheWalk) {
  Bytes payload = test::length_prefixed(stream(5));
  const size_t pictures_end = payload.size();
  const Bytes lone = {0, 0, 0, 0, 0, 0, 0, 2, 0x06, 0x05};
  while (payload.size() < pictures_end + (4u << 20)) payload.insert(payload.end(), lone.begin(), lone.end());
  Bytes file = test::headless_mp4(payload);
  auto v = rebuild(file);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->frame_count, 5u);
  EXPECT_EQ(table_of(*v).sizes.back(), 4 + stream(5).back().size());
  EXPECT_LT(v->payload_end, file.size());
}

TEST(RebuildMp4, DamagedLengthsAndRegions) {
  auto units = stream(12);
  Bytes payload = test::length_prefixed(units);
  Bytes file = test::headless_mp4(payload);
  // Every cut of the file: nothing read past the region, no crash.
  for (size_t n = 0; n <= file.size(); n += 7) {
    MemorySource src(file);
    auto v = rebuild_mp4(src, 0, n);
    if (v) {
      EXPECT_LE(v->payload_end, n);
      EXPECT_GE(v->frame_count, 2u);
    }
  }
  // A length prefix running past the region on the last unit.
  Bytes bad = file;
  size_t last = bad.size() - (4 + units.back().size());
  bad[last] = 0x7F;
  auto v = rebuild(bad);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload_end, last);
  // Start or length past the source.
  MemorySource src(file);
  EXPECT_FALSE(rebuild_mp4(src, file.size(), 100));
  EXPECT_FALSE(rebuild_mp4(src, file.size() + 10, 100));
  EXPECT_FALSE(rebuild_mp4(src, 0, 0));
}

TEST(RebuildMp4, ReadErrorsFailCleanly) {
  Bytes file = test::headless_mp4(test::length_prefixed(stream(40)));
  const auto reference = rebuild(file);
  ASSERT_TRUE(reference);
  // Short reads change nothing.
  test::FaultySource shorts(file);
  shorts.cap_per_read(3);
  auto v = rebuild_mp4(shorts, 0, file.size());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->moov, reference->moov);
  // A failing box header, media data or the whole disk.
  struct Case {
    uint64_t start, length;
  } cases[] = {{0, 8}, {40, 4}, {file.size() - 100, 50}};
  CodecConfig donor{VideoKind::H264, {sps_unit()}, {test::avc_pps()}, {}};
  for (const auto& c : cases) {
    test::FaultySource bad(file);
    bad.fail_range(c.start, c.length);
    EXPECT_FALSE(rebuild_mp4(bad, 0, file.size())) << c.start;
    // With a donor the walk itself meets the error.
    EXPECT_FALSE(rebuild_mp4(bad, 0, file.size(), &donor)) << c.start;
  }
  test::FaultySource gone(file);
  gone.vanish_after_reads(2);
  EXPECT_FALSE(rebuild_mp4(gone, 0, file.size()));
}

// Two million and more pictures at 29.97 fps: 20.4 hours, a media duration
// past 32 bits. ffprobe must read the true duration from the index.
TEST(RebuildMp4, LongVideoGets64BitDurations) {
  test::require_tool("ffprobe");
  constexpr size_t kPictures = 2'200'000;
  AvcSpsParams sp;
  sp.poc_type = 2;
  Bytes payload = test::length_prefixed({sps_unit(sp), test::avc_pps()});
  AvcSliceParams idr;
  idr.idr = true;
  idr.slice_type = 7;
  idr.log2_max_poc_lsb = 0;
  idr.pad = 1;
  AvcSliceParams p;
  p.slice_type = 5;
  p.frame_num = 1;
  p.log2_max_poc_lsb = 0;
  p.pad = 1;
  Bytes first = test::length_prefixed({test::avc_slice(idr)});
  Bytes next = test::length_prefixed({test::avc_slice(p)});
  payload.reserve(payload.size() + kPictures * next.size());
  payload.insert(payload.end(), first.begin(), first.end());
  for (size_t i = 1; i < kPictures; ++i) payload.insert(payload.end(), next.begin(), next.end());
  Bytes file = test::headless_mp4(payload);
  auto v = rebuild(file);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->frame_count, kPictures);
  auto mdhd = test::find_box(v->moov, "moov/trak/mdia/mdhd");
  auto mvhd = test::find_box(v->moov, "moov/mvhd");
  ASSERT_TRUE(mdhd && mvhd);
  EXPECT_EQ((*mdhd)[0], 1);
  EXPECT_EQ((*mvhd)[0], 1);
  test::TempDir tmp;
  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(v->prefix_len));
  Bytes header = rebuilt_mdat_header(*v);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(v->payload_start),
             file.begin() + static_cast<std::ptrdiff_t>(v->payload_end));
  out.insert(out.end(), v->moov.begin(), v->moov.end());
  test::write_file(tmp / "long.mp4", out);
  std::string duration = test::run("ffprobe -v error -select_streams v:0 -show_entries stream=duration,nb_frames "
                                   "-of default=nw=1 '" + (tmp / "long.mp4").string() + "'");
  // 2,200,000 × 2002 / 60000 s.
  EXPECT_NE(duration.find("duration=73406.666667"), std::string::npos) << duration;
  EXPECT_NE(duration.find("nb_frames=2200000"), std::string::npos) << duration;
}

}  // namespace
}  // namespace zelto
