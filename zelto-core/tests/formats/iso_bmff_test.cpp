#include <gtest/gtest.h>

#include <algorithm>

#include "formats/mp4_samples.hpp"
#include "formats/size_finders.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

TEST(IsoBmff, BoxWalkTable) {
  const Bytes ftyp = iso_ftyp("isom");  // 20 bytes
  const Bytes moov = iso_box("moov", 100), mdat = iso_box("mdat", 1000);
  const Bytes file = concat({ftyp, moov, mdat});  // 1120
  Bytes to_end = concat({ftyp, moov, iso_box("mdat", 508)});
  put_be32(to_end, 120, 0);
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_size;
    std::string want;
  };
  // The builder's index places no samples: nothing in its media data is
  // checked, so a whole file is medium.
  const std::vector<Case> cases = {
      {"moov and mdat ending at the source end", file, 8ull << 30, "mp4 1120 medium"},
      {"an unknown box type ends the walk", concat({file, iso_box("zzzz", 64)}), 8ull << 30, "mp4 1120 medium"},
      {"the last box cut by the source end: low up to the end", Bytes(file.begin(), file.end() - 10), 8ull << 30,
       "mp4 1110 low"},
      {"only ftyp and free", concat({ftyp, iso_box("free", 50), iso_box("zzzz", 64)}), 8ull << 30, "none"},
      {"mdat without moov: an unindexed video, low", concat({ftyp, mdat, iso_box("zzzz", 8)}), 8ull << 30,
       "mp4 1020 low"},
      {"moof counts as the index", concat({ftyp, iso_box("moof", 60), mdat, Bytes(8, 0)}), 8ull << 30,
       "mp4 1080 high"},
      {"a 64-bit length box is followed", concat({ftyp, iso_box("mdat", 3000, true), moov, Bytes(8, 0)}), 8ull << 30,
       "mp4 3120 medium"},
      {"a 64-bit length box cut inside its length", concat({ftyp, moov, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}}),
       8ull << 30, "mp4 120 medium"},
      {"length 0: the box runs to the source end", to_end, 8ull << 30, "mp4 628 medium"},
      {"a length below 8 ends the walk", concat({ftyp, moov, Bytes{0, 0, 0, 4, 'm', 'd', 'a', 't'}}), 8ull << 30,
       "mp4 120 medium"},
      {"a box beyond the largest size ends the walk before it", file, 1119, "mp4 120 medium"},
      {"ftyp beyond the largest size", file, 19, "none"},
      {"fewer than 12 bytes", Bytes(ftyp.begin(), ftyp.begin() + 11), 8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_iso_bmff(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

TEST(IsoBmff, ExtensionByMajorBrand) {
  struct Case {
    std::string brand, ext;
  };
  const std::vector<Case> cases = {
      {"3g2a", "3gp"}, {"3gp4", "3gp"}, {"3gp5", "3gp"}, {"3gp6", "3gp"}, {"M4A ", "m4a"}, {"M4B ", "m4a"},
      {"M4V ", "m4v"}, {"qt  ", "mov"}, {"avif", "avif"}, {"avis", "avif"}, {"heic", "heic"}, {"heix", "heic"},
      {"heim", "heic"}, {"hevc", "heic"}, {"mif1", "heic"}, {"msf1", "heic"}, {"isom", "mp4"}, {"mp42", "mp4"},
      {"3gp7", "mp4"}, {"M4P ", "mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    EXPECT_EQ(describe(size_iso_bmff(MemorySource(iso_file(c.brand)), 0, 8ull << 30)), c.ext + " 1120 medium");
  }
}

TEST(IsoBmff, ReadErrorGivesNoMatch) {
  FaultySource src(iso_file());
  src.fail_range(120, 1);  // the mdat box head
  EXPECT_EQ(describe(size_iso_bmff(src, 0, 8ull << 30)), "none");
}

// The walk ends at the 100,000th box.
TEST(IsoBmff, BoxCountIsBounded) {
  Bytes b = concat({iso_ftyp("isom"), iso_box("moov", 16)});
  for (int i = 0; i < 100010; ++i) {
    const Bytes free = iso_box("free", 8);
    b.insert(b.end(), free.begin(), free.end());
  }
  EXPECT_EQ(describe(size_iso_bmff(MemorySource(b), 0, 8ull << 30)),
            "mp4 " + std::to_string(36 + (100000 - 2) * 8) + " medium");
}

// A box: its length, its type, its payload.
Bytes box(std::string_view type, const Bytes& payload) {
  ByteWriter w;
  w.be32(8 + payload.size()).raw(type).raw(payload);
  return w.b;
}

// An index of one H.264 track ("avc1", units prefixed by 4 bytes) whose
// samples, of the given sizes, lie one after the other from `first` in one
// chunk.
Bytes avc_index(const std::vector<uint32_t>& sizes, uint32_t first, uint32_t count_field = 0) {
  ByteWriter avcc;
  avcc.fill(4, 1).fill(1, 0xFF).fill(3, 0);
  ByteWriter entry;  // a visual sample entry: 78 bytes, then its configuration
  entry.fill(78, 0).raw(box("avcC", avcc.b));
  ByteWriter stsd, stsz, stsc, stco;
  stsd.be32(0).be32(1).raw(box("avc1", entry.b));
  stsz.be32(0).be32(0).be32(count_field ? count_field : sizes.size());
  for (uint32_t s : sizes) stsz.be32(s);
  stsc.be32(0).be32(1).be32(1).be32(sizes.size()).be32(1);
  stco.be32(0).be32(1).be32(first);
  const Bytes stbl = concat({box("stsd", stsd.b), box("stsz", stsz.b), box("stsc", stsc.b), box("stco", stco.b)});
  return box("trak", box("mdia", box("minf", box("stbl", stbl))));
}

// One sample: H.264 units of the given lengths, each a 4-byte length, a
// slice header byte and filler.
Bytes avc_sample(const std::vector<uint32_t>& units) {
  ByteWriter w;
  for (uint32_t n : units) w.be32(n).fill(1, 0x41).fill(n - 1, 0x9A);
  return w.b;
}

// The index's samples are found in the media data unit by unit; where they
// are not, the file ends before the first that does not hold.
TEST(Mp4Samples, UnitsFillEachSample) {
  const Bytes media = concat({avc_sample({100, 20}), avc_sample({300}), avc_sample({50, 50, 50})});
  const std::vector<uint32_t> sizes = {128, 304, 162};
  const uint32_t first = 1000;
  Bytes file(first, 0);
  file.insert(file.end(), media.begin(), media.end());
  const Bytes moov = avc_index(sizes, first);
  const auto check = [&](const Bytes& f, const Bytes& index) {
    const SampleCheck c = check_samples(MemorySource(f), 0, index, f.size());
    return std::string(c.kind == SampleCheck::Kind::Whole    ? "whole"
                       : c.kind == SampleCheck::Kind::Broken ? "broken at " + std::to_string(c.broken_at)
                                                             : "unchecked");
  };
  EXPECT_EQ(check(file, moov), "whole");
  Bytes zeros = file;
  std::fill(zeros.begin() + first + 128, zeros.end(), 0);  // the second sample on
  EXPECT_EQ(check(zeros, moov), "broken at 1128");
  Bytes noise = file;
  const Bytes r = random_bytes(150, 3);
  std::copy(r.begin(), r.end(), noise.begin() + first + 128 + 304);  // the third
  EXPECT_EQ(check(noise, moov), "broken at 1432");
  // A unit running past its sample, a sample past the file's end.
  Bytes long_unit = file;
  put_be32(long_unit, first + 128, 301);
  EXPECT_EQ(check(long_unit, moov), "broken at 1128");
  EXPECT_EQ(check(Bytes(file.begin(), file.end() - 10), moov), "broken at 1432");
  // A sample table shorter than its count says nothing, nor does an index
  // without tracks.
  EXPECT_EQ(check(file, avc_index(sizes, first, 1000000)), "unchecked");
  EXPECT_EQ(check(file, Bytes(40, 0)), "unchecked");
  // A track of a coding the check does not know: a few KiB of it (a
  // timecode, chapters) are passed over, more leave the file unchecked.
  const auto unknown = [](Bytes index) {
    const std::string avc1 = "avc1";
    std::copy_n("zzzz", 4, std::search(index.begin(), index.end(), avc1.begin(), avc1.end()));
    return index;
  };
  EXPECT_EQ(check(file, unknown(moov)), "whole");
  Bytes large(first + 5000, 0);
  EXPECT_EQ(check(large, unknown(avc_index({5000}, first))), "unchecked");
}

}  // namespace
}  // namespace zelto::test
