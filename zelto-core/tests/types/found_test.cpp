/*
 * Holds the JSON form of a Found record to exact text, in both directions. Two hand-built records,
 * one with its optional fields unset and one with several fields at their numeric limits, are
 * encoded and compared byte for byte, then decoded again and compared as values. Hand-written
 * texts cover the reading side: object, array and list forms that must decode, and tables of
 * inputs that must fail. Those tables run through check_failures, which works out the expected
 * column from a prefix of the input.
 */
#include "types/found.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"
#include "types/codec.hpp"

namespace zelto {
namespace {

using test::compact;
using test::pretty;

// Also spliced into the reordered object and the array texts below. kRequired copies it during its
// own initialisation, so this definition has to stay above it.
const std::string kData = R"({"kind":"extents","extents":[{"offset":0,"len":10}]})";
// The eight required keys only.
const std::string kRequired = R"({"id":1,"name":"a.jpg","ext":"jpg","category":"image","size":10,)"
                              R"("origin":"carved","confidence":"high","data":)" + kData + "}";

// The record that kRequired must decode to, so the two change together. The extent's third value
// is false because kData has no key for it; `[10,5,true]` in the last test sets it.
Found required_only() {
  Found f;
  f.id = 1;
  f.name = "a.jpg";
  f.ext = "jpg";
  f.category = Category::Image;
  f.size = 10;
  f.origin = Origin::Carved;
  f.confidence = Confidence::High;
  f.data = DataLoc{DataLoc::Extents{{{0, 10, false}}}};
  return f;
}

// Uses values that are easy to get wrong: size and sig are 2^64-1, accessed is 2^63-1, taken is
// -2^63, the name holds quotes, camera a tab and note non-ASCII text. ext is empty and created is
// 0, and both must be written as values, not as null.
Found everything() {
  Found f;
  f.id = 42;
  f.name = "IMG \"0001\".jpg";
  f.dir = "/DCIM/100CANON";
  f.ext = "";
  f.category = Category::Other;
  f.size = 18446744073709551615ull;
  f.origin = Origin::Refs;
  f.confidence = Confidence::Medium;
  f.data = DataLoc{DataLoc::Parts{{Part{Part::Bytes{{0xff, 0xd8}}}, Part{Part::Run{512, 1024}},
                                   Part{Packed{4096, 100, 131072, 7, 50, Codec::Zstd}}}}};
  f.modified = -86400;
  f.created = 0;
  f.accessed = 9223372036854775807;
  // The smallest int64_t needs the subtraction, because the literal 9223372036854775808 does not
  // fit a signed 64-bit type.
  f.taken = -9223372036854775807 - 1;
  f.camera = "Canon EOS 5D\tMark II";
  f.px = std::pair<uint32_t, uint32_t>{6000, 4000};
  f.gps = true;
  f.sig = 18446744073709551615ull;
  f.note = "início do arquivo zerado (apagado/TRIM ou sobrescrito)";
  return f;
}

// A decoding failure; `stop` is the text up to where the reader stops.
struct FoundFail {
  const char* name;
  std::string text;
  std::string message;
  // Must be an exact prefix of `text`. Its size in bytes is the expected column, so an empty
  // string stands for column 0.
  std::string stop;
};

template <class T>
void check_failures(std::span<const FoundFail> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Catches a mistyped `stop`, which would yield a wrong column. ASSERT returns from the
    // function, so the cases after a bad one do not run.
    ASSERT_EQ(c.text.substr(0, c.stop.size()), c.stop);
    // The line is fixed at 1, so case texts must not contain line feeds. The stop `{"gps":null`
    // has 11 bytes and gives column 11.
    EXPECT_EQ(test::text_error<T>(c.text), c.message + " at line 1 column " + std::to_string(c.stop.size()));
  }
}

// kRequired with one key replaced (or removed, when `value` is empty).
std::string with(const std::string& key, const std::string& value) {
  // ordered_json keeps insertion order: a replaced key stays in its place, and a new one such as
  // `extra` goes to the end.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(kRequired);
  if (value.empty()) j.erase(key);
  else j[key] = nlohmann::ordered_json::parse(value);
  return j.dump();
}

TEST(Found, CompactTextInDeclarationOrder) {
  EXPECT_EQ(compact(required_only()),
            R"({"id":1,"name":"a.jpg","dir":null,"ext":"jpg","category":"image","size":10,"origin":"carved",)"
            R"("confidence":"high","data":{"kind":"extents","extents":[{"offset":0,"len":10}]},"modified":null,)"
            R"("created":null,"accessed":null,"taken":null,"camera":null,"px":null,"gps":false,"sig":null,)"
            R"("note":null})");
  // The last raw string needs the delimiter x, because the note ends in a parenthesis followed by
  // a quote, which would close a plain raw string early. The bytes 0xff 0xd8 appear as the base64
  // text `/9g=`.
  EXPECT_EQ(compact(everything()),
            R"({"id":42,"name":"IMG \"0001\".jpg","dir":"/DCIM/100CANON","ext":"","category":"other",)"
            R"("size":18446744073709551615,"origin":"refs","confidence":"medium","data":{"kind":"parts","parts":[)"
            R"({"part":"bytes","bytes":"/9g="},{"part":"run","offset":512,"len":1024},{"part":"packed",)"
            R"("offset":4096,"disk_len":100,"ram_len":131072,"skip":7,"len":50,"codec":"zstd"}]},)"
            R"("modified":-86400,"created":0,"accessed":9223372036854775807,"taken":-9223372036854775808,)"
            R"("camera":"Canon EOS 5D\tMark II","px":[6000,4000],"gps":true,"sig":18446744073709551615,)"
            R"x("note":"início do arquivo zerado (apagado/TRIM ou sobrescrito)"})x");
}

TEST(Found, WrittenAndReadBackEqual) {
  for (const Found& f : {required_only(), everything(), Found{}}) {
    EXPECT_EQ(decode_text<Found>(compact(f)), f);
    EXPECT_EQ(decode_text<Found>(pretty(f)), f);
    const std::string text = compact(f);
    JsonReader r(text);
    EXPECT_EQ(decode_from<Found>(r), f);
    r.finish();
  }
  const std::vector<Found> list = {everything(), required_only(), everything()};
  EXPECT_EQ(decode_text<std::vector<Found>>(compact(list)), list);
  const std::string p = pretty(everything());
  // 28 is the byte length of the expected literal; change them together.
  EXPECT_EQ(p.substr(0, 28), "{\n  \"id\": 42,\n  \"name\": \"IMG");
  EXPECT_NE(p.find("  \"data\": {\n    \"kind\": \"parts\",\n    \"parts\": [\n      {\n        \"part\": \"bytes\",\n"),
            std::string::npos);
  EXPECT_NE(p.find("  \"px\": [\n    6000,\n    4000\n  ],\n"), std::string::npos);
}

TEST(Found, RequiredKeysOnly) {
  const Found f = decode_text<Found>(kRequired);
  EXPECT_EQ(f, required_only());
  EXPECT_FALSE(f.dir || f.modified || f.created || f.accessed || f.taken || f.camera || f.px || f.sig || f.note);
  EXPECT_FALSE(f.gps);
}

TEST(Found, ObjectForm) {
  // The column depends on when the error is found. A null for gps fails at its last byte, before
  // missing keys are looked at, so `{"gps":null}` does not complain about id. A missing key is
  // noticed after the closing brace, and the first in declaration order is named: without name and
  // ext the message says `name`. A null for category already fails at its `n`, and a repeated key
  // fails at the end of the key, before its value.
  const FoundFail cases[] = {
      {"no ext", with("ext", ""), "missing field `ext`", with("ext", "")},
      {"neither name nor ext", R"({"id":1,"category":"image","size":10,"origin":"carved","confidence":"high"})",
       "missing field `name`", R"({"id":1,"category":"image","size":10,"origin":"carved","confidence":"high"})"},
      {"no data", with("data", ""), "missing field `data`", with("data", "")},
      {"gps null", R"({"gps":null})", "invalid type: null, expected a boolean", R"({"gps":null)"},
      {"id null", R"({"id":null})", "invalid type: null, expected u64", R"({"id":null)"},
      {"name null", R"({"name":null})", "invalid type: null, expected a string", R"({"name":null)"},
      {"category null", R"({"category":null})", "expected value", R"({"category":n)"},
      {"data null", R"({"data":null})", "invalid type: null, expected internally tagged enum DataLoc", R"({"data":null)"},
      {"name as number", R"({"name":5})", "invalid type: integer `5`, expected a string", R"({"name":5)"},
      {"px of one number", R"({"px":[1]})", "invalid length 1, expected a tuple of size 2", R"({"px":[1])"},
      {"px of three numbers", R"({"px":[1,2,3]})", "trailing characters", R"({"px":[1,2,3)"},
      {"px negative height", R"({"px":[1,-1]})", "invalid value: integer `-1`, expected u32", R"({"px":[1,-1)"},
      {"category in other case", R"({"category":"Image"})",
       "unknown variant `Image`, expected one of `image`, `document`, `video`, `audio`, `archive`, `database`, `other`",
       R"({"category":"Image")"},
      {"confidence as map with 1", R"({"confidence":{"high":1}})", "invalid type: integer `1`, expected unit",
       R"({"confidence":{"high":1)"},
      {"origin unknown", R"({"origin":"zfs"})",
       "unknown variant `zfs`, expected one of `ntfs`, `fat`, `exfat`, `ext`, `btrfs`, `xfs`, `hfs`, `apfs`, `refs`, "
       "`carved`",
       R"({"origin":"zfs")"},
      {"key twice", R"({"sig":1,"sig":2})", "duplicate field `sig`", R"({"sig":1,"sig")"},
      {"negative sig", R"({"sig":-1})", "invalid value: integer `-1`, expected u64", R"({"sig":-1)"},
      {"modified as float", R"({"modified":1.5})", "invalid type: floating point `1.5`, expected i64", R"({"modified":1.5)"},
  };
  check_failures<Found>(cases);

  struct Ok {
    const char* name;
    std::string text;
  };
  // Texts that differ from kRequired but must give the same record: null counts as absent for dir,
  // an unknown key is skipped together with what it nests, and an enumeration may be a map from
  // its name to null.
  const Ok oks[] = {
      {"dir null", with("dir", "null")},
      {"unknown key with a nested value", with("extra", R"({"a":[1,{"b":null}]})")},
      {"confidence as map with null", with("confidence", R"({"high":null})")},
      {"keys in another order", R"({"data":)" + kData +
                                     R"(,"confidence":"high","origin":"carved","size":10,"category":"image",)"
                                     R"("ext":"jpg","name":"a.jpg","id":1})"},
  };
  for (const auto& c : oks) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text<Found>(c.text), required_only());
  }
  EXPECT_EQ(decode_text<Found>(with("origin", "\"refs\"")).origin, Origin::Refs);
  // Fixes the numeric value too: `refs` is ninth in the list of origin names above, so counting
  // from 0 it is 8.
  EXPECT_EQ(static_cast<int>(decode_text<Found>(with("origin", "\"refs\"")).origin), 8);
  EXPECT_EQ(decode_text<Found>(with("modified", "-5")).modified, -5);
  EXPECT_EQ(decode_text<Found>(with("sig", "18446744073709551615")).sig, 18446744073709551615ull);
}

TEST(Found, ArrayForm) {
  const std::string head = R"([1,"a.jpg",null,"jpg","image",10,"carved","high",)" + kData + ",null";
  auto array = [&](int extra) {
    std::string s = head;
    // Elements 11 to 18, created to note, then a 19th that does not belong. `head` already holds
    // ten, and `extra` may be at most 9, the size of this table.
    const char* rest[] = {",null", ",null", ",null", ",null", ",null", ",false", ",null", ",null", ",1"};
    for (int i = 0; i < extra; ++i) s += rest[i];
    return s + "]";
  };
  EXPECT_EQ(decode_text<Found>(array(8)), required_only());  // 18 elements
  // The length in the message is the index where reading gave up, which need not be the size of
  // the array. Nine elements stop at index 9, modified. Ten get past indexes 10 to 16 and stop at
  // 17, note, so they report 17 just as 17 elements do. The last case drops the bracket of
  // array(8) and adds `,1` to find its column.
  const FoundFail cases[] = {
      {"17 elements", array(7), "invalid length 17, expected struct Found with 18 elements", array(7)},
      {"10 elements", array(0), "invalid length 17, expected struct Found with 18 elements", array(0)},
      {"9 elements", R"([1,"a.jpg",null,"jpg","image",10,"carved","high",)" + kData + "]",
       "invalid length 9, expected struct Found with 18 elements",
       R"([1,"a.jpg",null,"jpg","image",10,"carved","high",)" + kData + "]"},
      {"one element", "[1]", "invalid length 1, expected struct Found with 18 elements", "[1]"},
      {"19 elements", array(9), "trailing characters", array(8).substr(0, array(8).size() - 1) + ",1"},
  };
  check_failures<Found>(cases);
}

TEST(Found, FoundList) {
  // An object in place of the list is refused at column 0, before its brace is counted, while a
  // number element is counted: `[5]` fails at column 2.
  const FoundFail cases[] = {
      {"element is a number", "[5]", "invalid type: integer `5`, expected struct Found", "[5"},
      {"bad element after a good one", "[" + kRequired + ",true]", "invalid type: boolean `true`, expected struct Found",
       "[" + kRequired + ",true"},
      {"list given as object", kRequired, "invalid type: map, expected a sequence", ""},
      {"nothing", "", "EOF while parsing a value", ""},
      {"unclosed", "[" + kRequired, "EOF while parsing a list", "[" + kRequired},
  };
  check_failures<std::vector<Found>>(cases);
  EXPECT_EQ(decode_text<std::vector<Found>>("[]"), std::vector<Found>{});
  EXPECT_EQ(decode_text<std::vector<Found>>("[" + kRequired + "," + kRequired + "]").size(), 2u);
}

TEST(Found, ListMixingEveryForm) {
  // Enumerations as maps, the tag after the fields, piece tags as positions,
  // array forms, unknown keys: all in one found list.
  const std::string text =
      R"([{"id":1,"name":"IMG \"1\".jpg","dir":"/DCIM","ext":"jpg","category":"image","size":10,)"
      R"("origin":{"carved":null},"confidence":"high","data":{"kind":"extents","extents":[{"offset":0,"len":10},)"
      R"([10,5,true]]},"modified":-1,"created":null,"accessed":2,"taken":null,"camera":"x\u00e9","px":[1,2],)"
      R"("gps":true,"sig":18446744073709551615,"note":null,"extra":{"a":[1.5e3,null]}},)"
      R"([2,"b",null,"",{"document":null},0,"ntfs","low",{"parts":[{"part":"bytes","bytes":"aGk="},)"
      R"({"len":4,"offset":1,"part":1},[2,9],{"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":0,)"
      R"("len":3,"codec":{"zstd":{}}}],"kind":"parts"},null,null,null,null,null,null,false,null,"n"],)"
      R"({"id":3,"name":"c","ext":"","category":"other","size":0,"origin":"refs","confidence":"medium",)"
      R"("data":["resident",[0,255]]}])";
  const auto list = decode_text<std::vector<Found>>(text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "IMG \"1\".jpg");
  EXPECT_EQ(list[0].origin, Origin::Carved);
  EXPECT_EQ(list[0].camera, "x\xc3\xa9");
  EXPECT_EQ(list[0].data, (DataLoc{DataLoc::Extents{{{0, 10, false}, {10, 5, true}}}}));
  EXPECT_EQ(list[0].px, (std::pair<uint32_t, uint32_t>{1, 2}));
  EXPECT_EQ(list[1].category, Category::Document);
  EXPECT_EQ(list[1].note, "n");
  // A piece tag may be a number: 1 selects Run and 2 selects Zeros, so `[2,9]` is Zeros{9}. `aGk=`
  // is base64 for `hi`, and the run's keys come in reverse order yet give Run{1, 4}.
  EXPECT_EQ(list[1].data, (DataLoc{DataLoc::Parts{{Part{Part::Bytes{{'h', 'i'}}}, Part{Part::Run{1, 4}},
                                                   Part{Part::Zeros{9}}, Part{Packed{1, 2, 3, 0, 3, Codec::Zstd}}}}}));
  EXPECT_EQ(list[2].data, (DataLoc{DataLoc::Resident{{0, 255}}}));
  EXPECT_EQ(decode_text<std::vector<Found>>(compact(list)), list);
}

}  // namespace
}  // namespace zelto
