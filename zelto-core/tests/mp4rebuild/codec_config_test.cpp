// The codec configuration finder on configuration boxes written in the test:
// which boxes count, which are passed over, which end the search, and where
// in a file it looks.

#include "mp4rebuild/codec_config.hpp"

#include <gtest/gtest.h>

#include "mp4rebuild/video_builder.hpp"
#include "support/faulty_source.hpp"

namespace zelto {
namespace {

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3};

void put_unit(Bytes& b, const Bytes& u) {
  b.push_back(static_cast<uint8_t>(u.size() >> 8));
  b.push_back(static_cast<uint8_t>(u.size()));
  b.insert(b.end(), u.begin(), u.end());
}

Bytes avcc(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, uint8_t version = 1) {
  Bytes p = {version, 0x64, 0x00, 0x1F, 0xFF, static_cast<uint8_t>(0xE0 | sps.size())};
  for (const auto& u : sps) put_unit(p, u);
  p.push_back(static_cast<uint8_t>(pps.size()));
  for (const auto& u : pps) put_unit(p, u);
  return test::box("avcC", p);
}

Bytes hvcc(const std::vector<std::pair<uint8_t, std::vector<Bytes>>>& arrays) {
  Bytes p(23, 0);
  p[0] = 1;
  p[22] = static_cast<uint8_t>(arrays.size());
  for (const auto& [type, units] : arrays) {
    p.push_back(static_cast<uint8_t>(0x80 | type));
    p.push_back(static_cast<uint8_t>(units.size() >> 8));
    p.push_back(static_cast<uint8_t>(units.size()));
    for (const auto& u : units) put_unit(p, u);
  }
  return test::box("hvcC", p);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

std::optional<CodecConfig> find_in(const Bytes& file) {
  MemorySource src(file);
  return find_codec_config(src, 0, file.size());
}

TEST(FindCodecConfig, WhichBoxesCount) {
  const Bytes pad(32, 0);
  const Bytes vps = {0x40, 0x01, 0x0C};
  const Bytes hsps = {0x42, 0x01, 0x01, 0x01};
  const Bytes hpps = {0x44, 0x01, 0xC1};
  const Bytes sei = {0x4E, 0x01, 0x05};
  Bytes cut_box = avcc({kSps}, {kPps});
  cut_box.resize(cut_box.size() - 2);  // the PPS runs past the bytes
  Bytes media_text = {'a', 'v', 'c', 'C', 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  struct Case {
    const char* what;
    Bytes file;
    std::optional<CodecConfig> want;
  } cases[] = {
      {"an avcC", cat({pad, avcc({kSps}, {kPps}), pad}), CodecConfig{VideoKind::H264, {kSps}, {kPps}, {}}},
      {"two SPS, two PPS", cat({pad, avcc({kSps, kPps}, {kPps, kSps}), pad}),
       CodecConfig{VideoKind::H264, {kSps, kPps}, {kPps, kSps}, {}}},
      {"no PPS, then a good one", cat({pad, avcc({kSps}, {}), avcc({kPps}, {kSps}), pad}),
       CodecConfig{VideoKind::H264, {kPps}, {kSps}, {}}},
      {"no SPS only", cat({pad, avcc({}, {kPps}), pad}), std::nullopt},
      {"version 2 in media data, then a box", cat({pad, avcc({kSps}, {kPps}, 2), avcc({kSps}, {kSps}), pad}),
       CodecConfig{VideoKind::H264, {kSps}, {kSps}, {}}},
      {"the type as text in media data", cat({pad, media_text, avcc({kSps}, {kPps}), pad}),
       CodecConfig{VideoKind::H264, {kSps}, {kPps}, {}}},
      {"an hvcC", cat({pad, hvcc({{32, {vps}}, {33, {hsps}}, {34, {hpps}}, {39, {sei}}}), pad}),
       CodecConfig{VideoKind::H265, {hsps}, {hpps}, {vps}}},
      {"an hvcC of a VPS and an SPS", cat({pad, hvcc({{32, {vps}}, {33, {hsps}}}), pad}), std::nullopt},
      {"an hvcC without arrays", cat({pad, hvcc({}), pad}), std::nullopt},
      {"a damaged box ends the search", cat({pad, cut_box}), std::nullopt},
      {"a damaged box hides a good one after it",
       cat({pad, avcc({kSps}, {kPps}), pad}), CodecConfig{VideoKind::H264, {kSps}, {kPps}, {}}},
      {"16 bytes", Bytes(16, 0), std::nullopt},
  };
  // The damaged box of the previous case, now in front of a good one.
  Bytes damaged_first = avcc({kSps}, {kPps});
  damaged_first[4 + 4 + 6 + 1] = 0xFF;  // the SPS claims 0x??FF bytes
  cases[10].file = cat({pad, damaged_first, avcc({kSps}, {kPps}), pad});
  cases[10].want = std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_in(c.file), c.want);
  }
}

TEST(FindCodecConfig, HeadAndTail) {
  const Bytes box = avcc({kSps}, {kPps});
  const CodecConfig want{VideoKind::H264, {kSps}, {kPps}, {}};
  constexpr uint64_t kMiB4 = 4ull << 20;
  // A file of exactly 4 MiB is read once; one byte more adds the tail.
  test::FaultySource exact(Bytes(kMiB4, 0));
  EXPECT_FALSE(find_codec_config(exact, 0, kMiB4));
  EXPECT_EQ(exact.reads(), 1u);
  test::FaultySource one_more(Bytes(kMiB4 + 1, 0));
  EXPECT_FALSE(find_codec_config(one_more, 0, kMiB4 + 1));
  EXPECT_EQ(one_more.reads(), 2u);
  // The box at the end of a 4 MiB + 1 file: cut by the head's end, whole in
  // the overlapping tail.
  Bytes more(kMiB4 + 1 - box.size(), 0);
  more.insert(more.end(), box.begin(), box.end());
  EXPECT_EQ(find_in(more), want);
  // A box cut by the end of the file itself gives nothing.
  Bytes cut(kMiB4 - 3, 0);
  cut.insert(cut.end(), box.begin(), box.end() - 3);
  EXPECT_FALSE(find_in(cut));
  // A large file with the box in the middle: neither end holds it.
  Bytes middle(12ull << 20, 0);
  std::copy(box.begin(), box.end(), middle.begin() + (6 << 20));
  EXPECT_FALSE(find_in(middle));
  // A range whose tail the source does not hold: the head only.
  Bytes short_src(kMiB4 + 100, 0);
  std::copy(box.begin(), box.end(), short_src.end() - static_cast<std::ptrdiff_t>(box.size()));
  MemorySource src(short_src);
  EXPECT_FALSE(find_codec_config(src, 0, short_src.size() + 1));
  EXPECT_EQ(find_codec_config(src, 0, short_src.size()), want);
}

TEST(FindCodecConfig, ReadErrorsGiveNothing) {
  Bytes file(5ull << 20, 0);
  const Bytes box = avcc({kSps}, {kPps});
  std::copy(box.begin(), box.end(), file.end() - static_cast<std::ptrdiff_t>(box.size()));
  test::FaultySource head_fails(file);
  head_fails.fail_range(100, 10);
  EXPECT_FALSE(find_codec_config(head_fails, 0, file.size()));
  test::FaultySource tail_fails(file);
  tail_fails.fail_range(file.size() - 10, 10);
  EXPECT_FALSE(find_codec_config(tail_fails, 0, file.size()));
  test::FaultySource shorts(file);
  shorts.cap_per_read(4096);
  EXPECT_TRUE(find_codec_config(shorts, 0, file.size()));
}

}  // namespace
}  // namespace zelto
