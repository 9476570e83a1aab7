// Whole disk images (GPT with NTFS and FAT32, made by sgdisk, mkntfs and
// mkfs.fat) split into members by striper.py, an md-style striper written
// apart from the array source, then read back through the array: healthy,
// with members missing, and with a short member.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "raid/raid_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;


const fs::path& disk_image() {
  static const fs::path img = test::cached_fixture(
      "raid-ntfs-fat32.img", {"zelto-core/tests/raid/make_image.sh"}, [](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"sgdisk", "mkntfs", "mkfs.fat", "mcopy"}) test::require_tool(t);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid/make_image.sh") + " " + test::shell_quoted(out) + " >" +
                  test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return img;
}

const Bytes& image_bytes() {
  static const Bytes b = test::read_file(disk_image());
  return b;
}

struct Case {
  const char* name;
  const char* level;  // as striper.py names it
  RaidLevel rl;
  size_t n;
  uint64_t chunk;
  RaidLayout layout;
  uint32_t near = 1, far = 1;
  bool offset = false;
  // Member sets to leave out, each read back on its own.
  std::vector<std::vector<size_t>> missing = {};
};

const char* layout_name(RaidLayout l) {
  static const char* names[] = {"left-asymmetric", "right-asymmetric", "left-symmetric",
                                "right-symmetric", "parity-first",     "parity-last"};
  return names[static_cast<size_t>(l)];
}

std::vector<SourcePtr> stripe(const Case& c, const fs::path& dir) {
  std::string cmd = "python3 " + test::shell_quoted(test::source_dir() / "zelto-core/tests/raid/striper.py") + " " +
                    test::shell_quoted(disk_image()) + " " + test::shell_quoted(dir) + " " + c.level + " " + std::to_string(c.n) + " " +
                    std::to_string(c.chunk) + " " + layout_name(c.layout) + " --near " + std::to_string(c.near) +
                    " --far " + std::to_string(c.far) + (c.offset ? " --offset" : "");
  test::run(cmd);
  std::vector<SourcePtr> members;
  for (size_t i = 0; i < c.n; ++i) members.push_back(open_file_source((dir / ("m" + std::to_string(i))).string()));
  return members;
}

RaidSourcePtr array_of(const Case& c, const std::vector<SourcePtr>& members, const std::vector<size_t>& missing) {
  RaidParams p;
  for (size_t i = 0; i < members.size(); ++i) {
    const bool gone = std::find(missing.begin(), missing.end(), i) != missing.end();
    p.members.push_back({gone ? nullptr : members[i], 0});
  }
  p.level = c.rl;
  p.chunk = c.chunk;
  p.layout = c.layout;
  p.near = c.near;
  p.far = c.far;
  p.offset_layout = c.offset;
  auto r = raid_source_new(std::move(p));
  if (auto* text = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << *text;
    return nullptr;
  }
  return std::get<RaidSourcePtr>(r);
}

// The array reads the image, then zeros up to its end; read in pieces of an
// odd length so that they start and end inside chunks.
void expect_reads_image(const ByteSource& raid, const std::string& what) {
  const Bytes& img = image_bytes();
  ASSERT_GE(raid.size(), img.size()) << what;
  const uint64_t piece = 3 * MiB + 4097;
  Bytes buf(piece);
  Bytes expected(4096);
  for (uint64_t off = 0; off < raid.size(); off += piece) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, raid.size() - off));
    ASSERT_EQ(raid.read_at(off, std::span(buf.data(), want)), want) << what << " at " << off;
    // Compared a block at a time; only a differing block is searched bytewise.
    for (size_t at = 0; at < want; at += 4096) {
      const size_t len = std::min<size_t>(4096, want - at);
      std::fill(expected.begin(), expected.end(), uint8_t{0});
      const uint64_t pos = off + at;
      if (pos < img.size()) {
        const size_t have = static_cast<size_t>(std::min<uint64_t>(len, img.size() - pos));
        std::memcpy(expected.data(), img.data() + pos, have);
      }
      if (std::memcmp(buf.data() + at, expected.data(), len) == 0) continue;
      size_t i = 0;
      while (buf[at + i] == expected[i]) ++i;
      FAIL() << what << ": byte " << pos + i << " reads " << int(buf[at + i]) << ", image has " << int(expected[i]);
    }
  }
}

class Striped : public ::testing::TestWithParam<Case> {};

TEST_P(Striped, ReadsTheImageBackHealthyAndDegraded) {
  const Case& c = GetParam();
  test::TempDir dir;
  const auto members = stripe(c, dir.path());
  auto healthy = array_of(c, members, {});
  ASSERT_TRUE(healthy);
  expect_reads_image(*healthy, "healthy");
  for (const auto& missing : c.missing) {
    std::string what = "without member";
    for (size_t m : missing) what += " " + std::to_string(m);
    auto degraded = array_of(c, members, missing);
    ASSERT_TRUE(degraded) << what;
    expect_reads_image(*degraded, what);
  }
}

using L = RaidLayout;
const Case kCases[] = {
    {"linear", "linear", RaidLevel::Linear, 3, 0, L::LeftSymmetric},
    {"r0_4k", "r0", RaidLevel::R0, 3, 4 * KiB, L::LeftSymmetric},
    {"r0_1m", "r0", RaidLevel::R0, 4, 1 * MiB, L::LeftSymmetric},
    {"r1", "r1", RaidLevel::R1, 2, 64 * KiB, L::LeftSymmetric, 1, 1, false, {{0}, {1}}},
    {"r4", "r4", RaidLevel::R4, 4, 64 * KiB, L::ParityLast, 1, 1, false, {{0}, {3}}},
    {"r5_la", "r5", RaidLevel::R5, 4, 4 * KiB, L::LeftAsymmetric, 1, 1, false, {{1}}},
    {"r5_ra", "r5", RaidLevel::R5, 3, 8 * KiB, L::RightAsymmetric, 1, 1, false, {{2}}},
    {"r5_ls", "r5", RaidLevel::R5, 5, 64 * KiB, L::LeftSymmetric, 1, 1, false, {{0}, {4}}},
    {"r5_rs", "r5", RaidLevel::R5, 4, 128 * KiB, L::RightSymmetric, 1, 1, false, {{3}}},
    {"r5_pf", "r5", RaidLevel::R5, 3, 512 * KiB, L::ParityFirst, 1, 1, false, {{0}, {1}}},
    {"r5_pl", "r5", RaidLevel::R5, 4, 1 * MiB, L::ParityLast, 1, 1, false, {{2}}},
    // Parity-last keeps P on member 3 and Q on member 4: the four pairs.
    {"r6_pl", "r6", RaidLevel::R6, 5, 64 * KiB, L::ParityLast, 1, 1, false, {{0, 1}, {0, 3}, {2, 4}, {3, 4}}},
    {"r6_pf", "r6", RaidLevel::R6, 5, 16 * KiB, L::ParityFirst, 1, 1, false, {{2, 4}, {0, 3}, {1, 2}, {0, 1}}},
    // Rotating layouts meet every pair kind across their stripes.
    {"r6_la", "r6", RaidLevel::R6, 4, 4 * KiB, L::LeftAsymmetric, 1, 1, false, {{0, 2}}},
    {"r6_ra", "r6", RaidLevel::R6, 5, 32 * KiB, L::RightAsymmetric, 1, 1, false, {{1, 3}}},
    {"r6_ls", "r6", RaidLevel::R6, 6, 256 * KiB, L::LeftSymmetric, 1, 1, false, {{0, 1}, {5}}},
    {"r6_rs", "r6", RaidLevel::R6, 4, 1 * MiB, L::RightSymmetric, 1, 1, false, {{1, 2}}},
    {"r10_near2", "r10", RaidLevel::R10, 4, 512 * KiB, L::LeftSymmetric, 2, 1, false, {{0, 3}}},
    {"r10_near2_odd", "r10", RaidLevel::R10, 3, 64 * KiB, L::LeftSymmetric, 2, 1, false, {{1}}},
    {"r10_far2", "r10", RaidLevel::R10, 4, 64 * KiB, L::LeftSymmetric, 1, 2, false, {{0}, {1, 3}}},
    {"r10_offset2", "r10", RaidLevel::R10, 3, 256 * KiB, L::LeftSymmetric, 1, 2, true, {{2}}},
};

INSTANTIATE_TEST_SUITE_P(Levels, Striped, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A member a little shorter than the others: the array shrinks to whole
// chunks of the shortest member and still reads the image's bytes.
TEST(StripedShort, ShortMemberBoundsTheArray) {
  const Case c{"r5", "r5", RaidLevel::R5, 3, 64 * KiB, L::LeftSymmetric};
  test::TempDir dir;
  stripe(c, dir.path());
  const fs::path last = dir / "m2";
  const uint64_t full = fs::file_size(last);
  fs::resize_file(last, full - 1000);
  std::vector<SourcePtr> members;
  for (size_t i = 0; i < 3; ++i) members.push_back(open_file_source((dir / ("m" + std::to_string(i))).string()));
  auto raid = array_of(c, members, {});
  ASSERT_TRUE(raid);
  EXPECT_EQ(raid->member_size(), (full - 1000) / c.chunk * c.chunk);
  const Bytes got = read_range(*raid, 0, raid->size());
  const Bytes& img = image_bytes();
  ASSERT_EQ(got.size(), raid->size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), img.begin()));
}

}  // namespace
}  // namespace zelto
