// Discovery finds the geometry of members striped by striper.py from real
// disk images (GPT with NTFS and FAT32; a bare ext4 volume), given in a
// shuffled order; the scoring rules on hand-built volumes.
#include <gtest/gtest.h>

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

// Members striped from `image`, returned in the order given: given[order[r]]
// is the member of role r.
std::vector<SourcePtr> striped(const test::TempDir& dir, const fs::path& image, const std::string& level, size_t n,
                               uint64_t chunk, const std::vector<uint64_t>& order) {
  test::run("python3 " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid/striper.py") + " " + test::shell_quoted(image) + " " +
            test::shell_quoted(dir.path()) + " " + level + " " + std::to_string(n) + " " + std::to_string(chunk));
  std::vector<SourcePtr> given(n);
  for (size_t role = 0; role < n; ++role) {
    given[order[role]] = std::make_shared<MemorySource>(test::read_file(dir / ("m" + std::to_string(role))));
  }
  return given;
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
  test::TempDir dir;
  const auto members =
      striped(dir, t.ext ? ext4_image() : ntfs_fat_image(), t.level, t.order.size(), 64 * KiB, t.order);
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
  test::TempDir dir;
  const auto members = striped(dir, ntfs_fat_image(), "r5", 3, 64 * KiB, {0, 1, 2});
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
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// The members of a three-disk RAID 5 (64 KiB, left-symmetric) over a GPT disk
// with a 200 MiB FAT32 partition, cached with their empty stretches left as
// holes.
const fs::path& gpt_fat_members() {
  static const fs::path dir = test::cached_fixture(
      "raid5-gpt-fat200.d", {"zelto-core/tests/raid_detect/make_gpt_fat.sh", "zelto-core/tests/raid/striper.py"},
      [](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"sgdisk", "mkfs.fat", "mcopy", "fallocate"}) test::require_tool(t);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid_detect/make_gpt_fat.sh") + " " +
                  test::shell_quoted(tmp / "disk.img") + " >" + test::shell_quoted(tmp / "log") + " 2>&1");
        fs::create_directories(tmp / "m");
        test::run("python3 " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid/striper.py") + " " +
                  test::shell_quoted(tmp / "disk.img") + " " + test::shell_quoted(tmp / "m") + " r5 3 65536");
        for (int i = 0; i < 3; ++i) test::run("fallocate -d " + test::shell_quoted(tmp / "m" / ("m" + std::to_string(i))));
        fs::rename(tmp / "m", out);
      });
  return dir;
}

std::string listing(const std::vector<RaidCandidate>& found) {
  std::string s;
  for (const auto& c : found)
    s += describe_raid_candidate(c) + " " + std::to_string(c.score) + (c.confirmed ? " confirmada" : "") + "\n";
  return s;
}

// Common arrays whose file systems all score alike by their kind alone: the
// content checks make the right chunk, layout and order win, also when the
// partition entry runs far past what discovery copies of each disk.
TEST(DiscoveryContent, FatArraysFindTheirGeometry) {
  struct Case {
    std::string name;
    std::vector<SourcePtr> members;
    std::vector<uint64_t> order;
  };
  test::TempDir dir;
  std::vector<Case> cases;
  std::vector<SourcePtr> big;
  for (uint64_t role : {2, 0, 1}) big.push_back(open_file_source((gpt_fat_members() / ("m" + std::to_string(role))).string()));
  // given[order[r]] is role r: role 0 is given third, role 1 first, role 2 second.
  cases.push_back({"GPT FAT32 of 200 MiB", big, {1, 2, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = detect_raid_params(c.members, {});
    const auto chosen = choose_raid_candidate(found, {});
    ASSERT_TRUE(std::holds_alternative<RaidCandidate>(chosen)) << std::get<std::string>(chosen) << "\n" << listing(found);
    const RaidCandidate& best = std::get<RaidCandidate>(chosen);
    EXPECT_EQ(best.level, RaidLevel::R5);
    EXPECT_EQ(best.chunk, 64 * KiB);
    EXPECT_EQ(best.layout, RaidLayout::LeftSymmetric);
    EXPECT_EQ(best.order, c.order) << listing(found);
    EXPECT_EQ(best.data_offset, 0u);
  }
}

// Disks of an array with disks missing and no metadata: discovery either
// finds the degraded array (the missing position included) or refuses with
// its reason; it never answers another geometry.
TEST(DiscoveryContent, MissingDisksAreFoundOrRefusedNeverGuessed) {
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
    test::TempDir dir;
    std::vector<uint64_t> identity;
    for (size_t i = 0; i < c.disks; ++i) identity.push_back(i);
    const auto all = striped(dir, ntfs_fat_image(), c.level, c.disks, 64 * KiB, identity);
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
    if (auto* why = std::get_if<std::string>(&chosen)) {
      EXPECT_EQ(why->rfind("não foi possível descobrir os parâmetros do RAID", 0), 0u) << *why;
      ADD_FAILURE() << "refused: " << *why << "\n" << listing(found);
      continue;
    }
    const RaidCandidate& best = std::get<RaidCandidate>(chosen);
    EXPECT_EQ(best.level, c.rl) << listing(found);
    EXPECT_EQ(best.chunk, 64 * KiB);
    EXPECT_EQ(best.layout, RaidLayout::LeftSymmetric);
    EXPECT_EQ(best.order, truth) << listing(found);
  }
}

}  // namespace
}  // namespace zelto
