// LVM2 physical volumes built in the test: where the label may lie, which
// metadata copy wins, how a wrapped copy is read, and the copies and volumes
// that must be refused. Then volume groups over such PVs: the PV table, the
// matching of identifiers and which volumes are offered.

#include "lvm/pv.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "limits.hpp"
#include "support/faulty_source.hpp"
#include "support/lvm_builder.hpp"

namespace zelto {
namespace {

using test::LvmMdaSpec;
using test::LvmPvLayout;

// The smallest group text these tests need: a name, a sequence number and extents of 8 sectors
// (4096 bytes), with no PVs or volumes listed.
std::string vg_text(const std::string& vg, uint64_t seqno) {
  return test::lvm_vg_text(vg, seqno, 8, {}, "");
}

// The rest of the layout keeps the builder's defaults, which the tests below rely on when they
// patch bytes: the label in sector 1 (byte 512) and the metadata area at byte 4096.
LvmPvLayout one_copy(const std::string& text) {
  LvmPvLayout s;
  LvmMdaSpec m;
  m.text = text;
  s.mdas = {m};
  return s;
}

std::optional<LvmPhysicalVolume> read(const Bytes& b) { return lvm_read_pv(MemorySource(b)); }

TEST(LvmPv, LabelInAnyOfTheFirstFourSectors) {
  for (unsigned sector = 0; sector < 4; ++sector) {
    LvmPvLayout s = one_copy(vg_text("vg0", 4));
    s.label_sector = sector;
    const auto pv = read(test::build_lvm_pv(s));
    ASSERT_TRUE(pv) << sector;
    EXPECT_EQ(pv->vg_name, "vg0");
    EXPECT_EQ(pv->seqno, 4u);
    EXPECT_EQ(pv->pv_id, s.id);
    EXPECT_EQ(pv->device_size, s.size);
  }
  // A second label in a later sector is ignored: the first one's header counts.
  Bytes b = test::build_lvm_pv(one_copy(vg_text("vg0", 4)));
  // Copies sector 1 to sector 3, then changes the start of the PV identifier, which follows the
  // 32-byte label header. Reading the later label would therefore show up as a different pv_id.
  std::copy(b.begin() + 512, b.begin() + 1024, b.begin() + 1536);
  std::copy_n("ZZZZZZ", 6, b.begin() + 1536 + 32);
  const auto pv = read(b);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->pv_id, "abcdefghijklmnopqrstuvwxyz012345");
}

TEST(LvmPv, NotAPhysicalVolume) {
  const Bytes good = test::build_lvm_pv(one_copy(vg_text("vg0", 1)));
  ASSERT_TRUE(read(good));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  // Offsets count from the label at 512. The two bytes at +20 are the little-endian header offset:
  // 217 + 256 = 473, and 473 + 40 bytes runs one past the 512-byte sector, while 472 + 40 just
  // fits. The identifier and size take 40 bytes from +32, the data list two 16-byte entries from
  // +72, so the first metadata area entry is at +104, that is 32 + 72. Zeroing it ends that list
  // at once.
  const Case cases[] = {
      {"2047 bytes", [](Bytes& b) { b.resize(2047); }},
      {"no label", [](Bytes& b) { b[512] = 'X'; }},
      {"label in sector 4", [](Bytes& b) { std::copy_n(b.begin() + 512, 512, b.begin() + 2048); b[512] = 'X'; }},
      {"wrong type", [](Bytes& b) { b[512 + 24 + 4] = '2'; }},
      {"header offset 473", [](Bytes& b) { b[512 + 20] = 217; b[512 + 21] = 1; }},
      // Header at 472: its 40 bytes fit, the data list's first entry does not.
      {"area list past the sector", [](Bytes& b) { b[512 + 20] = 216; b[512 + 21] = 1; }},
      {"no metadata area", [](Bytes& b) { std::fill_n(b.begin() + 512 + 32 + 72, 16, 0); }},
      {"only copy has no magic", [](Bytes& b) { b[4096 + 5] = 'x'; }},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    EXPECT_FALSE(read(b)) << c.name;
  }
}

// Both areas hold a usable text, so only the sequence number can decide: 9 must beat 7 whether its
// area is listed first or second.
TEST(LvmPv, NewestCopyWinsWhateverTheOrder) {
  for (bool newer_first : {false, true}) {
    LvmPvLayout s;
    LvmMdaSpec a, c;
    a.offset = 4096;
    a.text = vg_text("older", 7);
    c.offset = 4096 + (1 << 20);
    c.text = vg_text("newer", 9);
    s.mdas = newer_first ? std::vector{c, a} : std::vector{a, c};
    const auto pv = read(test::build_lvm_pv(s));
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->vg_name, "newer");
    EXPECT_EQ(pv->seqno, 9u);
  }
  // Equal numbers: the area listed first.
  LvmPvLayout s;
  LvmMdaSpec a, c;
  // The area listed first lies further into the device, so a reader that went by position on disk
  // would return "second" instead.
  a.offset = 4096 + (1 << 20);
  a.text = vg_text("first", 5);
  c.offset = 4096;
  c.text = vg_text("second", 5);
  s.mdas = {a, c};
  EXPECT_EQ(read(test::build_lvm_pv(s))->vg_name, "first");
}

TEST(LvmPv, UnusableCopySkippedForTheNext) {
  struct Case {
    const char* name;
    std::function<void(LvmMdaSpec&)> damage;
  };
  // Each case spoils one thing in a copy that would otherwise win, since its sequence number is 50
  // against the good copy's 3. Getting "good" therefore proves that the copy was skipped, not
  // outranked.
  const Case cases[] = {
      {"no magic", [](LvmMdaSpec& m) { m.magic = false; }},
      {"text size 0", [](LvmMdaSpec& m) { m.text.clear(); }},
      {"area below 1024 bytes", [](LvmMdaSpec& m) { m.size = 1000; m.text = "x"; }},
      {"text does not parse", [](LvmMdaSpec& m) { m.text = "vg { extent_size = 8 "; }},
      {"no section with extent_size", [](LvmMdaSpec& m) { m.text = "vg { seqno = 99 }\n"; }},
      // The text is said to begin past the end of its area.
      {"text offset past the area", [](LvmMdaSpec& m) { m.size = 4096; m.text_offset = 5000; m.text = ""; m.text_size = 10; }},
  };
  for (const auto& c : cases) {
    LvmPvLayout s;
    LvmMdaSpec bad, good;
    bad.offset = 4096;
    bad.text = vg_text("bad", 50);
    // The damage runs after the offset and text are set, so a case can replace either of them.
    c.damage(bad);
    good.offset = 4096 + (1 << 20);
    good.text = vg_text("good", 3);
    s.mdas = {bad, good};
    const auto pv = read(test::build_lvm_pv(s));
    ASSERT_TRUE(pv) << c.name;
    EXPECT_EQ(pv->vg_name, "good") << c.name;
  }
}

TEST(LvmPv, ReadErrorOnOneAreaFallsToTheOther) {
  LvmPvLayout s;
  LvmMdaSpec a, c;
  a.offset = 4096;
  a.text = vg_text("broken", 9);
  c.offset = 4096 + (1 << 20);
  c.text = vg_text("kept", 2);
  s.mdas = {a, c};
  test::FaultySource header_bad(test::build_lvm_pv(s));
  // Fails the first byte of the area's header. The lost copy has the higher number, 9 against 2,
  // so "kept" can win only by the fallback.
  header_bad.fail_range(4096, 1);
  auto pv = lvm_read_pv(header_bad);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->vg_name, "kept");
  test::FaultySource text_bad(test::build_lvm_pv(s));
  // Byte 600 of the area is past its 512-byte header, so the header reads well and the error comes
  // while reading the text.
  text_bad.fail_range(4096 + 600, 1);
  pv = lvm_read_pv(text_bad);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->vg_name, "kept");
  test::FaultySource label_bad(test::build_lvm_pv(s));
  // Byte 100 is in sector 0, before the label in sector 1. An error there still means no PV,
  // reported as an empty result and not as an exception.
  label_bad.fail_range(100, 1);
  EXPECT_FALSE(lvm_read_pv(label_bad));
}

// A text starting 100 bytes before the end of a 4096-byte area and 300 bytes
// long is those 100 bytes plus 200 from area offset 512.
TEST(LvmPv, WrappedTextContinuesAtTheRingStart) {
  std::string text = vg_text("wrapped", 11);
  // Padding with spaces leaves the parsed content alone but fixes the length. The text from
  // vg_text must be shorter than 300 bytes, or this would cut off its closing brace.
  text.resize(300, ' ');
  LvmPvLayout s;
  LvmMdaSpec m;
  m.size = 4096;
  m.text_offset = 3996;
  m.text = text;
  s.mdas = {m};
  const Bytes b = test::build_lvm_pv(s);
  // The builder wrote the text where the ring puts it; check that first.
  ASSERT_EQ(std::string(b.begin() + 4096 + 3996, b.begin() + 4096 + 4096), text.substr(0, 100));
  ASSERT_EQ(std::string(b.begin() + 4096 + 512, b.begin() + 4096 + 712), text.substr(100));
  const auto pv = read(b);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->vg_name, "wrapped");
  // The padding spaces must come back too: the joined text is kept byte for byte, and only NULs
  // are trimmed from its end.
  EXPECT_EQ(pv->metadata_text, text);
}

// A text of exactly the largest size is read; one byte more skips the copy.
TEST(LvmPv, TextSizeLimit) {
  const uint64_t max = limits::kMaxLvmTextBytes;
  for (uint64_t size : {max, max + 1}) {
    std::string text = vg_text("big", 1);
    // Fills up to the exact size with a comment, which the parser skips. The 3 taken off are the
    // "# " before the padding and the line feed after it.
    text += "# " + std::string(size - text.size() - 3, 'p') + "\n";
    ASSERT_EQ(text.size(), size);
    LvmPvLayout s;
    // Device and area both have room to spare for max + 1 bytes, so that the size limit alone can
    // refuse the longer text.
    s.size = max + (4 << 20);
    LvmMdaSpec m;
    m.size = max + (2 << 20);
    m.text = text;
    s.mdas = {m};
    EXPECT_EQ(read(test::build_lvm_pv(s)).has_value(), size == max) << size;
  }
}

TEST(LvmPv, TrailingNulsAreDropped) {
  // The 40 NULs are part of the stored text and count in its size, yet must not reach
  // metadata_text.
  LvmPvLayout s = one_copy(vg_text("nul", 1) + std::string(40, '\0'));
  const auto pv = read(test::build_lvm_pv(s));
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->metadata_text, vg_text("nul", 1));
}

// --- volume groups ---

const std::string kIdA = "AAAAAAbbbbCCCCddddEEEEffffGGGGGG";
// Identifiers as the PV header stores them, 32 characters without hyphens. The letter case changes
// where the metadata text's 6-4-4-4-4-4-6 form puts its hyphens.
const std::string kIdB = "HHHHHHiiiiJJJJkkkkLLLLmmmmNNNNNN";

std::pair<SourcePtr, LvmPhysicalVolume> pv_with(const std::string& id, const std::string& text) {
  LvmPvLayout s = one_copy(text);
  s.id = id;
  auto src = std::make_shared<MemorySource>(test::build_lvm_pv(s));
  auto pv = lvm_read_pv(*src);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a PV that is not recognised
  // ends the test by an exception.
  if (!pv) throw std::runtime_error("test PV not recognised");
  return {src, *pv};
}

// A volume of two extents on pv0, starting at its extent 0. Tests edit this text by position or by
// search, so changes to its layout affect them.
const char* kLinearLv =
    "\t\tlv1 {\n\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tsegment_count = 1\n"
    "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 2\n\t\t\t\ttype = \"striped\"\n"
    "\t\t\t\tstripe_count = 1\n\t\t\t\tstripes = [\"pv0\", 0]\n\t\t\t}\n\t\t}\n";

TEST(LvmGroups, MatchesIdsByTheirHyphenatedForm) {
  struct Case {
    const char* name;
    std::string listed_id;
    bool found;
  };
  const Case cases[] = {
      {"hyphenated", test::lvm_metadata_id(kIdA), true},
      {"other letter case", test::lvm_metadata_id("aaaaaaBBBBccccDDDDeeeeFFFFgggggg"), false},
      {"without hyphens", kIdA, false},
  };
  for (const auto& c : cases) {
    const std::string text = test::lvm_vg_text("vg", 1, 8, {{"pv0", c.listed_id, 2048}}, kLinearLv);
    const auto groups = lvm_build_volume_groups({pv_with(kIdA, text)});
    ASSERT_EQ(groups.size(), 1u) << c.name;
    // The volume is offered even when its PV is not matched; the difference shows in the messages.
    ASSERT_EQ(groups[0].volumes.size(), 1u) << c.name;
    if (c.found) {
      EXPECT_TRUE(groups[0].messages.empty()) << c.name;
    } else {
      EXPECT_EQ(groups[0].messages.front(), "volume físico pv0 (" + c.listed_id + ") não foi fornecido") << c.name;
    }
  }
}

// Between PVs with equal sequence numbers the one given last wins, the reverse of the rule for two
// areas within one PV, where the first listed wins.
TEST(LvmGroups, LastOfEqualNewestCopiesIsUsed) {
  const auto entries = std::vector<test::LvmPvEntrySpec>{{"pv0", test::lvm_metadata_id(kIdA)},
                                                        {"pv1", test::lvm_metadata_id(kIdB)}};
  // Two tabs, "l" and "v" take positions 0 to 3, so position 4 is the digit.
  const std::string lv2 = std::string(kLinearLv).replace(4, 1, "2");  // "lv2"
  const auto a = pv_with(kIdA, test::lvm_vg_text("vg", 5, 8, entries, kLinearLv));
  const auto b = pv_with(kIdB, test::lvm_vg_text("vg", 5, 8, entries, lv2));
  struct Case {
    std::vector<std::pair<SourcePtr, LvmPhysicalVolume>> order;
    const char* lv;
  };
  for (const auto& c : {Case{{a, b}, "lv2"}, Case{{b, a}, "lv1"}}) {
    const auto groups = lvm_build_volume_groups(c.order);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].volumes.size(), 1u);
    EXPECT_EQ(groups[0].volumes[0].first, c.lv);
  }
}

TEST(LvmGroups, GroupsOrderedByNameAndUnusableOnesDropped) {
  const auto pv0 = test::LvmPvEntrySpec{"pv0", test::lvm_metadata_id(kIdA)};
  // Neither this text nor the next has a logical_volumes section or a seqno. lvm_read_pv still
  // accepts both, because a section with extent_size is enough for it, so it is the group builder
  // that drops them.
  const std::string no_lvs = "zz {\n extent_size = 8\n physical_volumes {\n pv0 { id = \"x\" }\n }\n}\n";
  const std::string no_children = "yy {\n extent_size = 8\n}\n";
  const auto groups = lvm_build_volume_groups({
      pv_with(kIdA, test::lvm_vg_text("beta", 1, 8, {pv0}, kLinearLv)),
      pv_with(kIdB, no_lvs),
      pv_with("CCCCCCddddEEEEffffGGGGhhhhIIIIII", test::lvm_vg_text("alpha", 1, 8, {}, "")),
      pv_with("DDDDDDddddEEEEffffGGGGhhhhIIIIII", no_children),
  });
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "alpha");
  // A group with no volumes is still returned.
  EXPECT_TRUE(groups[0].volumes.empty());
  EXPECT_EQ(groups[1].name, "beta");
  EXPECT_EQ(groups[1].volumes.size(), 1u);
}

TEST(LvmGroups, OnlyVisibleVolumesAreOffered) {
  const std::string body = kLinearLv;
  auto with_status = [&](const std::string& name, const std::string& status) {
    std::string lv = body;
    lv.replace(lv.find("lv1"), 3, name);
    // Searching for "status =" with the equals sign matters: the names "nostatus" and "textstatus"
    // also contain the word, but are followed by a brace.
    const size_t at = lv.find("status =");
    lv.replace(at, lv.find('\n', at) - at, status);
    return lv;
  };
  // A volume is hidden when its status is a list without VISIBLE, the empty list included. With no
  // status at all, or a text in place of the list, it is offered.
  const std::string lvs = with_status("shown", "status = [\"READ\", \"VISIBLE\"]") +
                          with_status("hidden", "status = [\"READ\", \"WRITE\"]") +
                          with_status("empty", "status = []") + with_status("nostatus", "") +
                          with_status("textstatus", "status = \"VISIBLE\"");
  const auto groups = lvm_build_volume_groups(
      {pv_with(kIdA, test::lvm_vg_text("vg", 1, 8, {{"pv0", test::lvm_metadata_id(kIdA)}}, lvs))});
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> names;
  for (const auto& v : groups[0].volumes) names.push_back(v.first);
  EXPECT_EQ(names, (std::vector<std::string>{"shown", "nostatus", "textstatus"}));
}

// A PV without a metadata area is no PV to lvm_read_pv; its group comes from
// the other PV, and the volume striped over both reads zeros on its part.
TEST(LvmGroups, MissingPvIsNamedAndItsAreasReadAsZeros) {
  // Stripe units are 8 sectors, 4096 bytes, the same as an extent here. Four extents over two
  // stripes put units 0 and 2 on pv0 and units 1 and 3 on pv1.
  const std::string lv =
      "\t\tdata {\n\t\t\tsegment_count = 1\n\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 4\n"
      "\t\t\t\ttype = \"striped\"\n\t\t\t\tstripe_count = 2\n\t\t\t\tstripe_size = 8\n"
      "\t\t\t\tstripes = [\"pv0\", 0, \"pv1\", 0]\n\t\t\t}\n\t\t}\n";
  const std::string text =
      test::lvm_vg_text("vg", 3, 8, {{"pv0", test::lvm_metadata_id(kIdA)}, {"pv1", test::lvm_metadata_id(kIdB)}}, lv);
  LvmPvLayout bare;
  bare.id = kIdB;
  EXPECT_FALSE(read(test::build_lvm_pv(bare)));
  auto a = pv_with(kIdA, text);
  // Mark pv0's extents so that the zeros of pv1 stand out.
  Bytes data = static_cast<const MemorySource&>(*a.first).bytes();
  // The extents of pv0 begin at 1 MiB, and its half of the volume is two units, 8192 bytes.
  std::fill(data.begin() + (1 << 20), data.begin() + (1 << 20) + 8192, 0xAB);
  // Only the source is replaced. The metadata parsed earlier stays valid, since the marked bytes
  // lie outside the label and the metadata area.
  a.first = std::make_shared<MemorySource>(data);
  const auto groups = lvm_build_volume_groups({a});
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].messages.size(), 2u);
  EXPECT_EQ(groups[0].messages[0], "volume físico pv1 (" + test::lvm_metadata_id(kIdB) + ") não foi fornecido");
  EXPECT_EQ(groups[0].messages[1], "data: falta um volume físico; as áreas dele aparecem zeradas");
  ASSERT_EQ(groups[0].volumes.size(), 1u);
  const auto& vol = *groups[0].volumes[0].second;
  ASSERT_EQ(vol.size(), 4u * 4096);
  Bytes out(vol.size());
  // The missing PV does not shorten the read: all 16384 bytes are delivered, the absent units as
  // zeros.
  ASSERT_EQ(vol.read_at(0, out), out.size());
  // Bytes 0 to 4095 are unit 0 and must be 0xAB, byte 4096 starts unit 1 and must be 0, and so on
  // in turn.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], (i / 4096) % 2 == 0 ? 0xAB : 0) << i;
}

}  // namespace
}  // namespace zelto
