// Arrays without metadata over volumes that the file systems' own tools and
// drivers wrote (make_array_fs.sh), striped by the tests' own striper: an
// ext4 volume behind GPT in a RAID 5 of six disks with 128 KiB chunks,
// right-asymmetric, given in a shuffled order and with one disk missing;
// an NTFS volume in a RAID 0 of two disks; an XFS volume in a RAID 5 of
// three. Much of what tells their geometry apart lies past the disks' first
// bytes. The assembly states the geometry the disks were striped with, and
// the array it builds reads, byte for byte, the volume the tools wrote: no
// file read through it can be wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "assemble/assemble.hpp"
#include "open/open.hpp"
#include "support/array_volumes.hpp"
#include "support/tools.hpp"
#include "types/assembly.hpp"

namespace zelto {
namespace fs_arrays {
namespace {

namespace fs = std::filesystem;

fs::path tests_dir() { return test::source_dir() / "zelto-core/tests"; }

struct Case {
  const char* name;
  const char* kind;    // make_array_fs.sh's
  const char* level;   // striper.py's
  int disks;
  uint64_t chunk_kib;
  const char* layout;  // striper.py's
  std::vector<int> given;  // roles in the order the disks are given (the first is the path scanned)
  std::string found;       // what the assembly must say it discovered
};

fs::path volume(const std::string& kind) { return test::array_fs_volume(kind); }

// The members striper.py makes of the volume: m0, m1, ... in role order,
// their empty stretches left as holes.
fs::path members(const Case& c) {
  return test::cached_fixture(
      std::string("array-fs-") + c.kind + "-" + c.level + "-" + std::to_string(c.disks) + "-" +
          std::to_string(c.chunk_kib) + "-" + c.layout + ".d",
      {"zelto-core/tests/assemble/make_array_fs.sh", "zelto-core/tests/raid/striper.py"},
      [&](const fs::path&, const fs::path& out) {
        test::require_tool("fallocate");
        test::run("python3 " + test::shell_quoted(tests_dir() / "raid/striper.py") + " " +
                  test::shell_quoted(volume(c.kind)) + " " + test::shell_quoted(out) + " " + c.level + " " +
                  std::to_string(c.disks) + " " + std::to_string(c.chunk_kib * 1024) + " " + c.layout);
        for (int i = 0; i < c.disks; ++i) test::run("fallocate -d " + test::shell_quoted(out / ("m" + std::to_string(i))));
      });
}

// The first offset where `a` from `at` on and the file `image` differ, or
// nothing when they read alike to the image's end.
std::optional<uint64_t> first_difference(const ByteSource& a, uint64_t at, const fs::path& image) {
  const SourcePtr want = open_source(image.string());
  const uint64_t size = want->size();
  Bytes x(1 << 20), y(1 << 20);
  for (uint64_t off = 0; off < size; off += x.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(x.size(), size - off));
    if (read_full(a, at + off, std::span(x.data(), n)) != n) return off;
    read_full(*want, off, std::span(y.data(), n));
    if (std::memcmp(x.data(), y.data(), n) != 0) {
      size_t i = 0;
      while (x[i] == y[i]) ++i;
      return off + i;
    }
  }
  return std::nullopt;
}

class FsArrays : public ::testing::TestWithParam<Case> {};

TEST_P(FsArrays, DiscoveredGeometryReadsTheVolume) {
  const Case& c = GetParam();
  if (std::string(c.kind) != "ext4-gpt") {
    const std::string why = test::loop_mount_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const fs::path dir = members(c);
  std::vector<std::string> given;
  for (int role : c.given) given.push_back((dir / ("m" + std::to_string(role))).string());
  Assembly assembly;
  assembly.raid = RaidSpec{};
  assembly.members.assign(given.begin() + 1, given.end());
  const Assembled a = assemble_storage(open_source(given[0]), assembly);
  std::string messages;
  for (const std::string& m : a.messages) messages += m + "\n";
  EXPECT_NE(messages.find("Parâmetros do RAID descobertos: " + c.found + " (pontuação "), std::string::npos)
      << messages;
  ASSERT_EQ(a.discovered.size(), 1u) << messages;
  EXPECT_EQ(first_difference(*a.source, a.discovered[0].start, volume(c.kind)), std::nullopt) << messages;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FsArrays,
    ::testing::Values(
        Case{"ext4_gpt_r5_six_shuffled", "ext4-gpt", "r5", 6, 128, "right-asymmetric", {3, 1, 5, 0, 2, 4},
             "RAID 5, faixa de 128 KiB, layout RightAsymmetric, ordem dos discos [3, 1, 4, 0, 5, 2]"},
        Case{"ext4_gpt_r5_six_without_one", "ext4-gpt", "r5", 6, 128, "right-asymmetric", {4, 2, 0, 5, 1},
             "RAID 5, faixa de 128 KiB, layout RightAsymmetric, ordem dos discos [2, 4, 1, ausente, 0, 3]"},
        Case{"ntfs_r0_two", "ntfs", "r0", 2, 64, "left-symmetric", {1, 0},
             "RAID 0, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [1, 0]"},
        Case{"xfs_r5_three", "xfs", "r5", 3, 64, "left-symmetric", {2, 0, 1},
             "RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [1, 2, 0]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fs_arrays
}  // namespace zelto
