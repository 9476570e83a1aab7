// The index writer's boxes, read back with a box walker of the test's own.

#include "mp4rebuild/moov_writer.hpp"

#include <gtest/gtest.h>

#include "mp4rebuild/audio_config.hpp"
#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/video_builder.hpp"

namespace zelto {
namespace {

// Builds indexes with write_moov from small made-up sample lists and checks single header and
// table fields at their byte offsets in each box's payload. Fixture owns the parameter sets,
// samples and offsets, and input() returns a MoovInput that points into them, so the fixture must
// outlive it and a later edit to f.samples or f.offsets shows in the next write_moov call. Tests
// therefore call input() first, change the shared vectors next and write last; a second input()
// call refills the samples.
struct Fixture {
  std::vector<Bytes> sps = {test::avc_sps({})};
  std::vector<Bytes> pps = {test::avc_pps()};
  std::vector<Bytes> vps;
  // Members initialise in declaration order, so sps must stay above this line: the parser reads
  // its first unit here, and the result is dereferenced unchecked.
  AvcSpsInfo avc = *parse_avc_sps(sps[0]);
  HevcSpsInfo hevc;
  std::vector<VideoSample> samples;
  std::vector<uint32_t> offsets;

  // Samples lie back to back, 100 bytes long from source position 1000, with just the first one a
  // key sample. Clearing first lets one fixture serve several calls.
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
    // A sample's place in the written file is chunk_base + start - payload_start, so the second
    // sample, at 1100, must come out at 48 + 100 = 148.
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
  // The movie clock ticks 1000 times a second while the media clock ticks 30 times: 100 samples of
  // 1 last 3333.3 ms, cut to 3333 here and in tkhd, but stay 100 in mdhd.
  EXPECT_EQ(be32(*mvhd, 16), 3333u);
  EXPECT_EQ(be32(*tkhd, 20), 3333u);
  EXPECT_EQ((*tkhd)[3], 3);  // enabled, in movie
  // Track width and height are 16.16 fixed point, hence the shift by 16.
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
  // Pictures without composition offsets start at media time 0, so no edit list is expected.
  EXPECT_FALSE(test::find_box(moov, "moov/trak/edts"));
}

TEST(WriteMoov, DurationsPast32BitsUseVersion1Headers) {
  // 2,200,000 samples of 2002 at 60000 (29.97 fps, about 20.4 hours): the
  // media duration 4,404,400,000 does not fit in 32 bits.
  Fixture f;
  // In milliseconds the length is just 73,406,666, which would fit in 32 bits. The media duration
  // alone passes the limit of 4,294,967,295, and the three headers are still expected to switch to
  // version 1 together.
  Bytes moov = write_moov(f.input(2'200'000, 60000, 2002));
  auto mvhd = test::find_box(moov, "moov/mvhd");
  auto tkhd = test::find_box(moov, "moov/trak/tkhd");
  auto mdhd = test::find_box(moov, "moov/trak/mdia/mdhd");
  ASSERT_TRUE(mvhd && tkhd && mdhd);
  EXPECT_EQ((*mvhd)[0], 1);
  EXPECT_EQ((*tkhd)[0], 1);
  EXPECT_EQ((*mdhd)[0], 1);
  // Version 1 widens the creation and modification times to 8 bytes each, which moves the
  // timescale from offset 12 to 20 and the duration from 16 to 24. In tkhd the duration moves from
  // 20 to 28.
  EXPECT_EQ(be32(*mvhd, 20), 1000u);
  EXPECT_EQ(be64(*mvhd, 24), 2'200'000ull * 2002 * 1000 / 60000);
  EXPECT_EQ(be64(*tkhd, 28), 2'200'000ull * 2002 * 1000 / 60000);
  EXPECT_EQ(be32(*mdhd, 20), 60000u);
  EXPECT_EQ(be64(*mdhd, 24), 4'404'400'000ull);
  // Version and flags, two 64-bit times, the timescale, the 64-bit duration, then language and a
  // reserved field: 36 bytes, so a wrong field width shows up as a wrong size.
  EXPECT_EQ(mdhd->size(), 4 + 8 + 8 + 4 + 8 + 4);
}

TEST(WriteMoov, KeySamplesTable) {
  struct Case {
    std::vector<size_t> keys;  // 0-based
    size_t n;
    // No table is expected both when no sample is a key and when all of them are; a list is
    // written for a mixture, and its sample numbers start at 1, so key index 30 becomes 31.
    std::optional<std::vector<uint32_t>> stss;
  } cases[] = {
      {{0, 30, 60}, 90, std::vector<uint32_t>{1, 31, 61}},
      {{}, 90, std::nullopt},
      {{0, 1, 2}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    MoovInput in = f.input(c.n, 30, 1);
    // input() has already marked sample 0 as a key, so the flags are cleared before the case's own
    // keys are set. The edits reach write_moov through the pointer held in `in`.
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
  // The entry count, then pairs of run length and offset: one sample at 4004, two at 0, and the
  // same again, which makes four runs for six samples.
  const uint32_t want[] = {4, 1, 4004, 2, 0, 1, 4004, 2, 0};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(be32(*ctts, 4 + 4 * i), want[i]) << i;
  // A fresh MoovInput has no composition offsets set, so this index must come without the table.
  const Bytes plain = write_moov(f.input(6, 30, 1));
  EXPECT_FALSE(test::find_box(plain, "moov/trak/mdia/minf/stbl/ctts"));
}

TEST(WriteMoov, ChunkOffsetsSwitchTo64BitsPast4GiB) {
  Fixture f;
  MoovInput in = f.input(3, 30, 1);
  const Bytes small = write_moov(in);
  auto stco = test::find_box(small, "moov/trak/mdia/minf/stbl/stco");
  ASSERT_TRUE(stco);
  // Each picture gets a chunk of its own, so there are as many chunk offsets as samples.
  EXPECT_EQ(be32(*stco, 4), 3u);
  EXPECT_EQ(be32(*stco, 8), 48u);
  EXPECT_EQ(be32(*stco, 12), 148u);
  auto stsz = test::find_box(small, "moov/trak/mdia/minf/stbl/stsz");
  ASSERT_TRUE(stsz);
  EXPECT_EQ(be32(*stsz, 8), 3u);
  EXPECT_EQ(be32(*stsz, 12), 100u);
  // Moves the last sample to 48 + 5 GiB in the written file, past what a 32-bit offset holds. `in`
  // still points at the vector, so it needs no rebuilding.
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
  // Six reserved one bits and the value 3, meaning unit length prefixes of 3 + 1 = 4 bytes. The
  // next byte is three reserved one bits and a count of one SPS.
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
  // Assigning to the fixture's vectors changes their contents in place, so the pointers in `in`
  // stay valid and now give H.265 units. The first bytes carry the unit type in bits 1 to 6: 0x42
  // is 33, an SPS, and 0x44 is 34, a PPS.
  f.sps = {Bytes{0x42, 1, 2, 3, 4, 5, 6, 7}};
  f.pps = {Bytes{0x44, 1, 9}};
  f.hevc.chroma_format_idc = 1;
  f.hevc.luma_bit_depth = 10;
  f.hevc.chroma_bit_depth = 8;
  f.hevc.profile_tier_level = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes moov = write_moov(in);
  auto hvcc = test::find_box(moov, "moov/trak/mdia/minf/stbl/stsd/hvc1/hvcC");
  ASSERT_TRUE(hvcc);
  // The 12 profile, tier and level bytes are copied to offsets 1 to 12, so the first and the last
  // of them show that the block is in place.
  EXPECT_EQ((*hvcc)[1], 1);
  EXPECT_EQ((*hvcc)[12], 12);
  // Reserved one bits sit above each value: 0xFC with chroma format 1, then 0xF8 with luma depth
  // 10 - 8 = 2, then 0xF8 with chroma depth 8 - 8 = 0.
  EXPECT_EQ((*hvcc)[16], 0xFD);
  EXPECT_EQ((*hvcc)[17], 0xFA);
  EXPECT_EQ((*hvcc)[18], 0xF8);
  EXPECT_EQ((*hvcc)[22], 2);  // no VPS: two arrays
  // With no VPS array in front, the SPS array comes first; its header is the completeness bit 0x80
  // and unit type 33.
  EXPECT_EQ((*hvcc)[23], 0x80 | 33);
  boxed = test::box("hvcC", *hvcc);
  boxed.resize(boxed.size() + 16, 0);
  back = find_codec_config_in(boxed, stop);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sps, f.sps);
  EXPECT_EQ(back->pps, f.pps);
  EXPECT_TRUE(back->vps.empty());
}

// The top-level boxes of `b` of the given type, their payloads in order.
std::vector<ByteSpan> children(ByteSpan b, const char* type) {
  std::vector<ByteSpan> out;
  for (size_t pos = 0; pos + 8 <= b.size();) {
    const uint32_t size = be32(b, pos);
    // A size under 8 cannot cover its own header, and a size of 0 would keep the loop in place for
    // ever. Comparing with the bytes left avoids adding to pos. The returned spans point into `b`,
    // so its bytes must outlive them.
    if (size < 8 || size > b.size() - pos) break;
    if (std::memcmp(&b[pos + 4], type, 4) == 0) out.push_back(b.subspan(pos + 8, size - 8));
    pos += size;
  }
  return out;
}

TEST(WriteMoov, SoundTrackBesideThePictures) {
  Fixture f;
  MoovInput in = f.input(6, 60000, 2002);
  f.offsets = {2 * 2002, 4 * 2002, 2 * 2002, 0, 2 * 2002, 2 * 2002};
  in.composition_offsets = &f.offsets;
  // Without sound the pictures keep no edit list.
  EXPECT_FALSE(test::find_box(write_moov(in), "moov/trak/edts"));

  const Bytes asc = {0x11, 0x90};
  const std::vector<uint32_t> sizes = {10, 20, 30, 40, 50};
  // Source position and frame count of each chunk; the counts add up to the five frames in sizes.
  std::vector<AudioChunk> chunks = {{2000, 2}, {2300, 2}, {2500, 1}};
  AudioTrackInput sound;
  sound.asc = &asc;
  sound.sample_rate = 48000;
  sound.channels = 2;
  sound.sizes = &sizes;
  sound.chunks = &chunks;
  sound.skip = 1024;
  in.audio = &sound;
  const Bytes moov = write_moov(in);
  ASSERT_EQ(be32(moov, 0), moov.size());
  const auto top = test::find_box(moov, "moov");
  ASSERT_TRUE(top);
  auto mvhd = test::find_box(*top, "mvhd");
  ASSERT_TRUE(mvhd);
  // 200.2 ms cut to 200; the sound lasts 85 ms, so the pictures set the movie's length.
  EXPECT_EQ(be32(*mvhd, 16), 200u);  // the pictures' 6 × 2002 / 60 ms, the longer track
  EXPECT_EQ(be32(*mvhd, 96), 3u);    // next track ID
  const auto traks = children(*top, "trak");
  ASSERT_EQ(traks.size(), 2u);

  // The pictures start at their first shown one's composition time, 2 × 2002.
  auto elst = test::find_box(traks[0], "edts/elst");
  ASSERT_TRUE(elst);
  EXPECT_EQ(be32(*elst, 4), 1u);
  // An edit mixes two clocks: its length is in movie milliseconds, its start in media units. The
  // composition times are 4004, 10010, 8008, 6006, 12012 and 14014, and the least of them is the
  // start.
  EXPECT_EQ(be32(*elst, 8), 200u);
  EXPECT_EQ(be32(*elst, 12), 4004u);
  EXPECT_EQ(be32(*elst, 16), 0x00010000u);

  const ByteSpan s = traks[1];
  auto tkhd = test::find_box(s, "tkhd");
  auto mdhd = test::find_box(s, "mdia/mdhd");
  auto hdlr = test::find_box(s, "mdia/hdlr");
  auto smhd = test::find_box(s, "mdia/minf/smhd");
  auto sound_elst = test::find_box(s, "edts/elst");
  ASSERT_TRUE(tkhd && mdhd && hdlr && smhd && sound_elst);
  EXPECT_EQ(be32(*tkhd, 12), 2u);        // track ID
  EXPECT_EQ(be32(*tkhd, 20), 85u);       // (5 × 1024 − 1024) / 48 ms
  EXPECT_EQ(be16(*tkhd, 34), 1u);        // alternate group
  EXPECT_EQ(be16(*tkhd, 36), 0x0100u);   // volume
  EXPECT_EQ(be32(*mdhd, 12), 48000u);
  // The media duration counts all five frames, 5 × 1024, including the 1024 samples that the edit
  // list skips; the track header leaves those out.
  EXPECT_EQ(be32(*mdhd, 16), 5120u);
  EXPECT_EQ(std::string(hdlr->begin() + 8, hdlr->begin() + 12), "soun");
  EXPECT_EQ(be32(*sound_elst, 8), 85u);
  EXPECT_EQ(be32(*sound_elst, 12), 1024u);

  const auto stbl = test::find_box(s, "mdia/minf/stbl");
  ASSERT_TRUE(stbl);
  auto stts = test::find_box(*stbl, "stts");
  auto stsc = test::find_box(*stbl, "stsc");
  auto stsz = test::find_box(*stbl, "stsz");
  auto stco = test::find_box(*stbl, "stco");
  ASSERT_TRUE(stts && stsc && stsz && stco);
  EXPECT_EQ(be32(*stts, 4), 1u);
  EXPECT_EQ(be32(*stts, 8), 5u);
  EXPECT_EQ(be32(*stts, 12), 1024u);
  // Chunks of 2, 2 and 1 frames: two runs.
  const uint32_t runs[] = {2, 1, 2, 1, 3, 1, 1};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(be32(*stsc, 4 + 4 * i), runs[i]) << i;
  EXPECT_EQ(be32(*stsz, 8), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(be32(*stsz, 12 + 4 * i), sizes[i]) << i;
  // The chunk count, then the places by the same sum as for pictures: 48 + 2000 - 1000 = 1048, and
  // so on.
  const uint32_t places[] = {3, 1048, 1348, 1548};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(be32(*stco, 4 + 4 * i), places[i]) << i;

  // The sample entry: two channels of 16 bits at 48 kHz, and the esds box
  // the configuration finder reads back.
  auto entry = test::find_box(*stbl, "stsd");
  ASSERT_TRUE(entry);
  // Skips version and flags, the entry count, and the entry's own size and type, 4 bytes each, so
  // the offsets below count from the entry's body. The esds box follows 28 bytes into it.
  const ByteSpan mp4a = entry->subspan(16);
  EXPECT_EQ(std::string(entry->begin() + 12, entry->begin() + 16), "mp4a");
  EXPECT_EQ(be16(mp4a, 16), 2u);
  EXPECT_EQ(be16(mp4a, 18), 16u);
  EXPECT_EQ(be32(mp4a, 24), 48000u << 16);
  const auto back = find_audio_config_in(moov);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->asc, asc);
  EXPECT_EQ(back->timescale, 48000u);
  EXPECT_EQ(back->edit_start, 1024u);
  // Its decoder configuration: the largest frame, and 150 bytes in 5 frames
  // of 1024 samples at 48 kHz, 11250 bits a second, at most and on average.
  const auto esds = test::find_box(mp4a.subspan(28), "esds");
  ASSERT_TRUE(esds);
  // The length 0x11 is 17: 13 bytes of fixed fields plus the 4 bytes of the nested descriptor,
  // which is a tag, a length of 2 and the two bytes of asc.
  const Bytes want_config = {0x04, 0x11, 0x40, 0x15, 0, 0, 50, 0, 0, 0x2B, 0xF2, 0, 0, 0x2B, 0xF2, 0x05, 0x02};
  EXPECT_NE(std::search(esds->begin(), esds->end(), want_config.begin(), want_config.end()), esds->end());

  // A chunk past 4 GiB makes every chunk offset of the sound 64-bit.
  chunks[2].start = 1000 + (5ull << 30);
  const Bytes wide = write_moov(in);
  const auto wide_traks = children(*test::find_box(wide, "moov"), "trak");
  ASSERT_EQ(wide_traks.size(), 2u);
  // The width is chosen per track: the pictures still end below 4 GiB and keep 32-bit offsets.
  EXPECT_TRUE(test::find_box(wide_traks[0], "mdia/minf/stbl/stco"));
  auto co64 = test::find_box(wide_traks[1], "mdia/minf/stbl/co64");
  ASSERT_TRUE(co64);
  EXPECT_EQ(be64(*co64, 8), 1048u);
  EXPECT_EQ(be64(*co64, 24), 48 + (5ull << 30));
}

}  // namespace
}  // namespace zelto
