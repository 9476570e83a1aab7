#include "types/layout.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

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
  EXPECT_EQ(v.substr(0, 8), R"({"gaps":)");
  EXPECT_NE(v.find(R"({"encrypted":null,"fs":"fat32","index":1,)"), std::string::npos) << v;
  DiskLayout empty{0, "none", {}, {}, {}};
  EXPECT_EQ(test::compact(empty), R"({"size":0,"table":"none","partitions":[],"gaps":[],"warnings":[]})");
}

TEST(Layout, DecodingEdgeCases) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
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

}  // namespace
}  // namespace zelto
