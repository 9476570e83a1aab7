/*
 * Checks how one MFT record becomes a name, times and a data location, and how UTF-16 names and
 * mapping pairs are decoded on their own. A test builds a record in memory with MftRecordBuilder,
 * may overwrite bytes at fixed offsets, passes the buffer to parse_mft_record and compares the
 * fields that come back. Parsing rewrites the sector ends inside the buffer it is given, so tables
 * keep their records const and parse a copy. The offsets set by hand rest on the first attribute
 * starting at byte 56 of a 1024-byte record with 512-byte sectors; another layout in the builder
 * would shift them.
 */
#include "fs/ntfs/mft_record.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/ntfs_builder.hpp"

namespace zelto {
namespace {

using test::encode_runs;
using test::filetime;
using test::MftRecordBuilder;

// Writes little-endian, as NTFS stores its numbers: 1020 (0x03FC) becomes FC 03. There is no
// bounds check, so at + 1 must lie inside the buffer.
void mft_record_put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// A plain live file record: a name and resident data.
MftRecordBuilder plain() {
  // The builder is returned unbuilt, so that a test can still add poked bytes or a base reference
  // before it calls build.
  MftRecordBuilder b;
  b.file_name(5, u"a.txt").data_resident(Bytes{'h', 'i'});
  return b;
}

// ---- fixup and header checks

TEST(MftRecord, HeaderAndFixupDecideAcceptance) {
  struct Case {
    std::string name;
    Bytes record;
    uint64_t sector;
    bool accepted;
  };
  // Takes the record by value, so an edit changes a private copy and the shared intact record
  // stays whole for the next row.
  auto with = [](Bytes r, auto&& edit) {
    edit(r);
    return r;
  };
  const Bytes good = plain().build(1024, 512);
  // The edited rows break one thing each in a record that is otherwise accepted. A cut to 47 bytes
  // is one short of the 48-byte header. The torn rows flip a byte in the pair at 510 or 1022,
  // where the sequence number must stand, and one mismatch refuses the whole record. In a base
  // reference the low 48 bits are the record number: 0x0001000000000040 points to record 0x40 and
  // is refused, while 0x0005000000000000 has number 0 and passes.
  const std::vector<Case> cases = {
      {"intact", good, 512, true},
      {"sector larger than the record fixes nothing", plain().build(1024, 4096), 4096, true},
      {"other signature", with(good, [](Bytes& r) { std::memcpy(r.data(), "BAAD", 4); }), 512, false},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 47), 512, false},
      {"update-sequence count 1", with(good, [](Bytes& r) { mft_record_put16(r, 6, 1); }), 512, false},
      {"update-sequence array past the end", with(good, [](Bytes& r) { mft_record_put16(r, 4, 1020); }), 512, false},
      {"torn first sector", with(good, [](Bytes& r) { r[510] ^= 0xFF; }), 512, false},
      {"torn second sector only", with(good, [](Bytes& r) { r[1022] ^= 0xFF; }), 512, false},
      {"extension record", plain().base_reference(0x0001000000000040ull).build(), 512, false},
      {"sequence bits of the base reference ignored", plain().base_reference(0x0005000000000000ull).build(), 512, true},
      {"stride 0 refused", good, 0, false},
      {"stride 1 refused", good, 1, false},
      {"stride 2 checks every second byte pair", good, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rec = c.record;
    EXPECT_EQ(parse_mft_record(rec, c.sector).has_value(), c.accepted);
  }
}

TEST(MftRecord, FixupRestoresSectorEndsInPlace) {
  // Count 3 with 512-byte sectors: both sector ends come back from the array.
  Bytes rec = plain().poke(510, {0xAB, 0xCD}).poke(1022, {0x12, 0x34}).build(1024, 512, 0x0707);
  // Before parsing, the sector end holds the sequence number, which shows that build moved the
  // poked AB CD into the array. After parsing the pair reads 0xCDAB, low byte first.
  EXPECT_EQ(get16(rec, 510), 0x0707);
  ASSERT_TRUE(parse_mft_record(rec, 512));
  EXPECT_EQ(get16(rec, 510), 0xCDAB);
  EXPECT_EQ(get16(rec, 1022), 0x3412);

  // Count 2 with 512-byte sectors: only bytes 510 and 511 are fixed.
  Bytes two = plain().poke(510, {0xAB, 0xCD}).build(1024, 512, 0x0707);
  // Byte 6 of the header holds the count, which includes the sequence number itself. A count of 2
  // therefore leaves one saved pair, and the second sector keeps 0x0707 at its end.
  mft_record_put16(two, 6, 2);
  ASSERT_TRUE(parse_mft_record(two, 512));
  EXPECT_EQ(get16(two, 510), 0xCDAB);
  EXPECT_EQ(get16(two, 1022), 0x0707);

  // A refused stride leaves the buffer as it was.
  Bytes refused = plain().build(1024, 512, 0x0707);
  // Taken before the call, since parsing works in place: a stride check made after the first write
  // would show up as a difference here.
  const Bytes before = refused;
  EXPECT_FALSE(parse_mft_record(refused, 1));
  EXPECT_EQ(refused, before);
}

TEST(MftRecord, FlagsAndDefaults) {
  struct Case {
    uint16_t flags;
    bool in_use, directory;
  };
  // Bit 0 means in use and bit 1 means directory, so the four values cover both bits in every
  // combination. The record has no attributes, which makes the remaining checks a list of the
  // defaults: parent 0, no name, no times and no data.
  for (const Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
    SCOPED_TRACE(c.flags);
    Bytes rec = MftRecordBuilder(c.flags).build();
    const auto r = parse_mft_record(rec, 512);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->in_use, c.in_use);
    EXPECT_EQ(r->directory, c.directory);
    EXPECT_FALSE(r->name);
    EXPECT_EQ(r->parent, 0u);
    EXPECT_FALSE(r->modified || r->created || r->accessed);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r->data));
    EXPECT_FALSE(r->has_attribute_list);
  }
}

// ---- times

TEST(MftRecord, FiletimeConversion) {
  struct Case {
    uint64_t ticks;
    std::optional<int64_t> unix;
  };
  // Ticks are 100 ns long and count from 1601, which is 11644473600 seconds before 1970.
  // 116444736019999999 / 10000000 gives 11644473601, so the result is 1 and the fraction is
  // dropped. Exactly 1970 would give 0, and that counts as no time, like the dates before it. The
  // largest tick value must come through without wrapping.
  const std::vector<Case> cases = {
      {116444736000000000ull, std::nullopt},  // 1970-01-01 00:00:00
      {116444736010000000ull, 1},
      {116444736019999999ull, 1},             // truncates
      {116444735990000000ull, std::nullopt},  // before 1970
      {0, std::nullopt},
      {filetime(1700000000) + 9999999, 1700000000},
      {std::numeric_limits<uint64_t>::max(), 1844674407370 - 11644473600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(filetime_to_unix(c.ticks), c.unix);
  }
}

TEST(MftRecord, StandardInformationTimes) {
  Bytes rec = MftRecordBuilder()
                  .standard_info(filetime(1000), filetime(2000), filetime(3000), filetime(4000))
                  .build();
  auto r = parse_mft_record(rec, 512);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created, 1000);
  EXPECT_EQ(r->modified, 2000);
  // The third time on disk, 3000 here, is when the record itself changed. Expecting 4000 catches a
  // parser that takes the third slot for the read time.
  EXPECT_EQ(r->accessed, 4000);

  // A later $STANDARD_INFORMATION overwrites the earlier one.
  Bytes twice = MftRecordBuilder()
                    .standard_info(filetime(1000), filetime(2000), filetime(3000), filetime(4000))
                    .standard_info(filetime(5), filetime(6), filetime(7), 0)
                    .build();
  r = parse_mft_record(twice, 512);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created, 5);
  EXPECT_EQ(r->modified, 6);
  // The zero in the second attribute clears the 4000 read from the first one: the later attribute
  // replaces the times as a set and does not merely fill gaps.
  EXPECT_EQ(r->accessed, std::nullopt);
}

TEST(MftRecord, StandardInformationNearTheEndHasNoAccessTime) {
  // A resident $STANDARD_INFORMATION whose value offset points 20 bytes before
  // the end of the record: created and modified fit, the read time does not.
  const size_t size = 1024;
  const size_t attr_at = 56;  // first attribute of a 1024-byte record with 512-byte sectors
  // A bare resident header: type 0x10, length 24, and byte 8 left at zero for resident. The value
  // length stays zero too, yet the times are expected, so what limits the read is the end of the
  // record.
  Bytes attr(24, 0);
  attr[0] = 0x10;
  attr[4] = 24;
  // 1024 - 20 - 56 = 948, so the value starts at byte 1004. Created takes 1004 to 1011 and
  // modified 1012 to 1019, while the read time would start at 1028, past the end. The poked bytes
  // stop at 1020 and so stay clear of the sector-end pair at 1022.
  const uint16_t value_off = static_cast<uint16_t>(size - 20 - attr_at);
  attr[20] = static_cast<uint8_t>(value_off);
  attr[21] = static_cast<uint8_t>(value_off >> 8);
  Bytes times(16);
  for (size_t i = 0; i < 8; ++i) times[i] = static_cast<uint8_t>(filetime(111) >> (8 * i));
  for (size_t i = 0; i < 8; ++i) times[8 + i] = static_cast<uint8_t>(filetime(222) >> (8 * i));
  Bytes rec = MftRecordBuilder().raw(attr).poke(size - 20, times).build(size, 512);
  const auto r = parse_mft_record(rec, 512);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created, 111);
  EXPECT_EQ(r->modified, 222);
  EXPECT_EQ(r->accessed, std::nullopt);
}

// ---- names

TEST(MftRecord, NameChoice) {
  struct Name {
    uint64_t parent;
    std::u16string name;
    uint8_t ns;
  };
  struct Case {
    std::string label;
    std::vector<Name> names;
    std::optional<std::string> name;
    uint64_t parent;
    uint8_t ns;
  };
  using test::kDos;
  using test::kPosix;
  using test::kWin32;
  using test::kWin32Dos;
  // A Win32 name beats a POSIX one in either order, and a later Win32 name replaces an earlier
  // one. A POSIX name is taken when nothing has been chosen yet, so the first of two stays. A DOS
  // name is never chosen, and a record with nothing else has no name and parent 0.
  const std::vector<Case> cases = {
      {"POSIX then Win32", {{7, u"posix", kPosix}, {8, u"win", kWin32}}, "win", 8, kWin32},
      {"Win32 then POSIX", {{8, u"win", kWin32}, {7, u"posix", kPosix}}, "win", 8, kWin32},
      {"two Win32 links", {{10, u"one", kWin32}, {20, u"two", kWin32}}, "two", 20, kWin32},
      {"DOS alone", {{9, u"SHORT~1", kDos}}, std::nullopt, 0, 0},
      {"DOS then Win32+DOS", {{9, u"LONGNA~1", kDos}, {9, u"Long name", kWin32Dos}}, "Long name", 9, kWin32Dos},
      {"POSIX alone", {{12, u"p", kPosix}}, "p", 12, kPosix},
      {"POSIX, POSIX keeps the first", {{12, u"first", kPosix}, {13, u"second", kPosix}}, "first", 12, kPosix},
      {"accented name", {{5, u"relatório.pdf", kWin32}}, "relatório.pdf", 5, kWin32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MftRecordBuilder b;
    // Names go in as the row lists them, because the order of the attributes decides between two
    // links of equal rank.
    for (const auto& n : c.names) b.file_name(n.parent, n.name, n.ns);
    Bytes rec = b.build();
    const auto r = parse_mft_record(rec, 512);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, c.name);
    // The parent must come from the same attribute as the name. With two links, "two" under parent
    // 10 would put the file in a folder that never held it under that name.
    EXPECT_EQ(r->parent, c.parent);
    EXPECT_EQ(r->name_namespace, c.ns);
  }
}

TEST(MftRecord, Utf16Names) {
  struct Case {
    std::string label;
    Bytes in;
    std::string out;
  };
  // An unpaired surrogate becomes U+FFFD (EF BF BD) and the unit after it is still read, which is
  // why the 'x' survives. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
  // expected string with a NUL needs its explicit length 3, or it would end after the 'a'.
  const std::vector<Case> cases = {
      {"ascii", {'a', 0, 'b', 0}, "ab"},
      {"odd byte dropped", {'a', 0, 'b'}, "a"},
      {"lone high surrogate", {0x3D, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},
      {"high surrogate at the end", {'x', 0, 0x3D, 0xD8}, "x\xEF\xBF\xBD"},
      {"lone low surrogate", {0x00, 0xDC}, "\xEF\xBF\xBD"},
      {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
      {"NUL kept", {'a', 0, 0, 0, 'b', 0}, std::string("a\0b", 3)},
      {"two-byte and three-byte forms", {0xE7, 0x00, 0xAC, 0x20}, "\xC3\xA7\xE2\x82\xAC"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf16le_name(c.in), c.out);
  }
}

// ---- data streams

TEST(MftRecord, DataStreamChoice) {
  const Bytes runs = encode_runs({{100, 2}});
  struct Case {
    std::string label;
    MftRecordBuilder record;
    std::variant<std::monostate, Bytes, MftRuns> data;
  };
  // One run on disk at cluster 100, starting at file cluster 0 and 2 clusters long, then the file
  // size in bytes. The last flag is set for compressed as well as encrypted data.
  const MftRuns plain_runs{{{true, 100, 0, 2}}, 5000, false};
  // The last unnamed stream wins and named streams never count, whichever comes first. An
  // attribute whose lowest VCN is not 0 continues a stream begun elsewhere, so it gives no data by
  // itself. An empty resident value yields empty Bytes, which differs from monostate, the mark of
  // a record without an unnamed stream.
  const std::vector<Case> cases = {
      {"resident", MftRecordBuilder().data_resident({1, 2, 3}), Bytes{1, 2, 3}},
      {"named then unnamed", MftRecordBuilder().data_resident({9}, u"ads").data_resident({1}), Bytes{1}},
      {"unnamed then named", MftRecordBuilder().data_resident({1}).data_resident({9}, u"ads"), Bytes{1}},
      {"named only", MftRecordBuilder().data_resident({9}, u"ads"), std::monostate{}},
      {"runs", MftRecordBuilder().data_runs(runs, 5000), plain_runs},
      {"lowest VCN 1 ignored", MftRecordBuilder().data_runs(runs, 5000, 0, 1), std::monostate{}},
      {"compressed", MftRecordBuilder().data_runs(runs, 5000, 0x0001), MftRuns{plain_runs.runs, 5000, true}},
      {"encrypted", MftRecordBuilder().data_runs(runs, 5000, 0x4000), MftRuns{plain_runs.runs, 5000, true}},
      {"sparse flag is not compression", MftRecordBuilder().data_runs(runs, 5000, 0x8000), plain_runs},
      {"later unnamed replaces earlier", MftRecordBuilder().data_runs(runs, 5000).data_resident({7}), Bytes{7}},
      {"empty resident", MftRecordBuilder().data_resident({}), Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes rec = c.record.build();
    const auto r = parse_mft_record(rec, 512);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, c.data);
  }
}

TEST(MftRecord, DamagedDataAttributesAreSkipped) {
  // A non-resident $DATA whose mapping-pairs offset is not inside it.
  Bytes bad_pairs = MftRecordBuilder().data_runs(encode_runs({{100, 2}}), 5000).build();
  const size_t attr = 56;
  // Guards the fixed offset: if $DATA did not start at byte 56, the edits below would damage
  // something else and the test could pass for the wrong reason.
  ASSERT_EQ(bad_pairs[attr], 0x80);
  const uint32_t len = bad_pairs[attr + 4];
  // The mapping-pairs offset sits at byte 32 of a non-resident header. Set to the attribute's
  // length, it points to the first byte after the attribute, the smallest offset that is out of
  // range.
  mft_record_put16(bad_pairs, attr + 32, static_cast<uint16_t>(len));
  auto r = parse_mft_record(bad_pairs, 512);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r->data));

  // A resident value that would run past the record.
  Bytes long_value = MftRecordBuilder().data_resident({1, 2, 3}).file_name(5, u"after").build();
  // Bytes 16 and 17 are the low half of the value length, which becomes 65535 in a record of 1024
  // bytes. The attribute's own length is untouched, so the walk can still step to the name.
  long_value[attr + 16] = 0xFF;
  long_value[attr + 17] = 0xFF;
  r = parse_mft_record(long_value, 512);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r->data));
  EXPECT_EQ(r->name, "after");  // the walk goes on past the skipped attribute
}

TEST(MftRecord, AttributeWalkEnds) {
  struct Case {
    std::string label;
    size_t at;      // byte to change, relative to the second attribute
    uint32_t value;  // 32-bit value written there
    bool name_seen;  // the $FILE_NAME after it was read
  };
  // Record: $DATA (resident), then the changed attribute, then $FILE_NAME.
  const std::vector<Case> cases = {
      {"end marker", 0, 0xFFFFFFFF, false},
      {"length below 16", 4, 8, false},
      {"length past the record", 4, 4096, false},
      {"unknown type skipped", 0, 0x60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MftRecordBuilder b;
    // The 24 zero bytes only reserve room between the two real attributes; the filler written over
    // them after the build gives the slot a type and a length.
    b.data_resident({1}).raw(Bytes(24, 0)).file_name(5, u"n");
    Bytes rec = b.build();
    const size_t second = 56 + 32;  // first attribute is 32 bytes (24 + 1 byte value, aligned)
    Bytes filler(24, 0);
    filler[0] = 0x40;
    filler[4] = 24;
    std::copy(filler.begin(), filler.end(), rec.begin() + second);
    // Offset 0 changes the filler's type and offset 4 its length. With type 0x60 the length is
    // still 24, so the walk goes from 88 to 112 and finds the name; the other rows end it at 88.
    for (size_t i = 0; i < 4; ++i) rec[second + c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
    const auto r = parse_mft_record(rec, 512);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name.has_value(), c.name_seen);
    // Data read before the walk ended is kept, so a damaged attribute costs what follows it and
    // not the whole record.
    EXPECT_EQ(r->data, (std::variant<std::monostate, Bytes, MftRuns>{Bytes{1}}));
  }
}

TEST(MftRecord, BytesInUseBoundsTheWalk) {
  Bytes rec = MftRecordBuilder().data_resident({1}).file_name(5, u"beyond").build();
  // Bytes in use ends right after the first attribute.
  const uint32_t in_use = 56 + 32;
  // Bytes 24 to 27 of the header hold the bytes in use. Set to 88, they end the walk exactly where
  // $FILE_NAME starts, although that attribute is whole and inside the buffer.
  for (size_t i = 0; i < 4; ++i) rec[24 + i] = static_cast<uint8_t>(in_use >> (8 * i));
  const auto r = parse_mft_record(rec, 512);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->name);
  EXPECT_EQ(r->data, (std::variant<std::monostate, Bytes, MftRuns>{Bytes{1}}));
}

TEST(MftRecord, AttributeListFlag) {
  Bytes rec = MftRecordBuilder().attribute_list().file_name(5, u"x").build();
  const auto r = parse_mft_record(rec, 512);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_attribute_list);
  EXPECT_EQ(r->name, "x");
}

// ---- mapping pairs

TEST(MftRecord, DecodeDataRuns) {
  struct Case {
    std::string label;
    Bytes pairs;
    std::vector<DataRun> runs;
  };
  // The low half of a header byte is the size of the length field, the high half that of the
  // cluster delta. In 21 08 00 01 the length is 8 and the delta 0x0100, so cluster 256. Deltas are
  // signed and add up: 64 followed by F0 (-16) gives 48, and 16 followed by EF (-17) would give
  // -1, which ends decoding. A size above 8 ends it as well, and so does a sum beyond the 64-bit
  // range. Runs decoded before the stop are kept.
  const std::vector<Case> cases = {
      {"end header", {0x00, 0x11, 0x01, 0x01}, {}},
      {"header 0x90 ends", {0x90, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}},
      {"sparse run", {0x01, 0x05}, {{false, 0, 0, 5}}},
      {"length-field size 0 ends", {0x10, 0x05}, {}},
      {"one run", {0x21, 0x08, 0x00, 0x01}, {{true, 256, 0, 8}}},
      {"negative delta", {0x11, 0x04, 0x40, 0x11, 0x02, 0xF0}, {{true, 64, 0, 4}, {true, 48, 4, 2}}},
      {"delta to below zero ends before the run", {0x11, 0x04, 0x10, 0x11, 0x02, 0xEF}, {{true, 16, 0, 4}}},
      {"sparse keeps the running cluster", {0x11, 0x02, 0x20, 0x01, 0x03, 0x11, 0x01, 0x01},
       {{true, 32, 0, 2}, {false, 32, 2, 3}, {true, 33, 5, 1}}},
      {"truncated run stops at the last complete one", {0x11, 0x01, 0x05, 0x21, 0x01, 0x10}, {{true, 5, 0, 1}}},
      {"eight-byte fields", {0x88, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, {{true, 2, 0, 1}}},
      {"top bit of the last byte signs", {0x21, 0x01, 0x00, 0x80}, {}},
      {"cluster overflow ends", {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x01},
       {{true, std::numeric_limits<int64_t>::max(), 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_data_runs(c.pairs), c.runs);
  }
}

TEST(MftRecord, RunsPastTheAttributeEndStop) {
  // The attribute's mapping pairs end without a terminator: the last complete
  // run is kept, the cut one dropped.
  Bytes pairs = encode_runs({{100, 2}, {300, 4}});
  pairs.pop_back();  // no end header
  pairs.push_back(0x21);  // a run whose fields lie past the attribute
  MftRecordBuilder b;
  b.data_runs(pairs, 100);
  Bytes rec = b.build();
  const auto r = parse_mft_record(rec, 512);
  ASSERT_TRUE(r);
  const auto* runs = std::get_if<MftRuns>(&r->data);
  ASSERT_TRUE(runs);
  // The second run is stored as a distance from the first, 300 - 100 = 200, and its file position
  // 2 follows from the first run's length.
  EXPECT_EQ(runs->runs, (std::vector<DataRun>{{true, 100, 0, 2}, {true, 300, 2, 4}}));
}

}  // namespace
}  // namespace zelto
