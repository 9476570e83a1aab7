// The deep scan's search for lost partitions with its windows read side by
// side: the volumes found are those one thread taking window after window
// finds. Built under ThreadSanitizer too.

#include <gtest/gtest.h>

#include "partition/lost.hpp"
#include "scan/driver.hpp"
#include "source/spread.hpp"
#include "support/carve_builders.hpp"
#include "support/disk_builder.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::MiB;

std::vector<std::string> starts_and_lengths(const std::vector<PartInfo>& parts) {
  std::vector<std::string> out;
  for (const PartInfo& p : parts) out.push_back(std::to_string(p.start) + "+" + std::to_string(p.len));
  return out;
}

// Five NTFS boot sectors over ten 4 MiB windows: one across a window edge,
// one inside an earlier volume (passed over), one in the last window's last
// sector with its look-ahead.
TEST(LostWindows, TheVolumesFoundAreTheSameWithHelpersAsWithout) {
  test::SparseSource src(40 * MiB);
  src.put(MiB, test::ntfs_boot(2 * MiB));
  src.put(2 * MiB, test::ntfs_boot(MiB));          // inside the first: not a volume of its own
  src.put(8 * MiB - 512, test::ntfs_boot(9 * MiB));  // its boot sector at a window's end
  src.put(12 * MiB, test::ntfs_boot(MiB));           // inside the one before
  src.put(30 * MiB, test::ntfs_boot(4 * MiB));
  const std::vector<Gap> whole = {{0, 40 * MiB}};
  const std::vector<std::string> want = {"1048576+2097152", "8388096+9437184", "31457280+4194304"};

  set_spread_helpers(0);
  const std::vector<PartInfo> alone = scan_lost_partitions(src, whole, {});
  set_spread_helpers(~0u);
  EXPECT_EQ(starts_and_lengths(alone), want);
  EXPECT_EQ(starts_and_lengths(scan_lost_partitions(src, whole, {})), want);
}

// The same volumes found by a deep scan, whose search goes along carving's
// windows: the map, the files and their order do not depend on the threads.
TEST(LostWindows, ADeepScanFindsTheSameAlongCarvingWithHelpersAsWithout) {
  auto src = std::make_shared<test::SparseSource>(40 * MiB);
  src->put(MiB, test::ntfs_boot(2 * MiB));
  src->put(8 * MiB - 512, test::ntfs_boot(9 * MiB));  // its boot sector at a carving window's end
  src->put(30 * MiB, test::ntfs_boot(4 * MiB));
  src->put(20 * MiB, test::png_file(400));
  src->put(36 * MiB + 512, test::png_file(900));
  const auto scan = [&](unsigned helpers) {
    set_spread_helpers(helpers);
    test::RecordingSink sink;
    EXPECT_EQ(run_scan(src, ScanOptions{}, std::nullopt, {}, [] { return false; }, sink), std::nullopt);
    set_spread_helpers(~0u);
    std::vector<std::string> out;
    for (const Found& f : sink.found) out.push_back(f.name + "@" + std::to_string(f.size));
    EXPECT_FALSE(sink.layouts.empty());
    if (!sink.layouts.empty()) {
      const std::vector<std::string> parts = starts_and_lengths(sink.layouts.back().partitions);
      out.insert(out.end(), parts.begin(), parts.end());
    }
    return out;
  };
  const std::vector<std::string> alone = scan(0);
  EXPECT_EQ(scan(~0u), alone);
  EXPECT_EQ(std::count_if(alone.begin(), alone.end(), [](const std::string& s) { return s.find('+') != s.npos; }), 3);
}

}  // namespace
}  // namespace zelto
