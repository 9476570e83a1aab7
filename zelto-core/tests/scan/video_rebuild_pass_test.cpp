// The repair pass with this build's real video rebuild: ffmpeg's videos cut
// at their index, carved from a disk held in memory, come out as playable
// MP4 files whose pieces add up to their size and whose frames hash like the
// originals' (ffmpeg).

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "scan/driver.hpp"
#include "scan/repair.hpp"
#include "scan/video_repair.hpp"
#include "support/carve_pass.hpp"
#include "support/found_bytes.hpp"
#include "support/recording_sink.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

fs::path video(const std::string& name) { return test::video_fixture(name); }

// Everything before the top-level moov box.
Bytes headless(const Bytes& f) {
  for (uint64_t pos = 0; pos + 8 <= f.size();) {
    const uint64_t size = be32(f, pos);
    if (std::memcmp(&f[pos + 4], "moov", 4) == 0) return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(pos));
    if (size < 8) break;
    pos += size;
  }
  ADD_FAILURE() << "no moov";
  return {};
}

std::vector<std::string> frame_hashes(const fs::path& p) {
  std::string out = test::run("ffmpeg -nostdin -v error -i '" + p.string() +
                              "' -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
  std::vector<std::string> hashes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
  return hashes;
}

using RebuildPass = test::CarvePass;

struct Case {
  const char* name;
  const char* hit_ext;  // what carving called it
  bool reference;       // the intact original given as a reference video
  const char* fps;      // as the note writes it
};

TEST(VideoRebuildPass, CarvedVideosBecomePlayableMp4s) {
  test::require_tool("ffmpeg");
  ASSERT_FALSE(video_rebuilder().empty());
  const Case cases[] = {
      {"mov", "mov", true, "30.0"},           // a mov hit becomes an mp4
      {"h264-720", "mp4", true, "30.0"},      // 29.97 written as 30.0
      {"h264-inband", "m4v", false, "24.0"},  // no donor needed, none given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path original = video(c.name);
    const Bytes cut = headless(test::read_file(original));
    Bytes disk = test::random_bytes(1 << 16, 3);
    const uint64_t start = disk.size();
    disk.insert(disk.end(), cut.begin(), cut.end());
    disk.resize(disk.size() + (1 << 16), 0);
    auto src = std::make_shared<MemorySource>(disk);
    RebuildPass p(src);
    p.sink.on_carve_hit(start, CarveHit{c.hit_ext, cut.size(), Confidence::Low});
    const uint64_t id = p.job.found.at(0).id;
    std::vector<CodecConfigPtr> references;
    if (c.reference) references = reference_configs({original.string()}, video_rebuilder());
    ASSERT_EQ(references.size(), c.reference ? 1u : 0u);
    run_repair_pass(p.sink, references, video_rebuilder());
    ASSERT_EQ(p.job.updated.size(), 1u);
    const Found& f = p.job.updated[0];
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.ext, "mp4");
    EXPECT_EQ(f.name, "arquivo_" + std::to_string(id) + ".mp4");
    EXPECT_EQ(f.confidence, Confidence::Medium);
    const auto want = frame_hashes(original);
    EXPECT_EQ(f.note, "índice (moov) reconstruído: " + std::to_string(want.size()) + " quadros " +
                          test::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
                                    "csv=s=x:p=0 '" + original.string() + "' | tr -d '\\n'") +
                          " a " + c.fps + " fps, sem áudio; ajuste de tempo aproximado");
    // The four pieces add up to the size, and the bytes they give play.
    const auto& parts = std::get<DataLoc::Parts>(f.data.v).parts;
    ASSERT_EQ(parts.size(), 4u);
    uint64_t sum = 0;
    sum += std::get<Part::Bytes>(parts[0].v).bytes.size();
    sum += std::get<Part::Bytes>(parts[1].v).bytes.size();
    sum += std::get<Part::Run>(parts[2].v).len;
    sum += std::get<Part::Bytes>(parts[3].v).bytes.size();
    EXPECT_EQ(f.size, sum);
    test::TempDir tmp;
    const Bytes bytes = test::found_bytes(*src, f);
    ASSERT_EQ(bytes.size(), f.size);
    test::write_file(tmp / "rebuilt.mp4", bytes);
    EXPECT_EQ(test::run("ffmpeg -nostdin -v error -i '" + (tmp / "rebuilt.mp4").string() + "' -f null - 2>&1"), "");
    EXPECT_EQ(frame_hashes(tmp / "rebuilt.mp4"), want);
  }
}

// A headless video between complete videos of the same camera settings:
// the nearest was recorded at another picture size, so its parameter sets do
// not read this video's pictures; the farther one's do. With only the wrong
// one on the disk the video stays as carved, at low. H.265 tells the size by
// the slices' entry points; H.264 (320x240 and 640x480, with AAC, both ways)
// only by the key picture's slice data. The H.264 videos' AAC track comes
// back with the fitting donor's audio configuration.
TEST(VideoRebuildPass, TakesTheNearestDonorThatFits) {
  test::require_tool("ffmpeg");
  struct Case {
    const char* victim;
    const char* wrong;
    const char* right;
    const char* size;
    const char* fps;
    bool in_order;  // H.264 carries composition offsets: frames compared in order
    const char* sound;  // as the note says it
  };
  const Case cases[] = {
      {"h265-25", "h265-720-donor", "h265-25-sibling", "640x360", "25.0", false, "sem áudio"},
      {"h264-aac", "h264-aac-640", "h264-aac-sibling", "320x240", "30.0", true, "com áudio"},
      {"h264-aac-640", "h264-aac", "h264-aac-640-sibling", "640x480", "30.0", true, "com áudio"},
  };
  for (const Case& c : cases) {
    const fs::path original = video(c.victim);
    const Bytes cut = headless(test::read_file(original));
    const Bytes wrong = test::read_file(video(c.wrong));
    const Bytes right = test::read_file(video(c.right));
    for (const bool with_right : {true, false}) {
      SCOPED_TRACE(std::string(c.victim) + (with_right ? ": a fitting donor farther away" : ": only the other size's donor"));
      Bytes disk = test::random_bytes(1 << 14, 5);
      const uint64_t start = disk.size();
      disk.insert(disk.end(), cut.begin(), cut.end());
      disk.resize((disk.size() + 4095) / 4096 * 4096, 0);
      const uint64_t wrong_at = disk.size();
      disk.insert(disk.end(), wrong.begin(), wrong.end());
      disk.resize((disk.size() + 4095) / 4096 * 4096 + (1 << 16), 0);
      const uint64_t right_at = disk.size();
      if (with_right) disk.insert(disk.end(), right.begin(), right.end());
      disk.resize(disk.size() + 4096, 0);
      auto src = std::make_shared<MemorySource>(disk);
      RebuildPass p(src);
      p.sink.on_carve_hit(start, CarveHit{"mp4", cut.size(), Confidence::Low});
      p.sink.on_carve_hit(wrong_at, CarveHit{"mp4", wrong.size(), Confidence::High});
      if (with_right) p.sink.on_carve_hit(right_at, CarveHit{"mp4", right.size(), Confidence::High});
      run_repair_pass(p.sink, {}, video_rebuilder());
      if (!with_right) {
        EXPECT_TRUE(p.job.updated.empty());
        EXPECT_EQ(p.job.found.at(0).confidence, Confidence::Low);
        continue;
      }
      ASSERT_EQ(p.job.updated.size(), 1u);
      const Found& f = p.job.updated[0];
      EXPECT_EQ(f.confidence, Confidence::Medium);
      const auto want = frame_hashes(original);
      EXPECT_EQ(f.note, "índice (moov) reconstruído: " + std::to_string(want.size()) + " quadros " + c.size + " a " +
                            c.fps + " fps, " + c.sound + "; ajuste de tempo aproximado");
      // ffmpeg decodes every frame of it, and they are the original's.
      test::TempDir tmp;
      test::write_file(tmp / "rebuilt.mp4", test::found_bytes(*src, f));
      if (c.in_order)
        EXPECT_EQ(test::run("ffmpeg -nostdin -v error -i '" + (tmp / "rebuilt.mp4").string() + "' -f null - 2>&1"), "");
      auto ours = frame_hashes(tmp / "rebuilt.mp4");
      auto theirs = want;
      if (!c.in_order) {
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
      }
      EXPECT_EQ(ours, theirs);
    }
  }
}

}  // namespace
}  // namespace zelto
