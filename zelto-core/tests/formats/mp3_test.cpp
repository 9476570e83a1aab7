/*
 * Checks the size finder for MP3 data against built byte strings: a tag header, its tag, then a
 * chain of frames, each found from the length of the one before. Results are compared as text
 * holding type, size and confidence, or "none". The first test varies the bytes and the size
 * limit, the second places read errors by offset, and the last places them by call number, which
 * needs a trial run to learn how many calls are made.
 */
#include <gtest/gtest.h>

#include <set>

#include "formats/size_finders.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

// 10-byte tag header + 20 bytes of tag, then 417-byte frames.
constexpr uint64_t kFirst = 30;
// 144 * 128000 / 44100 = 417.96, cut to 417; a padded frame is one byte longer, the 418 used in
// the table below.
constexpr uint64_t kFrame = 417;

TEST(Mp3, FrameWalkTable) {
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_size;
    std::string want;
  };
  // 25 frames are more than the 20 that suffice for a match, so only the changed tag byte can turn
  // the answer into "none".
  Bytes bad_version = mp3_file(25);
  bad_version[3] = 0xFF;
  Bytes bad_revision = mp3_file(25);
  bad_revision[4] = 0xFF;
  // 300 = 2 * 128 + 44, so the frames start at 10 + 300 = 310 instead of kFirst.
  Bytes big_tag = mp3_file(25, false, 300);  // the tag size spans two of its 7-bit bytes
  // Repeats the whole list ten times behind a bare tag, so even a list of two gives 20 frames and
  // a "none" can't come from too few.
  const auto frames = [](std::initializer_list<Bytes> fs) {
    Bytes out = mp3_file(0);
    for (const auto& f : fs)
      for (int i = 0; i < 10; ++i) out.insert(out.end(), f.begin(), f.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"19 frames", mp3_file(19), 8ull << 30, "none"},
      {"20 frames", mp3_file(20), 8ull << 30, "mp3 " + std::to_string(kFirst + 20 * kFrame) + " medium"},
      {"a trailing ID3v1 tag adds 128", mp3_file(20, true), 8ull << 30,
       "mp3 " + std::to_string(kFirst + 20 * kFrame + 128) + " medium"},
      {"junk after the frames", concat({mp3_file(30), random_bytes(500, 1)}), 8ull << 30,
       "mp3 " + std::to_string(kFirst + 30 * kFrame) + " medium"},
      {"tag size of several 7-bit bytes", big_tag, 8ull << 30,
       "mp3 " + std::to_string(310 + 25 * kFrame) + " medium"},
      {"version byte FF", bad_version, 8ull << 30, "none"},
      {"revision byte FF", bad_revision, 8ull << 30, "none"},
      // MPEG-1 padded (128 kbit/s, 44.1 kHz: 418), MPEG-2 (64 kbit/s, 22.05 kHz:
      // 208), MPEG-2.5 (32 kbit/s, 8 kHz: 288), 320 kbit/s at 32 kHz (1440).
      {"frame lengths of every version",
       frames({mp3_frame(0xFB, 0x92, 418), mp3_frame(0xF3, 0x80, 208), mp3_frame(0xE3, 0x48, 288),
               mp3_frame(0xFB, 0xE8, 1440)}),
       8ull << 30, "mp3 " + std::to_string(kFirst + 10 * (418 + 208 + 288 + 1440)) + " medium"},
      {"Layer II frames end the walk", frames({mp3_frame(0xFD, 0x90, 417), mp3_frame(0xFD, 0x90, 417)}), 8ull << 30,
       "none"},
      {"bitrate index 15 ends the walk", concat({mp3_file(20), mp3_frame(0xFB, 0xF0, 417), mp3_file(5)}), 8ull << 30,
       "mp3 " + std::to_string(kFirst + 20 * kFrame) + " medium"},
      {"sample-rate index 3 ends the walk", concat({mp3_file(20), mp3_frame(0xFB, 0x9C, 417)}), 8ull << 30,
       "mp3 " + std::to_string(kFirst + 20 * kFrame) + " medium"},
      {"version bits 01 end the walk", concat({mp3_file(20), mp3_frame(0xEB, 0x90, 417)}), 8ull << 30,
       "mp3 " + std::to_string(kFirst + 20 * kFrame) + " medium"},
      {"the walk ends past the largest size, that frame included", mp3_file(40), kFirst + 25 * kFrame - 1, 
       "mp3 " + std::to_string(kFirst + 25 * kFrame) + " medium"},
      {"tag header cut", Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0}, 8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_mp3(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

TEST(Mp3, ReadErrors) {
  const Bytes file = mp3_file(200, true);
  // Where the last frame ends and the 128-byte ID3v1 tag begins: 30 + 200 * 417 = 83430.
  const uint64_t walked = kFirst + 200 * kFrame;
  struct Case {
    std::string name;
    uint64_t at;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"in a frame header", kFirst + 100 * kFrame + 1, "none"},
      {"in the ID3v1 tag's first bytes: the walk's own read there fails", walked + 1, "none"},
      {"past the bytes walked: no effect", walked + 50, "mp3 " + std::to_string(walked + 128) + " medium"},
      {"inside frame data: no effect", kFirst + 150 * kFrame + 100, "mp3 " + std::to_string(walked + 128) + " medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultySource src(file);
    src.fail_range(c.at, 1);
    EXPECT_EQ(describe(size_mp3(src, 0, 8ull << 30)), c.want);
  }
  // Short reads change nothing.
  {

  // Three bytes are fewer than a 4-byte frame header, so even one header takes several reads.
  FaultySource capped(file);
  capped.cap_per_read(3);
  EXPECT_EQ(describe(size_mp3(capped, 0, 8ull << 30)), "mp3 " + std::to_string(walked + 128) + " medium");
  }
}

// Fails the read calls whose numbers (from 0) are listed.
class FailReads final : public ByteSource {
 public:
  FailReads(Bytes data, std::set<uint64_t> fail) : inner_(std::move(data)), fail_(std::move(fail)) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    // The count goes up before the throw, so failed calls are numbered too; it is mutable because
    // read_at is const.
    if (fail_.count(count_++)) throw CoreError::os(EIO);
    return inner_.read_at(offset, out);
  }
  uint64_t reads() const { return count_; }

 private:
  MemorySource inner_;
  std::set<uint64_t> fail_;
  mutable uint64_t count_ = 0;
};

// A trailing ID3v1 tag whose read fails is not counted; the rest stands. The
// failing window read (read 1) makes every later read a separate call, so
// the tag read is the last one.
TEST(Mp3, UnreadableId3v1TagIsNotCounted) {
  const Bytes file = mp3_file(20, true);
  // The trial run must fail read 1 as well, or its call count would not match the second run's.
  // Numbers start at 0, so the last call is reads() - 1.
  FailReads dry(file, {1});
  EXPECT_EQ(describe(size_mp3(dry, 0, 8ull << 30)), "mp3 " + std::to_string(file.size()) + " medium");
  // A new source starts counting at 0 again. Losing the tag takes the size from 8498 to 8370.
  FailReads src(file, {1, dry.reads() - 1});
  EXPECT_EQ(describe(size_mp3(src, 0, 8ull << 30)), "mp3 " + std::to_string(file.size() - 128) + " medium");
}

}  // namespace
}  // namespace zelto::test
