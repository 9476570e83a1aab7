// md superblocks written by md_superblock.py (and confirmed by mdadm
// --examine) are found and assembled; the assembly rules on hand-made members.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "raid/md.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
fs::path helper(const char* name) { return test::source_dir() / "zelto-core/tests/raid" / name; }

// All sixteen bytes differ, so a swapped byte or word in any of the formats would show in the
// assembled array's UUID.
constexpr const char* kUuid = "00112233445566778899aabbccddeeff";

// One superblock format to run the whole round trip with. The version string goes to the generator
// and is expected back from the probe.
struct Version {
  const char* version;
  uint64_t data_offset;  // where the generator puts the data
};

class MdVersions : public ::testing::TestWithParam<Version> {};

// A three-disk RAID 5 (64 KiB, left-symmetric) of 2 MiB of random data: each
// member wrapped with a superblock, checked by mdadm, found, and assembled.
TEST_P(MdVersions, FoundConfirmedAndAssembled) {
  const Version v = GetParam();
  test::require_tool("mdadm");
  test::TempDir dir;
  const Bytes data = test::random_bytes(2 << 20, 47);
  test::write_file(dir / "data", data);
  // Splits the data into the bare members m0 to m2, which the loop below wraps one by one into md0
  // to md2.
  test::run("python3 " + test::shell_quoted(helper("striper.py")) + " " + test::shell_quoted(dir / "data") + " " + test::shell_quoted(dir.path()) + " r5 3 65536");
  std::vector<std::pair<SourcePtr, MdMember>> found;
  for (int role = 0; role < 3; ++role) {
    const fs::path member = dir / ("md" + std::to_string(role));
    test::run("python3 " + test::shell_quoted(helper("md_superblock.py")) + " " + test::shell_quoted(dir / ("m" + std::to_string(role))) + " " +
              test::shell_quoted(member) + " --version " + v.version + " --level 5 --layout 2 --chunk 65536 --raid-disks 3" +
              " --role " + std::to_string(role) + " --events 9 --uuid " + kUuid + " --name host:evidence");
    // mdadm judges the generated superblock before the probe does, so a mistake in the generator
    // is not taken for one in the probe. "correct" is its verdict on the checksum.
    const std::string exam = test::run("mdadm --examine " + test::shell_quoted(member) + " 2>&1");
    EXPECT_NE(exam.find("correct"), std::string::npos) << exam;
    EXPECT_NE(exam.find("raid5"), std::string::npos) << exam;
    EXPECT_NE(exam.find("Events : 9"), std::string::npos) << exam;
    auto src = open_file_source(member.string());
    auto m = md_probe_superblock(src);
    ASSERT_TRUE(m) << v.version;
    EXPECT_EQ(m->version, v.version);
    EXPECT_EQ(m->role, static_cast<uint32_t>(role));
    EXPECT_TRUE(m->active);
    EXPECT_EQ(m->level, RaidLevel::R5);
    EXPECT_EQ(m->chunk, 65536u);
    EXPECT_EQ(m->layout, 2u);
    EXPECT_EQ(m->events, 9u);
    EXPECT_EQ(m->raid_disks, 3u);
    EXPECT_EQ(m->data_offset, v.data_offset);
    // One of the three disks' worth of space goes to parity, so 2 MiB of data leaves 2 / (3 - 1) =
    // 1 MiB on each member.
    EXPECT_EQ(m->data_size, 1u << 20);
    // The 0.90 format has no field for an array name, so the name given to the generator is lost
    // there.
    EXPECT_EQ(m->name, std::string(v.version) == "0.90" ? "" : "host:evidence");
    found.emplace_back(src, *m);
  }
  auto arrays = md_assemble_arrays(found);
  ASSERT_EQ(arrays.size(), 1u);
  // Each result is either an array or a message saying why it could not be assembled. The message
  // is read only when the assertion fails, which is when the variant holds it.
  auto* a = std::get_if<MdArray>(&arrays[0]);
  ASSERT_TRUE(a) << std::get<std::string>(arrays[0]);
  EXPECT_EQ(a->uuid, kUuid);
  EXPECT_EQ(a->missing, 0u);
  EXPECT_EQ(a->array->size(), data.size());
  // Reading everything back checks the role order, the chunk size and the parity rotation
  // together: a mistake in one of them would put blocks in the wrong place.
  EXPECT_EQ(read_range(*a->array, 0, data.size()), data);
}

// Versions 1.1 and 1.2 keep the superblock near the start, so the data begins 1 MiB in. Versions
// 1.0 and 0.90 keep it near the end, and the data begins at 0.
INSTANTIATE_TEST_SUITE_P(Formats, MdVersions,
                         ::testing::Values(Version{"1.2", 1 << 20}, Version{"1.1", 1 << 20}, Version{"1.0", 0},
                                           Version{"0.90", 0}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "1.2"
                           // becomes "v1_2".
                           std::string s = info.param.version;
                           std::replace(s.begin(), s.end(), '.', '_');
                           return "v" + s;
                         });

// A version-1 superblock by hand: magic, major 1, level, role table.
Bytes v1_superblock(int32_t level, uint32_t dev_number, uint32_t max_dev, uint16_t role) {
  // Fields not written below stay zero, events and layout among them.
  Bytes sb(4096, 0);
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(sb.data() + off, &v, 4); };
  put32(0, 0xA92B4EFC);
  put32(4, 1);
  put32(72, static_cast<uint32_t>(level));
  put32(88, 128);
  put32(92, 3);
  put32(160, dev_number);
  put32(220, max_dev);
  // The role table starts at byte 256 with two bytes for each device number. Number 5000 would
  // land at 256 + 10000, past the 4096 bytes, so its role is not written; number 1024 lands at
  // 2304 and is.
  if (256 + 2 * size_t{dev_number} + 2 <= sb.size()) std::memcpy(sb.data() + 256 + 2 * dev_number, &role, 2);
  return sb;
}

// Takes the bytes by value: a buffer passed by name is copied, so the tests can go on changing it
// without touching a source made earlier.
SourcePtr mem(Bytes b) { return std::make_shared<MemorySource>(std::move(b)); }

TEST(MdProbe, PlacesAndRefusals) {
  // 1.2 behind a foreign first block.
  Bytes disk(1 << 20, 0);
  std::memcpy(disk.data(), "NOTMDNOT", 8);
  // Device number 1 with role 1 in its table entry. The superblock goes to byte 4096, the place
  // for 1.2, so the probe has to look past the first block.
  auto sb = v1_superblock(5, 1, 384, 1);
  std::copy(sb.begin(), sb.end(), disk.begin() + 4096);
  auto m = md_probe_superblock(mem(disk));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "1.2");
  EXPECT_EQ(m->role, 1u);

  // Level 3 decides: nothing, and the 0.90 place is not tried.
  Bytes l3(1 << 20, 0);
  auto bad = v1_superblock(3, 0, 384, 0);
  std::copy(bad.begin(), bad.end(), l3.begin());
  Bytes sb090(4096, 0);
  // A minimal 0.90 superblock: the magic at byte 0 and the level at byte 28. It sits 64 KiB before
  // the end of the disk.
  uint32_t magic = 0xA92B4EFC, level5 = 5;
  std::memcpy(sb090.data(), &magic, 4);
  std::memcpy(sb090.data() + 28, &level5, 4);
  std::copy(sb090.begin(), sb090.end(), l3.end() - 65536);
  EXPECT_FALSE(md_probe_superblock(mem(l3)));
  // With the version-1 superblock wiped, the same 0.90 one is found. So it was readable before,
  // and the refusal came from level 3 alone.
  std::fill(l3.begin(), l3.begin() + 4096, 0);
  ASSERT_TRUE(md_probe_superblock(mem(l3)));
  EXPECT_EQ(md_probe_superblock(mem(l3))->version, "0.90");

  // Sizes at the thresholds are not tried for 1.0 and 0.90.
  Bytes small(16384, 0);
  // The 1.0 superblock sits 8 KiB before the end: at 8192 of 16384 bytes here, at 12288 of 20480
  // below. Both are in the right place, so only the disk's size explains why the first is not
  // found.
  auto sb10 = v1_superblock(1, 0, 384, 0);
  std::copy(sb10.begin(), sb10.end(), small.begin() + 8192);
  EXPECT_FALSE(md_probe_superblock(mem(small)));
  small.resize(16384 + 4096);
  // Growing the buffer keeps the old superblock at 8192; clearing it leaves the new one as the
  // only candidate.
  std::fill(small.begin(), small.end(), 0);
  std::copy(sb10.begin(), sb10.end(), small.begin() + 12288);
  ASSERT_TRUE(md_probe_superblock(mem(small)));
  EXPECT_EQ(md_probe_superblock(mem(small))->version, "1.0");
  // Exactly 128 KiB, with the superblock 64 KiB before the end, where it would be read on a larger
  // disk.
  Bytes edge(131072, 0);
  std::copy(sb090.begin(), sb090.end(), edge.begin() + 65536);
  EXPECT_FALSE(md_probe_superblock(mem(edge)));

  // Device numbers past the role table, and spare roles, are not active.
  struct Hostile {
    uint32_t dev, max_dev;
    uint16_t role;
  };
  // The first three use role 0, a valid one, so the device number alone must make them inactive.
  // 5000 and 400 are past the declared 384 entries; 1024 is below its declared 4000 and is still
  // refused. The last two have a good device number and a role that is no slot.
  for (const Hostile h : {Hostile{5000, 384, 0}, Hostile{1024, 4000, 0}, Hostile{400, 384, 0},
                          Hostile{2, 384, 0xFFFE}, Hostile{2, 384, 0xFFFF}}) {
    auto hs = md_probe_superblock(mem(v1_superblock(5, h.dev, h.max_dev, h.role)));
    ASSERT_TRUE(hs);
    EXPECT_FALSE(hs->active) << h.dev << " " << h.max_dev << " " << h.role;
  }
}

// Members made here share one UUID, ab followed by zeros, and so belong to one array unless a test
// changes it. The caller pairs each with a source.
MdMember member(uint32_t role, uint64_t events, RaidLevel level = RaidLevel::R5, uint32_t disks = 3) {
  MdMember m;
  m.version = "1.2";
  m.active = true;
  m.role = role;
  m.uuid[0] = 0xAB;
  m.chunk = 4096;
  m.events = events;
  m.layout = 2;
  m.raid_disks = disks;
  m.level = level;
  return m;
}

TEST(MdAssemble, RolesEventsAndLayouts) {
  const SourcePtr a = mem(Bytes(64 << 10, 1)), b = mem(Bytes(64 << 10, 2)), c = mem(Bytes(64 << 10, 3));
  struct Case {
    const char* what;
    std::vector<std::pair<SourcePtr, MdMember>> members;
    size_t missing;
  };
  // The highest event count, 10, sets the mark: 9 is close enough to fill its slot, 8 is not. A
  // RAID 5 still assembles with one slot empty, so each case gives an array.
  const std::vector<Case> cases = {
      {"two events behind is stale", {{a, member(0, 10)}, {b, member(1, 10)}, {c, member(2, 8)}}, 1},
      {"one event behind is used", {{a, member(0, 10)}, {b, member(1, 10)}, {c, member(2, 9)}}, 0},
      {"a spare is ignored", {{a, member(0, 10)}, {b, member(1, 10)}, {c, [] {
                                auto m = member(2, 10);
                                m.active = false;
                                return m;
                              }()}},
       1},
  };
  for (const auto& k : cases) {
    auto out = md_assemble_arrays(k.members);
    ASSERT_EQ(out.size(), 1u) << k.what;
    auto* arr = std::get_if<MdArray>(&out[0]);
    ASSERT_TRUE(arr) << k.what << ": " << std::get<std::string>(out[0]);
    EXPECT_EQ(arr->missing, k.missing) << k.what;
    EXPECT_EQ(arr->uuid, "ab000000000000000000000000000000");
  }

  // Two members claim role 1: the higher events fills the slot.
  auto doubled = md_assemble_arrays({{a, member(0, 10)}, {b, member(1, 9)}, {c, member(1, 10)}});
  auto* d = std::get_if<MdArray>(&doubled[0]);
  ASSERT_TRUE(d);
  // Both claimants are within one event of the newest, so neither is stale and the count decides,
  // even though the loser came first. Role 2 has no member, hence the one missing.
  EXPECT_EQ(d->array->params().members[1].source, c);
  EXPECT_EQ(d->missing, 1u);

  // RAID 1 with chunk 0 reads with chunk 512.
  auto r1 = member(0, 5, RaidLevel::R1, 2);
  r1.chunk = 0;
  // One half of a two-disk mirror is enough to assemble. A mirror has no stripes, so its
  // superblock may hold a chunk of 0.
  auto mirror = md_assemble_arrays({{a, r1}});
  ASSERT_TRUE(std::get_if<MdArray>(&mirror[0]));
  EXPECT_EQ(std::get<MdArray>(mirror[0]).array->params().chunk, 512u);

  // The RAID 10 layout word holds the near copies in its low byte, the far copies in the next one,
  // and the offset flag in bit 16. So 0x10201 reads as near 1, far 2, with the flag set.
  struct Ten {
    uint32_t layout, near, far;
    bool offset;
  };
  for (const Ten t : {Ten{0x102, 2, 1, false}, Ten{0x201, 1, 2, false}, Ten{0x10201, 1, 2, true}}) {
    std::vector<std::pair<SourcePtr, MdMember>> ms;
    for (uint32_t role = 0; role < 2; ++role) {
      auto m = member(role, 3, RaidLevel::R10, 2);
      m.layout = t.layout;
      ms.emplace_back(role ? b : a, m);
    }
    auto ten = md_assemble_arrays(ms);
    auto* arr = std::get_if<MdArray>(&ten[0]);
    ASSERT_TRUE(arr) << std::hex << t.layout;
    EXPECT_EQ(arr->array->params().near, t.near);
    EXPECT_EQ(arr->array->params().far, t.far);
    EXPECT_EQ(arr->array->params().offset_layout, t.offset);
  }

  // Failures: too many empty slots, and a role count past the role table.
  auto lost = md_assemble_arrays({{a, member(0, 10)}});
  // One member of three leaves two slots empty, one more than the parity can make up for, so the
  // result is a message and not an array.
  ASSERT_TRUE(std::get_if<std::string>(&lost[0]));
  EXPECT_EQ(std::get<std::string>(lost[0]),
            "array ab000000000000000000000000000000: faltam 2 membro(s); RAID 5 tolera no máximo 1");
  auto huge = md_assemble_arrays({{a, member(0, 10, RaidLevel::R5, 0xFFFFFFFF)}});
  // Only the start of this message is checked, which names the array it is about.
  ASSERT_TRUE(std::get_if<std::string>(&huge[0]));
  EXPECT_EQ(std::get<std::string>(huge[0]).rfind("array ab000000000000000000000000000000: ", 0), 0u);

  // Arrays come in the order of their first members.
  auto other = member(0, 1, RaidLevel::R1, 1);
  // A different first byte makes this a separate array. Events are compared within an array, so
  // its count of 1 is not stale beside the others' 10.
  other.uuid[0] = 0x01;
  auto two = md_assemble_arrays({{c, other}, {a, member(0, 10)}, {b, member(1, 10)}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(std::get<MdArray>(two[0]).uuid, "01000000000000000000000000000000");
}

TEST(MdProbe, NameWithoutTrailingNuls) {
  Bytes disk(1 << 20, 0);
  auto sb = v1_superblock(1, 0, 384, 0);
  // The name field is wider than these five bytes and the rest of it is zero. Comparing whole
  // strings fails if any of those zeros are kept.
  std::memcpy(sb.data() + 32, "nas:0", 5);
  std::copy(sb.begin(), sb.end(), disk.begin());
  auto m = md_probe_superblock(mem(disk));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "nas:0");
  EXPECT_EQ(m->version, "1.1");
}

}  // namespace
}  // namespace zelto
