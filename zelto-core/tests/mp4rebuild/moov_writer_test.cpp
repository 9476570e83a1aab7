// The index writer's boxes, read back with a box walker of the test's own.

#include "mp4rebuild/moov_writer.hpp"

#include <gtest/gtest.h>

#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/video_builder.hpp"

namespace zelto {
namespace {

struct Fixture {
  std::vector<Bytes> sps = {test::avc_sps({})};
  std::vector<Bytes> pps = {test::avc_pps()};
  std::vector<Bytes> vps;
  AvcSpsInfo avc = *parse_avc_sps(sps[0]);
  HevcSpsInfo hevc;
  std::vector<VideoSample> samples;
  std::vector<uint32_t> offsets;

  MoovInput input(size_t n, uint32_t timescale, uint32_t delta) {
    samples.clear();
    for (size_t i = 0; i < n; ++i) samples.push_back({1000 + 100 * i, 100, i == 0, std::nullopt});
    MoovInput in;
    in.width = 1280;
    in.height = 720;
    in.sps = &sps;
    in.pps = &pps;
    in.vps = &vps;
    in.avc_sps = &avc;
    in.hevc_sps = &hevc;
    in.samples = &samples;
    in.timescale = timescale;
    in.sample_duration = delta;
    in.chunk_base = 48;
    in.payload_start = 1000;
    return in;
  }
};

TEST(WriteMoov, DurationsInMovieAndMediaUnits) {
  Fixture f;
  Bytes moov = write_moov(f.input(100, 30, 1));
  ASSERT_EQ(be32(moov, 0), moov.size());
  auto mvhd = test::find_box(moov, "moov/mvhd");
  auto tkhd = test::find_box(moov, "moov/trak/tkhd");
  auto mdhd = test::find_box(moov, "moov/trak/mdia/mdhd");
  ASSERT_TRUE(mvhd && tkhd && mdhd);
  EXPECT_EQ((*mvhd)[0], 0);  // version 0
  EXPECT_EQ(be32(*mvhd, 12), 1000u);
  EXPECT_EQ(be32(*mvhd, 16), 3333u);
  EXPECT_EQ(be32(*tkhd, 20), 3333u);
  EXPECT_EQ((*tkhd)[3], 3);  // enabled, in movie
  EXPECT_EQ(be32(*tkhd, 76), 1280u << 16);
  EXPECT_EQ(be32(*tkhd, 80), 720u << 16);
  EXPECT_EQ(be32(*mdhd, 12), 30u);
  EXPECT_EQ(be32(*mdhd, 16), 100u);
  EXPECT_EQ(be16(*mdhd, 20), 0x55C4);
  auto stts = test::find_box(moov, "moov/trak/mdia/minf/stbl/stts");
  ASSERT_TRUE(stts);
  EXPECT_EQ(be32(*stts, 4), 1u);
  EXPECT_EQ(be32(*stts, 8), 100u);
  EXPECT_EQ(be32(*stts, 12), 1u);
  auto hdlr = test::find_box(moov, "moov/trak/mdia/hdlr");
  ASSERT_TRUE(hdlr);
  EXPECT_EQ(std::string(hdlr->begin() + 8, hdlr->begin() + 12), "vide");
  EXPECT_TRUE(test::find_box(moov, "moov/trak/mdia/minf/dinf/dref/url "));
  EXPECT_FALSE(test::find_box(moov, "moov/trak/edts"));
}

TEST(WriteMoov, DurationsPast32BitsUseVersion1Headers) {
  // 2,200,000 samples of 2002 at 60000 (29.97 fps, about 20.4 hours): the
  // media duration 4,404,400,000 does not fit in 32 bits.
  Fixture f;
  Bytes moov = write_moov(f.input(2'200'000, 60000, 2002));
  auto mvhd = test::find_box(moov, "moov/mvhd");
  auto tkhd = test::find_box(moov, "moov/trak/tkhd");
  auto mdhd = test::find_box(moov, "moov/trak/mdia/mdhd");
  ASSERT_TRUE(mvhd && tkhd && mdhd);
  EXPECT_EQ((*mvhd)[0], 1);
  EXPECT_EQ((*tkhd)[0], 1);
  EXPECT_EQ((*mdhd)[0], 1);
  EXPECT_EQ(be32(*mvhd, 20), 1000u);
  EXPECT_EQ(be64(*mvhd, 24), 2'200'000ull * 2002 * 1000 / 60000);
  EXPECT_EQ(be64(*tkhd, 28), 2'200'000ull * 2002 * 1000 / 60000);
  EXPECT_EQ(be32(*mdhd, 20), 60000u);
  EXPECT_EQ(be64(*mdhd, 24), 4'404'400'000ull);
  EXPECT_EQ(mdhd->size(), 4 + 8 + 8 + 4 + 8 + 4);
}

TEST(WriteMoov, KeySamplesTable) {
  struct Case {
    std::vector<size_t> keys;  // 0-based
    size_t n;
    std::optional<std::vector<uint32_t>> stss;
  } cases[] = {
      {{0, 30, 60}, 90, std::vector<uint32_t>{1, 31, 61}},
      {{}, 90, std::nullopt},
      {{0, 1, 2}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    MoovInput in = f.input(c.n, 30, 1);
    for (auto& s : f.samples) s.key = false;
    for (size_t k : c.keys) f.samples[k].key = true;
    Bytes moov = write_moov(in);
    auto stss = test::find_box(moov, "moov/trak/mdia/minf/stbl/stss");
    ASSERT_EQ(stss.has_value(), c.stss.has_value());
    if (!stss) continue;
    ASSERT_EQ(be32(*stss, 4), c.stss->size());
    for (size_t i = 0; i < c.stss->size(); ++i) EXPECT_EQ(be32(*stss, 8 + 4 * i), (*c.stss)[i]);
  }
}

TEST(WriteMoov, CompositionOffsetsRunLengthCoded) {
  Fixture f;
  MoovInput in = f.input(6, 60000, 2002);
  f.offsets = {2 * 2002, 0, 0, 2 * 2002, 0, 0};
  in.composition_offsets = &f.offsets;
  Bytes moov = write_moov(in);
  auto ctts = test::find_box(moov, "moov/trak/mdia/minf/stbl/ctts");
  ASSERT_TRUE(ctts);
  const uint32_t want[] = {4, 1, 4004, 2, 0, 1, 4004, 2, 0};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(be32(*ctts, 4 + 4 * i), want[i]) << i;
  const Bytes plain = write_moov(f.input(6, 30, 1));
  EXPECT_FALSE(test::find_box(plain, "moov/trak/mdia/minf/stbl/ctts"));
}

TEST(WriteMoov, ChunkOffsetsSwitchTo64BitsPast4GiB) {
  Fixture f;
  MoovInput in = f.input(3, 30, 1);
  const Bytes small = write_moov(in);
  auto stco = test::find_box(small, "moov/trak/mdia/minf/stbl/stco");
  ASSERT_TRUE(stco);
  EXPECT_EQ(be32(*stco, 4), 3u);
  EXPECT_EQ(be32(*stco, 8), 48u);
  EXPECT_EQ(be32(*stco, 12), 148u);
  auto stsz = test::find_box(small, "moov/trak/mdia/minf/stbl/stsz");
  ASSERT_TRUE(stsz);
  EXPECT_EQ(be32(*stsz, 8), 3u);
  EXPECT_EQ(be32(*stsz, 12), 100u);
  f.samples[2].start = 1000 + (5ull << 30);
  Bytes moov = write_moov(in);
  EXPECT_FALSE(test::find_box(moov, "moov/trak/mdia/minf/stbl/stco"));
  auto co64 = test::find_box(moov, "moov/trak/mdia/minf/stbl/co64");
  ASSERT_TRUE(co64);
  EXPECT_EQ(be64(*co64, 8), 48u);  // the small ones too
  EXPECT_EQ(be64(*co64, 24), 48 + (5ull << 30));
}

TEST(WriteMoov, CodecBoxes) {
  Fixture f;
  MoovInput in = f.input(2, 30, 1);
  const Bytes avc_moov = write_moov(in);
  auto avcc = test::find_box(avc_moov, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_TRUE(avcc);
  EXPECT_EQ((*avcc)[0], 1);
  EXPECT_EQ((*avcc)[1], f.avc.profile_idc);
  EXPECT_EQ((*avcc)[4], 0xFF);
  EXPECT_EQ((*avcc)[5], 0xE1);
  bool stop = false;
  // The box reads back through the configuration finder.
  Bytes boxed = test::box("avcC", *avcc);
  boxed.resize(boxed.size() + 16, 0);
  auto back = find_codec_config_in(boxed, stop);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sps, f.sps);
  EXPECT_EQ(back->pps, f.pps);

  in.kind = VideoKind::H265;
  f.sps = {Bytes{0x42, 1, 2, 3, 4, 5, 6, 7}};
  f.pps = {Bytes{0x44, 1, 9}};
  f.hevc.chroma_format_idc = 1;
  f.hevc.luma_bit_depth = 10;
  f.hevc.chroma_bit_depth = 8;
  f.hevc.profile_tier_level = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes moov = write_moov(in);
  auto hvcc = test::find_box(moov, "moov/trak/mdia/minf/stbl/stsd/hvc1/hvcC");
  ASSERT_TRUE(hvcc);
  EXPECT_EQ((*hvcc)[1], 1);
  EXPECT_EQ((*hvcc)[12], 12);
  EXPECT_EQ((*hvcc)[16], 0xFD);
  EXPECT_EQ((*hvcc)[17], 0xFA);
  EXPECT_EQ((*hvcc)[18], 0xF8);
  EXPECT_EQ((*hvcc)[22], 2);  // no VPS: two arrays
  EXPECT_EQ((*hvcc)[23], 0x80 | 33);
  boxed = test::box("hvcC", *hvcc);
  boxed.resize(boxed.size() + 16, 0);
  back = find_codec_config_in(boxed, stop);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sps, f.sps);
  EXPECT_EQ(back->pps, f.pps);
  EXPECT_TRUE(back->vps.empty());
}

}  // namespace
}  // namespace zelto
