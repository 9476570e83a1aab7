#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelto::test
