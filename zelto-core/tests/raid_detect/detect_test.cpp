// Discovery finds the geometry of members striped by striper.py from real
// disk images (GPT with NTFS and FAT32, FAT16 or a large FAT32; MBR with a
// sparse FAT32; bare ext4, XFS, Btrfs, HFS+ and APFS volumes), given in a
// shuffled order, whole or with disks missing; the scoring rules on
// hand-built volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "raid_detect/detect.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t KiB = 1024;

const fs::path& ntfs_fat_image() {
  static const fs::path img = test::cached_fixture(
      "raid-ntfs-fat32.img", {"zelto-core/tests/raid/make_image.sh"}, [](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"sgdisk", "mkntfs", "mkfs.fat", "mcopy"}) test::require_tool(t);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid/make_image.sh") + " " + test::shell_quoted(out) + " >" +
                  test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return img;
}

// A bare ext4 volume with a small tree of folders and files.
const fs::path& ext4_image() {
  static const fs::path img = test::cached_fixture(
      "raid-ext4.img", {"zelto-core/tests/raid_detect/detect_test.cpp"}, [](const fs::path& tmp, const fs::path& out) {
        test::require_tool("mkfs.ext4");
        const fs::path tree = tmp / "tree";
        for (int d = 0; d < 12; ++d) {
          for (int f = 0; f < 20; ++f) {
            test::write_text(tree / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"),
                             std::string(3000 + 97 * f, static_cast<char>('a' + d)));
          }
        }
        test::run("mkfs.ext4 -q -F -b 4096 -d " + test::shell_quoted(tree) + " " + test::shell_quoted(out) + " 24M >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return img;
}

// The MBR disk of 40 MiB with a FAT32 partition (and the ext4 volume) that
// the md tests put into arrays: sparse, a few photos and texts.
const fs::path& array_content_fat32() {
  static const fs::path img = test::cached_fixture(
      "array-content-fat32.img", {"zelto-core/tests/assemble/make_array_content.sh"},
      [](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"sfdisk", "mkfs.fat", "mcopy", "cjpeg"}) test::require_tool(t);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/assemble/make_array_content.sh") +
                  " fat32 " + test::shell_quoted(out) + " >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return img;
}

// The members striper.py makes of an image (m0, m1, ... in role order, their
// empty stretches left as holes), cached under `name` with the image's own
// recipe files.
fs::path striped_set(const std::string& name, const fs::path& image, std::vector<std::string> recipe,
                     const std::string& level, size_t n, uint64_t chunk) {
  recipe.push_back("zelto-core/tests/raid/striper.py");
  return test::cached_fixture(
      name + "-" + level + "-" + std::to_string(n) + "-" + std::to_string(chunk / KiB) + ".d", recipe,
      [&](const fs::path&, const fs::path& out) {
        test::require_tool("fallocate");
        test::run("python3 " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid/striper.py") + " " +
                  test::shell_quoted(image) + " " + test::shell_quoted(out) + " " + level + " " + std::to_string(n) +
                  " " + std::to_string(chunk));
        for (size_t i = 0; i < n; ++i) test::run("fallocate -d " + test::shell_quoted(out / ("m" + std::to_string(i))));
      });
}

// The members of a striped set, given in the order `order`: given[order[r]]
// is the member of role r.
std::vector<SourcePtr> given_in_order(const fs::path& set, const std::vector<uint64_t>& order) {
  std::vector<SourcePtr> given(order.size());
  for (size_t role = 0; role < order.size(); ++role)
    given[order[role]] = open_file_source((set / ("m" + std::to_string(role))).string());
  return given;
}

// Members striped from `image`, returned in the order given: given[order[r]]
// is the member of role r.
std::vector<SourcePtr> striped(const fs::path& image, const std::string& level, size_t n, uint64_t chunk,
                               const std::vector<uint64_t>& order) {
  const bool ext = image == ext4_image();
  const fs::path set = ext ? striped_set("raid-ext4", image, {"zelto-core/tests/raid_detect/detect_test.cpp"}, level, n, chunk)
                           : striped_set("raid-ntfs-fat32", image, {"zelto-core/tests/raid/make_image.sh"}, level, n, chunk);
  return given_in_order(set, order);
}

struct Truth {
  const char* name;
  bool ext;
  const char* level;
  RaidLevel rl;
  std::vector<uint64_t> order;
};

class Discovery : public ::testing::TestWithParam<Truth> {};

TEST_P(Discovery, RanksTheTruthFirst) {
  const Truth& t = GetParam();
  const auto members = striped(t.ext ? ext4_image() : ntfs_fat_image(), t.level, t.order.size(), 64 * KiB, t.order);
  const auto found = detect_raid_params(members, {});
  ASSERT_FALSE(found.empty());
  const RaidCandidate& best = found.front();
  EXPECT_EQ(best.level, t.rl);
  EXPECT_EQ(best.chunk, 64 * KiB);
  EXPECT_EQ(best.layout, RaidLayout::LeftSymmetric);
  EXPECT_EQ(best.order, t.order);
  std::string top;
  for (const auto& c : found)
    top += describe_raid_candidate(c) + " " + std::to_string(c.score) + (c.confirmed ? " confirmed" : "") + "\n";
  // The truth is alone at the top: the assembly takes it.
  const auto chosen = choose_raid_candidate(found, {});
  ASSERT_TRUE(std::holds_alternative<RaidCandidate>(chosen)) << std::get<std::string>(chosen) << "\n" << top;
  EXPECT_EQ(std::get<RaidCandidate>(chosen), best);
  EXPECT_TRUE(best.confirmed) << top;
}

INSTANTIATE_TEST_SUITE_P(Raid, Discovery,
                         ::testing::Values(Truth{"r5_three", false, "r5", RaidLevel::R5, {2, 0, 1}},
                                           Truth{"r5_four", false, "r5", RaidLevel::R5, {3, 1, 0, 2}},
                                           Truth{"r5_ext4", true, "r5", RaidLevel::R5, {1, 2, 0}},
                                           Truth{"r0_four", false, "r0", RaidLevel::R0, {1, 3, 2, 0}},
                                           Truth{"r6_four", false, "r6", RaidLevel::R6, {0, 2, 3, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryRules, IdenticalDisksAreAMirror) {
  const Bytes disk = test::read_file(ntfs_fat_image());
  const std::vector<SourcePtr> members = {std::make_shared<MemorySource>(disk), std::make_shared<MemorySource>(disk)};
  const auto found = detect_raid_params(members, {});
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().level, RaidLevel::R1);
  EXPECT_EQ(found.front().order, (std::vector<uint64_t>{0, 1}));
  EXPECT_GT(found.front().score, score_raid_candidate(members[0]));
}

TEST(DiscoveryRules, SmallMembersAndTooManyDisks) {
  const Bytes big = test::random_bytes(2 << 20, 1);
  std::vector<SourcePtr> members = {std::make_shared<MemorySource>(big),
                                    std::make_shared<MemorySource>(Bytes((1 << 20) - 1, 1))};
  EXPECT_TRUE(detect_raid_params(members, {}).empty());
  EXPECT_TRUE(detect_raid_params({members[0]}, {}).empty());

  // Eight disks: refused at once, before any read.
  std::atomic<int> asked{0};
  std::vector<SourcePtr> eight(8, std::make_shared<MemorySource>(big));
  const std::string text = test::error_of([&] { detect_raid_params(eight, [&] { return ++asked, false; }); });
  EXPECT_EQ(text,
            "a busca da geometria do RAID experimenta todas as ordens dos discos e vai até 6 discos; com 8 discos, "
            "informe a ordem dos discos");
  EXPECT_EQ(asked.load(), 0);
}

TEST(DiscoveryRules, StopCheckEndsTheSearch) {
  const auto members = striped(ntfs_fat_image(), "r5", 3, 64 * KiB, {0, 1, 2});
  int asked = 0;
  const auto found = detect_raid_params(members, [&] { return ++asked > 5; });
  EXPECT_EQ(asked, 6);
  // Only the five geometries built before the stop: 4 KiB chunks, never the
  // truth (64 KiB), which comes long after.
  EXPECT_LE(found.size(), 5u);
  for (const auto& c : found) EXPECT_EQ(c.chunk, 4 * KiB);
}

TEST(DiscoveryRules, OrdersAndRanking) {
  EXPECT_EQ(member_orders(3), (std::vector<std::vector<uint64_t>>{
                                  {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}));
  EXPECT_EQ(member_orders(5).size(), 120u);
  std::vector<RaidCandidate> many;
  for (int i = 0; i < 14; ++i) many.push_back({{static_cast<uint64_t>(i)}, 4096, i % 3 == 0 ? 2.0 : 1.0});
  const auto best = keep_best_candidates(many);
  ASSERT_EQ(best.size(), 10u);
  const std::vector<uint64_t> expect = {0, 3, 6, 9, 12, 1, 2, 4, 5, 7};
  for (size_t i = 0; i < best.size(); ++i) EXPECT_EQ(best[i].order[0], expect[i]) << i;
}

// A bare NTFS volume whose MFT records 0, 1, 2, 3 and 5 carry their own
// numbers and whose other checked records are zero.
TEST(DiscoveryRules, NtfsRecordCheck) {
  Bytes vol(4 << 20, 0);
  std::memcpy(vol.data() + 3, "NTFS    ", 8);
  const uint16_t bps = 512;
  std::memcpy(vol.data() + 11, &bps, 2);
  vol[13] = 8;                                  // 4 KiB clusters
  const uint64_t sectors = vol.size() / 512 - 1;
  std::memcpy(vol.data() + 40, &sectors, 8);
  const uint64_t mft_cluster = 4;
  std::memcpy(vol.data() + 48, &mft_cluster, 8);
  vol[64] = static_cast<uint8_t>(-10);          // 1 KiB records
  vol[510] = 0x55;
  vol[511] = 0xAA;
  for (uint32_t k : {0u, 1u, 2u, 3u, 5u}) {
    uint8_t* rec = vol.data() + 16384 + k * 1024;
    std::memcpy(rec, "FILE", 4);
    std::memcpy(rec + 44, &k, 4);
  }
  auto src = std::make_shared<MemorySource>(vol);
  EXPECT_DOUBLE_EQ(score_raid_candidate(src), 11.5);
  // One record carrying a wrong number: 1 + 10 × 4/5.
  const uint32_t wrong = 7;
  std::memcpy(vol.data() + 16384 + 2 * 1024 + 44, &wrong, 4);
  EXPECT_DOUBLE_EQ(score_raid_candidate(std::make_shared<MemorySource>(vol)), 9.5);
  // No record examined at all: 1 + 0.5.
  std::fill(vol.begin() + 16384, vol.begin() + 16384 + 8 * 1024, 0);
  EXPECT_DOUBLE_EQ(score_raid_candidate(std::make_shared<MemorySource>(vol)), 1.5);
  // A boot sector giving records of one byte (clusters per record 0) over a
  // table whose first bytes say "FILE": no table the check can read (it read
  // four bytes of a one-byte record).
  vol[64] = 0;
  std::memcpy(vol.data() + 16384, "FILE", 4);
  EXPECT_DOUBLE_EQ(score_raid_candidate(std::make_shared<MemorySource>(vol)), 0.5);
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// A GPT disk with one FAT partition of `mib` MiB and `bits` bits
// (make_gpt_fat.sh).
fs::path gpt_fat_image(int mib, int bits) {
  return test::cached_fixture(
      "raid-gpt-fat" + std::to_string(bits) + "-" + std::to_string(mib) + ".img",
      {"zelto-core/tests/raid_detect/make_gpt_fat.sh"}, [&](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"sgdisk", "mkfs.fat", "mcopy", "cjpeg"}) test::require_tool(t);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid_detect/make_gpt_fat.sh") +
                  " " + test::shell_quoted(out) + " " + std::to_string(mib) + " " + std::to_string(bits) + " >" +
                  test::shell_quoted(tmp / "log") + " 2>&1");
      });
}

std::vector<SourcePtr> gpt_fat_members(int mib, int bits, const std::string& level, size_t n,
                                       const std::vector<uint64_t>& order) {
  const std::string name = "raid-gpt-fat" + std::to_string(bits) + "-" + std::to_string(mib);
  return given_in_order(
      striped_set(name, gpt_fat_image(mib, bits), {"zelto-core/tests/raid_detect/make_gpt_fat.sh"}, level, n, 64 * KiB),
      order);
}

std::string listing(const std::vector<RaidCandidate>& found) {
  std::string s;
  for (const auto& c : found)
    s += describe_raid_candidate(c) + " " + std::to_string(c.score) + (c.confirmed ? " confirmada" : "") + " " +
         std::to_string(c.matched) + "/" + std::to_string(c.mismatched) + "\n";
  return s;
}

// Discovery on the members; the geometry assembly would take, which must be
// RAID 5 of 64 KiB, left-symmetric, in `order`, from the disks' start.
void expect_found(const std::vector<SourcePtr>& members, const std::vector<uint64_t>& order) {
  const auto found = detect_raid_params(members, {});
  const auto chosen = choose_raid_candidate(found, {});
  ASSERT_TRUE(std::holds_alternative<RaidCandidate>(chosen)) << std::get<std::string>(chosen) << "\n" << listing(found);
  const RaidCandidate& best = std::get<RaidCandidate>(chosen);
  EXPECT_EQ(best.level, RaidLevel::R5) << listing(found);
  EXPECT_EQ(best.chunk, 64 * KiB) << listing(found);
  EXPECT_EQ(best.layout, RaidLayout::LeftSymmetric) << listing(found);
  EXPECT_EQ(best.order, order) << listing(found);
  EXPECT_EQ(best.data_offset, 0u);
}

// Common arrays whose file systems all scored alike by their kind alone:
// the content checks make the right chunk, layout and order win, also when
// the partition entry runs far past what discovery copies of each disk, and
// when the array is so sparse that a wrong parity layout reads every
// directory and table as well as the right one (only file data tell them
// apart).
TEST(DiscoveryContent, FatArraysFindTheirGeometry) {
  {
    SCOPED_TRACE("GPT FAT32 of 200 MiB");
    expect_found(gpt_fat_members(200, 32, "r5", 3, {1, 2, 0}), {1, 2, 0});
  }
  {
    SCOPED_TRACE("MBR FAT32 of 39 MiB, sparse");
    const fs::path set = striped_set("array-content-fat32", array_content_fat32(),
                                     {"zelto-core/tests/assemble/make_array_content.sh"}, "r5", 3, 64 * KiB);
    expect_found(given_in_order(set, {2, 0, 1}), {2, 0, 1});
  }
}

// A volume made by a file system's own tool (make_fs_image.sh), cached.
fs::path made_volume(const std::string& kind, const std::vector<const char*>& tools) {
  return test::cached_fixture(
      "raid-fs-" + kind + ".img", {"zelto-core/tests/raid_detect/make_fs_image.sh"},
      [&](const fs::path& tmp, const fs::path& out) {
        for (const char* t : tools) test::require_tool(t);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid_detect/make_fs_image.sh") +
                  " " + kind + " " + test::shell_quoted(out) + " >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
}

struct MadeVolume {
  const char* kind;
  std::vector<const char*> tools;
};

class DiscoveryByFileSystem : public ::testing::TestWithParam<MadeVolume> {};

// A volume made by each file system's own tool in a RAID 5: its own content
// check finds the geometry, where every kind but ext and NTFS used to score
// alike whatever the chunk (and the smallest chunk won).
TEST_P(DiscoveryByFileSystem, FindsItsGeometry) {
  const MadeVolume& c = GetParam();
  const fs::path set = striped_set("raid-fs-" + std::string(c.kind), made_volume(c.kind, c.tools),
                                   {"zelto-core/tests/raid_detect/make_fs_image.sh"}, "r5", 3, 64 * KiB);
  expect_found(given_in_order(set, {1, 2, 0}), {1, 2, 0});
}

INSTANTIATE_TEST_SUITE_P(Made, DiscoveryByFileSystem,
                         ::testing::Values(MadeVolume{"xfs", {"mkfs.xfs"}}, MadeVolume{"btrfs", {"mkfs.btrfs"}},
                                           MadeVolume{"hfsplus", {"xorriso", "mmls"}}),
                         [](const auto& info) { return std::string(info.param.kind); });

// An empty APFS container (mkapfs) holds its few objects in stretches so
// sparse that several geometries read them all alike, and discovery refuses
// it as ambiguous. Its check still tells the right geometry (a RAID 0 of
// four disks, whose copies reach the object map 78 MiB in) from a wrong
// chunk size or disk order: only the right one reads every object whole.
TEST(DiscoveryContent, ApfsCheckTellsTheRightGeometry) {
  const fs::path set = striped_set("raid-fs-apfs", made_volume("apfs", {"mkapfs"}),
                                   {"zelto-core/tests/raid_detect/make_fs_image.sh"}, "r0", 4, 64 * KiB);
  const std::vector<SourcePtr> disks = given_in_order(set, {0, 1, 2, 3});
  const auto score = [&](uint64_t chunk, std::vector<uint64_t> order) {
    RaidCandidate c;
    c.order = std::move(order);
    c.chunk = chunk;
    c.level = RaidLevel::R0;
    auto built = raid_source_new(raid_params_with_members(c, disks));
    EXPECT_TRUE(std::holds_alternative<RaidSourcePtr>(built));
    return score_raid_volume(std::get<RaidSourcePtr>(built), 4 * chunk);
  };
  const RaidVolumeScore right = score(64 * KiB, {0, 1, 2, 3});
  EXPECT_TRUE(right.confirmed);
  EXPECT_GE(right.matched, 6u);
  EXPECT_EQ(right.mismatched, 0u);
  const struct {
    const char* name;
    uint64_t chunk;
    std::vector<uint64_t> order;
  } wrong[] = {
      {"32 KiB", 32 * KiB, {0, 1, 2, 3}},
      {"128 KiB", 128 * KiB, {0, 1, 2, 3}},
      {"second and third disks swapped", 64 * KiB, {0, 2, 1, 3}},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.name);
    const RaidVolumeScore s = score(w.chunk, w.order);
    EXPECT_TRUE(s.matched < right.matched || s.mismatched > 0) << s.matched << "/" << s.mismatched;
  }
}

// Disks of an array with disks missing and no metadata (a GPT disk with a
// FAT16 partition): discovery finds the degraded array, the missing
// positions included.
TEST(DiscoveryContent, MissingDisksAreFound) {
  struct Case {
    const char* name;
    const char* level;
    RaidLevel rl;
    size_t disks;
    std::vector<size_t> missing;  // roles left out
  };
  const Case cases[] = {
      {"RAID 5 without its second disk", "r5", RaidLevel::R5, 3, {1}},
      {"RAID 5 without its first disk", "r5", RaidLevel::R5, 3, {0}},
      {"RAID 6 without one disk", "r6", RaidLevel::R6, 4, {2}},
      {"RAID 6 without two disks", "r6", RaidLevel::R6, 4, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> identity;
    for (size_t i = 0; i < c.disks; ++i) identity.push_back(i);
    const auto all = gpt_fat_members(14, 16, c.level, c.disks, identity);
    std::vector<SourcePtr> given;
    std::vector<uint64_t> truth;
    for (size_t role = 0; role < c.disks; ++role) {
      if (std::find(c.missing.begin(), c.missing.end(), role) != c.missing.end()) {
        truth.push_back(kRaidSlotMissing);
        continue;
      }
      truth.push_back(given.size());
      given.push_back(all[role]);
    }
    const auto found = detect_raid_params(given, {});
    const auto chosen = choose_raid_candidate(found, {});
    ASSERT_TRUE(std::holds_alternative<RaidCandidate>(chosen)) << std::get<std::string>(chosen) << "\n" << listing(found);
    const RaidCandidate& best = std::get<RaidCandidate>(chosen);
    EXPECT_EQ(best.level, c.rl) << listing(found);
    EXPECT_EQ(best.chunk, 64 * KiB);
    EXPECT_EQ(best.layout, RaidLayout::LeftSymmetric);
    EXPECT_EQ(best.order, truth) << listing(found);
  }
}

}  // namespace
}  // namespace zelto
