// LVM2 volumes written by lvm2 itself (make_lvm.sh): every kind of volume
// reads back the file system written into the extents lvs reports, whole or
// with any one PV missing, and the newest metadata copy is found across the
// end of the ring.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "lvm/pv.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;


fs::path lvm_fixture(const std::string& mode) {
  return test::cached_fixture("lvm-" + mode,
                              {"zelto-core/tests/lvm/make_lvm.sh", "zelto-core/tests/lvm/lvm_lvs.py",
                               "zelto-core/tests/raid/striper.py"},
                              [&](const fs::path& tmp, const fs::path& out) {
                                for (const char* tool : {"pvcreate", "losetup", "mkfs.fat", "mkntfs", "mcopy"})
                                  test::require_tool(tool);
                                test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/lvm/make_lvm.sh") + " " +
                                          mode + " " + test::shell_quoted(out) + " >" + test::shell_quoted(tmp / "log") + " 2>&1");
                              });
}

// lvm2 writes its PVs through loop devices, which need root.
#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "lvm2 fixtures are written on loop devices, which need root"

const char* const kVolumes[] = {"lin", "str", "r1", "mir", "r5", "r6"};

std::vector<std::pair<SourcePtr, LvmPhysicalVolume>> read_pvs(const fs::path& dir, int skip = -1) {
  std::vector<std::pair<SourcePtr, LvmPhysicalVolume>> pvs;
  for (int i = 0; i < 5; ++i) {
    if (i == skip) continue;
    auto src = open_file_source((dir / ("pv" + std::to_string(i) + ".img")).string());
    auto pv = lvm_read_pv(*src);
    EXPECT_TRUE(pv) << i;
    if (pv) pvs.emplace_back(src, *pv);
  }
  return pvs;
}

bool all_zero(ByteSpan b) {
  static const Bytes zeros(1 << 16);
  for (size_t at = 0; at < b.size(); at += zeros.size()) {
    const size_t n = std::min(zeros.size(), b.size() - at);
    if (std::memcmp(b.data() + at, zeros.data(), n) != 0) return false;
  }
  return true;
}

// What make_lvm.sh wrote into a volume, read once per test program.
const Bytes& written(const fs::path& dir, const std::string& name) {
  static std::map<std::string, Bytes> cache;
  auto [it, fresh] = cache.try_emplace(name);
  if (fresh) {
    auto src = open_file_source((dir / (name + ".img")).string());
    it->second.resize(src->size());
    read_full(*src, 0, it->second);
  }
  return it->second;
}

// The volume read in 8 MiB requests into `all`, which a test keeps from one
// volume to the next: a fresh buffer of tens of MiB is mapped, faulted in
// and zeroed anew each time under the sanitizers. What a short read leaves
// reads as zeros, as in a fresh buffer.
void read_volume(const ByteSource& v, Bytes& all) {
  all.resize(v.size());
  for (uint64_t off = 0; off < all.size(); off += 8 << 20) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(8 << 20, all.size() - off));
    const size_t got = read_full(v, off, std::span(all.data() + off, n));
    EXPECT_EQ(got, n);
    std::fill(all.begin() + static_cast<std::ptrdiff_t>(off + got), all.begin() + static_cast<std::ptrdiff_t>(off + n),
              uint8_t{0});
  }
}

TEST(LvmTools, EveryKindOfVolumeReadsBackWhatWasWritten) {
  REQUIRE_ROOT();
  const fs::path dir = lvm_fixture("group");
  const auto pvs = read_pvs(dir);
  ASSERT_EQ(pvs.size(), 5u);
  for (const auto& p : pvs) {
    EXPECT_EQ(p.second.vg_name, "zvg");
    EXPECT_EQ(p.second.seqno, std::stoull(test::read_text(dir / "seqno.txt")));
  }
  const auto groups = lvm_build_volume_groups(pvs);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "zvg");
  EXPECT_TRUE(groups[0].messages.empty()) << groups[0].messages.front();
  ASSERT_EQ(groups[0].volumes.size(), std::size(kVolumes));
  test::TempDir tmp;
  Bytes got;
  for (size_t i = 0; i < std::size(kVolumes); ++i) {
    const auto& [name, src] = groups[0].volumes[i];
    EXPECT_EQ(name, kVolumes[i]);
    const Bytes& want = written(dir, name);
    read_volume(*src, got);
    ASSERT_EQ(got.size(), want.size()) << name;
    EXPECT_TRUE(got == want) << name;
    if (name == "lin" || name == "mir") {
      test::write_file(tmp / name, got);
      test::run("fsck.fat -n " + test::shell_quoted(tmp / name));
    }
  }
}

// Any one PV left out (one test per PV): it is named, a volume with an area
// only there says its areas read as zeros, and every redundant volume (RAID 1,
// 5, 6 and the mirror) still reads whole from what remains.
class LvmToolsMissing : public testing::TestWithParam<int> {};

TEST_P(LvmToolsMissing, AnyOnePvMissing) {
  REQUIRE_ROOT();
  const fs::path dir = lvm_fixture("group");
  // Where each non-redundant volume lies (lvs: lin on pv0, str on pv1 and pv2).
  const std::map<std::string, std::vector<int>> single = {{"lin", {0}}, {"str", {1, 2}}};
  {
    const int missing = GetParam();
    const auto groups = lvm_build_volume_groups(read_pvs(dir, missing));
    ASSERT_EQ(groups.size(), 1u) << missing;
    const auto& g = groups[0];
    ASSERT_FALSE(g.messages.empty()) << missing;
    const std::string pv = "volume físico pv" + std::to_string(missing) + " (";
    EXPECT_TRUE(g.messages[0].starts_with(pv) && g.messages[0].ends_with(") não foi fornecido")) << g.messages[0];
    ASSERT_EQ(g.volumes.size(), std::size(kVolumes)) << missing;
    Bytes got;
    for (const auto& [name, src] : g.volumes) {
      const Bytes& want = written(dir, name);
      read_volume(*src, got);
      const auto it = single.find(name);
      const bool hit = it != single.end() && std::count(it->second.begin(), it->second.end(), missing);
      const std::string note = name + ": falta um volume físico; as áreas dele aparecem zeradas";
      EXPECT_EQ(std::count(g.messages.begin(), g.messages.end(), note), hit ? 1 : 0) << name << " " << missing;
      if (!hit) {
        EXPECT_TRUE(got == want) << name << " without pv" << missing;
      } else if (name == "str") {
        // Stripe units alternate pv1, pv2: the missing one's read as zeros.
        const size_t unit = 65536, first = missing == 1 ? 0 : unit;
        EXPECT_TRUE(all_zero(ByteSpan(got).subspan(first, unit)));
        const size_t other = missing == 1 ? unit : 0;
        EXPECT_TRUE(std::equal(got.begin() + other, got.begin() + other + unit, want.begin() + other));
      } else {
        EXPECT_TRUE(all_zero(got)) << name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachPv, LvmToolsMissing, testing::Range(0, 5));

// lvm2 wrote its copies into a ring of the smallest metadata area until the
// newest one ran past the area's end; that copy is the one read.
TEST(LvmTools, NewestCopyReadAcrossTheRingsEnd) {
  REQUIRE_ROOT();
  const fs::path dir = lvm_fixture("ring");
  auto src = open_file_source((dir / "pv.img").string());
  // The fixture itself: the copy lvm2 wrote last wraps (area header at 4096).
  const Bytes header = read_exact_range(*src, 4096, 512);
  ASSERT_GT(le64(header, 40) + le64(header, 48), le64(header, 32));
  const auto pv = lvm_read_pv(*src);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->vg_name, "zring");
  EXPECT_EQ(pv->seqno, std::stoull(test::read_text(dir / "seqno.txt")));
  const auto groups = lvm_build_volume_groups({{src, *pv}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].volumes.size(), std::stoull(test::read_text(dir / "lvcount.txt")));
}

}  // namespace
}  // namespace zelto
