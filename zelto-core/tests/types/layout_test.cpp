/*
 * Pins how disk layouts are written as JSON and read back, along two routes: straight to and from
 * text, and through an nlohmann value. Both accept a record as an object or as an array in field
 * order, but they differ in key order when writing and in their error messages, since only the
 * text route can add a line and column. The tables pair an input with the exact message wanted, or
 * with "decoded" where it must succeed, so a change of wording or of the order of checks shows up
 * here.
 */
#include "types/layout.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// Between them the two partitions have each optional string once present and once absent, and lost
// both ways, so one sample covers both forms. The numbers fit together: the gap ends at 1048576
// where partition 1 starts, and 1048576 + 524288000 = 525336576 is the start of partition 2.
DiskLayout sample() {
  DiskLayout l;
  l.size = 1 << 30;
  l.table = "gpt";
  l.partitions.push_back({1, 1048576, 524288000, FsKind::Fat32, "EFI", false, std::nullopt, "EFI System"});
  l.partitions.push_back({2, 525336576, 100, FsKind::Unknown, std::nullopt, true, "BitLocker", std::nullopt});
  l.gaps.push_back({0, 1048576});
  l.warnings.push_back("Partição 2 cifrada");
  return l;
}

TEST(Layout, KeyOrdersOfTheTwoEncodings) {
  // The text form writes keys in field order, the same order in which an array form lists its
  // values, and writes an absent string as null instead of dropping the key.
  std::string c = test::compact(sample());
  EXPECT_EQ(c,
            R"({"size":1073741824,"table":"gpt","partitions":[{"index":1,"start":1048576,"len":524288000,)"
            R"("fs":"fat32","label":"EFI","lost":false,"encrypted":null,"table_type":"EFI System"},)"
            R"({"index":2,"start":525336576,"len":100,"fs":"unknown","label":null,"lost":true,)"
            R"("encrypted":"BitLocker","table_type":null}],"gaps":[{"start":0,"len":1048576}],)"
            R"("warnings":["Partição 2 cifrada"]})");
  EXPECT_EQ(decode_text<DiskLayout>(c), sample());
  // The value answered to requests lists keys in byte order.
  std::string v = encode_value(sample()).dump();
  // nlohmann keeps object keys sorted, so gaps comes first here although size is the first field;
  // the nested partition is sorted as well, with encrypted ahead of fs.
  EXPECT_EQ(v.substr(0, 8), R"({"gaps":)");
  EXPECT_NE(v.find(R"({"encrypted":null,"fs":"fat32","index":1,)"), std::string::npos) << v;
  // Empty lists must appear as [], since a reader refuses both a missing size and a null where a
  // list belongs.
  DiskLayout empty{0, "none", {}, {}, {}};
  EXPECT_EQ(test::compact(empty), R"({"size":0,"table":"none","partitions":[],"gaps":[],"warnings":[]})");
}

TEST(Layout, DecodingEdgeCases) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
  // The column is that of the last character read when the fault was found. For a missing field
  // that is the closing brace: the partition without lost is 41 characters long after a prefix of
  // 39, hence column 80. With several fields missing the first in field order is named, so start
  // is reported and not fs. That same row also has no label, which comes before lost, yet only
  // required fields are reported. For a wrong value it is the value's last character, as with null
  // ending at column 52.
  Case cases[] = {
      {"empty object", "{}", "missing field `size` at line 1 column 2"},
      {"gaps null", R"({"size":0,"table":"none","partitions":[],"gaps":null,"warnings":[]})",
       "invalid type: null, expected a sequence at line 1 column 52"},
      {"part lacks lost", R"({"size":0,"table":"none","partitions":[{"index":1,"start":0,"len":0,"fs":"ntfs"}],"gaps":[],"warnings":[]})",
       "missing field `lost` at line 1 column 80"},
      {"part lacks start and fs", R"({"size":0,"table":"none","partitions":[{"index":1,"len":0,"lost":false}],"gaps":[],"warnings":[]})",
       "missing field `start` at line 1 column 71"},
      {"seven values", R"({"size":0,"table":"none","partitions":[[1,0,0,"ntfs",null,false,null]],"gaps":[],"warnings":[]})",
       "invalid length 7, expected struct PartInfo with 8 elements at line 1 column 69"},
      {"eight values", R"({"size":0,"table":"none","partitions":[[1,0,0,"ntfs",null,false,null,null]],"gaps":[],"warnings":[]})",
       "decoded"},
      {"fs as unit map", R"({"size":0,"table":"none","partitions":[[1,0,0,{"ntfs":null},null,false,null,null]],"gaps":[],"warnings":[]})",
       "decoded"},
      {"fs upper case", R"({"size":0,"table":"none","partitions":[[1,0,0,"NTFS",null,false,null,null]],"gaps":[],"warnings":[]})",
       "unknown variant `NTFS`, expected one of `ntfs`, `fat12`, `fat16`, `fat32`, `exfat`, `ext`, `apfs`, `hfsplus`, "
       "`btrfs`, `xfs`, `refs`, `bitlocker`, `luks`, `corestorage`, `lvm`, `raid`, `unknown` at line 1 column 52"},
      {"extra keys", R"({"size":0,"name":"x","table":"none","partitions":[],"gaps":[],"warnings":[]})", "decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<DiskLayout>(c.text), c.want);
  }
}

TEST(Layout, PartInfoListFromAValue) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  // These messages carry no position, because a parsed value no longer knows where it stood in the
  // text. An array that is too long is reported by its full length, 9 here, whereas the text
  // reader stops at the first surplus element.
  Case cases[] = {
      {"negative index", Json::parse(R"([{"index":-1,"start":0,"len":0,"fs":"ntfs","lost":false}])"),
       "invalid value: integer `-1`, expected usize"},
      {"fs number", Json::parse(R"([{"index":1,"start":0,"len":0,"fs":0,"lost":false}])"),
       "invalid type: integer `0`, expected string or map"},
      {"element a string", Json::parse(R"(["x"])"), "invalid type: string \"x\", expected struct PartInfo"},
      {"nine values", Json::parse(R"([[1,0,0,"ntfs",null,false,null,null,1]])"),
       "invalid length 9, expected fewer elements in array"},
      {"good", Json::parse(R"([{"index":1,"start":0,"len":0,"fs":{"ntfs":null},"lost":false}])"), "decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<std::vector<PartInfo>>(c.value), c.want);
  }
  EXPECT_EQ(decode_value<std::vector<PartInfo>>(Json::parse(R"([{"index":3,"start":9,"len":1,"fs":"unknown","lost":true}])"))[0].fs,
            FsKind::Unknown);
}

// The remaining decoding rules of the layout records, from text.
TEST(Layout, MoreDecodingEdgeCases) {
  // P opens a layout up to its partition list and S closes it. P is 39 characters long, so a fault
  // at character n of the middle part is reported at column 39 + n: {"index":-1 ends at its 11th
  // character, which gives 50.
  const std::string P = R"({"size":0,"table":"none","partitions":[)";
  const std::string S = R"(],"gaps":[],"warnings":[]})";
  struct Case {
    const char* name;
    // Rows are joined at run time, so each must own its text; a pointer into the joined temporary
    // would dangle once the table was built.
    std::string text;
    std::string want;
  };
  // Fields are checked as they are read, so a bad index or lost is reported even though the rest
  // of the partition is missing too. A repeated key fails at the key itself, column 32 for the
  // second table, before its value is looked at. A surplus element is trailing characters at its
  // own column, while a short array fails at its closing bracket. An fs that is neither a string
  // nor a map with one null entry gives mostly the bare "expected value", unlike the fuller
  // messages of the value route.
  const Case cases[] = {
      {"fs unit map with 1", P + R"([1,0,0,{"ntfs":1},null,false,null,null])" + S,
       "invalid type: integer `1`, expected unit at line 1 column 55"},
      {"fs empty map", P + R"([1,0,0,{},null,false,null,null])" + S, "expected value at line 1 column 48"},
      {"fs a number", P + R"([1,0,0,0,null,false,null,null])" + S, "expected value at line 1 column 47"},
      {"fs second key", P + R"([1,0,0,{"ntfs":null,"x":null},null,false,null,null])" + S,
       "expected value at line 1 column 58"},
      {"fs unknown", P + R"([1,0,0,"unknown",null,false,null,null])" + S, "decoded"},
      {"index 1.5", P + R"([1.5,0,0,"ntfs",null,false,null,null])" + S,
       "invalid type: floating point `1.5`, expected usize at line 1 column 43"},
      {"index -1", P + R"({"index":-1})" + S, "invalid value: integer `-1`, expected usize at line 1 column 50"},
      {"start -1", P + R"({"index":0,"start":-1})" + S, "invalid value: integer `-1`, expected u64 at line 1 column 60"},
      {"label a number", P + R"([1,0,0,"ntfs",5,false,null,null])" + S,
       "invalid type: integer `5`, expected a string at line 1 column 54"},
      {"lost as text", P + R"([1,0,0,"ntfs",null,"true",null,null])" + S,
       "invalid type: string \"true\", expected a boolean at line 1 column 64"},
      {"lost 1", P + R"({"lost":1})" + S, "invalid type: integer `1`, expected a boolean at line 1 column 48"},
      {"optional strings null", P + R"({"index":1,"start":0,"len":0,"fs":"ntfs","label":null,"lost":true,)"
                                    R"("encrypted":null,"table_type":null})" + S, "decoded"},
      {"nine values", P + R"([1,0,0,"ntfs",null,false,null,null,1])" + S, "trailing characters at line 1 column 75"},
      {"table twice", R"({"size":0,"table":"none","table":"gpt"})", "duplicate field `table` at line 1 column 32"},
      {"table null", R"({"size":0,"table":null})", "invalid type: null, expected a string at line 1 column 22"},
      {"array of five", R"([0,"none",[],[],[]])", "decoded"},
      {"array of four", R"([0,"none",[],[]])", "invalid length 4, expected struct DiskLayout with 5 elements at line 1 column 16"},
      {"array of six", R"([0,"none",[],[],[],1])", "trailing characters at line 1 column 20"},
      {"gap of one", R"([0,"none",[],[[0]],[]])", "invalid length 1, expected struct Gap with 2 elements at line 1 column 17"},
      {"gap without len", R"({"size":0,"table":"none","partitions":[],"gaps":[{"start":0}]})",
       "missing field `len` at line 1 column 60"},
      {"partitions null", R"({"size":0,"table":"none","partitions":null})",
       "invalid type: null, expected a sequence at line 1 column 42"},
      {"warning a number", R"({"size":0,"table":"none","partitions":[],"gaps":[],"warnings":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 64"},
      {"a string", R"("gpt")", "invalid type: string \"gpt\", expected struct DiskLayout at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<DiskLayout>(c.text), c.want);
  }
  // The layout of a session or checkpoint may be null: no layout.
  JsonReader none("null");
  // With the optional around it, null is a valid answer; a bare DiskLayout has no such case.
  EXPECT_EQ(decode_from<std::optional<DiskLayout>>(none), std::nullopt);
  JsonReader some(R"([0,"none",[],[],[]])");
  // The parentheses around the braces keep the macro from splitting its arguments at the inner
  // commas.
  EXPECT_EQ(decode_from<std::optional<DiskLayout>>(some), (DiskLayout{0, "none", {}, {}, {}}));
  // The reader is left after the value, for the enclosing record.
  JsonReader list(R"([[1,2,3,"raid",null,false,null,null]] ,)");
  // decode_from reads one value and does not insist that the text ends there, which lets a record
  // decode its fields one after another from a shared reader. The blank after the closing bracket
  // is stepped over, so peek() gives the comma.
  EXPECT_EQ(decode_from<std::vector<PartInfo>>(list),
            (std::vector<PartInfo>{{1, 2, 3, FsKind::Raid, std::nullopt, false, std::nullopt, std::nullopt}}));
  EXPECT_EQ(list.peek(), ',');
}

TEST(Layout, MorePartInfoValueCases) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  // The empty map and the map with two keys share one message, since a variant written as a map
  // needs exactly one key, and that key's value must be null. Null is refused for lost, which is a
  // plain boolean, though it means absent for label, encrypted and table_type.
  const Case cases[] = {
      {"list null", "null", "invalid type: null, expected a sequence"},
      {"list an object", "{}", "invalid type: map, expected a sequence"},
      {"fs empty map", R"([{"index":1,"start":0,"len":0,"fs":{},"lost":false}])",
       "invalid value: map, expected map with a single key"},
      {"fs two keys", R"([{"index":1,"start":0,"len":0,"fs":{"ntfs":null,"xfs":null},"lost":false}])",
       "invalid value: map, expected map with a single key"},
      {"fs unit map with 1", R"([{"index":1,"start":0,"len":0,"fs":{"ntfs":1},"lost":false}])",
       "invalid type: integer `1`, expected unit"},
      {"fs NTFS", R"([{"index":1,"start":0,"len":0,"fs":"NTFS","lost":false}])",
       "unknown variant `NTFS`, expected one of `ntfs`, `fat12`, `fat16`, `fat32`, `exfat`, `ext`, `apfs`, `hfsplus`, "
       "`btrfs`, `xfs`, `refs`, `bitlocker`, `luks`, `corestorage`, `lvm`, `raid`, `unknown`"},
      {"no lost", R"([{"index":1,"start":0,"len":0,"fs":"ntfs"}])", "missing field `lost`"},
      {"no start nor fs", R"([{"index":1,"len":0,"lost":false}])", "missing field `start`"},
      {"seven values", R"([[1,0,0,"ntfs",null,false,null]])", "invalid length 7, expected struct PartInfo with 8 elements"},
      {"index 1.5", R"([[1.5,0,0,"ntfs",null,false,null,null]])", "invalid type: floating point `1.5`, expected usize"},
      {"label a number", R"([[1,0,0,"ntfs",5,false,null,null]])", "invalid type: integer `5`, expected a string"},
      {"lost null", R"([[1,0,0,"ntfs",null,null,null,null]])", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<std::vector<PartInfo>>(Json::parse(c.json)), c.want);
  }
}

TEST(Layout, EveryFsKindByNameAndNoKeyLeftOut) {
  // The code is used both as enumerator and as index into names, so the enumerators must run from
  // 0 without gaps in the order of the names. It also serves as the partition's index, which makes
  // each record differ.
  for (size_t code = 0; code < EnumNames<FsKind>::names.size(); ++code) {
    SCOPED_TRACE(code);
    const PartInfo p{code, 0, 0, static_cast<FsKind>(code), std::nullopt, false, std::nullopt, std::nullopt};
    const std::string text = test::compact(DiskLayout{0, "mbr", {p}, {}, {}});
    const std::string fs = R"("fs":")" + std::string(EnumNames<FsKind>::names[code]) + R"(")";
    EXPECT_NE(text.find(fs), std::string::npos) << text;
    // at() throws if the list came back empty, where [] would be undefined behaviour.
    EXPECT_EQ(decode_text<DiskLayout>(text).partitions.at(0), p);
  }
  // The loop alone would still pass if names were swapped, because writing and reading would agree
  // on the wrong name. Tying the first and last enumerators to their names guards the two ends.
  EXPECT_EQ(enum_name(FsKind::Ntfs), "ntfs");
  EXPECT_EQ(enum_name(FsKind::Unknown), "unknown");
  // 17 names give codes 0 to 16. An enumerator added before Unknown would move it to 17 and fail
  // here, as a reminder that names must grow in step.
  EXPECT_EQ(static_cast<int>(FsKind::Unknown), 16);
  // The value form keeps every key too, an absent string as null.
  const PartInfo bare{0, 0, 0, FsKind::Ntfs, std::nullopt, true, std::nullopt, std::nullopt};
  // At both levels the keys are sorted, and the three absent strings stay in the output as null.
  EXPECT_EQ(encode_value(DiskLayout{0, "mbr", {bare}, {}, {}}).dump(),
            R"({"gaps":[],"partitions":[{"encrypted":null,"fs":"ntfs","index":0,"label":null,"len":0,"lost":true,)"
            R"("start":0,"table_type":null}],"size":0,"table":"mbr","warnings":[]})");
}

}  // namespace
}  // namespace zelto
