/*
 * Pins down the JSON text of DataLoc, which holds either resident bytes, a list of extents or a
 * list of parts. The tests are driven by tables: small builders make the expected values, one test
 * compares encoding and decoding in both directions, one feeds other spellings to the decoder
 * alone, and the others hand failing texts to check_failures. That helper compares the whole
 * message with its position, so both the wording of an error and the place where the decoder gives
 * up are fixed here.
 */
#include "types/data_loc.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"
#include "types/codec.hpp"

namespace zelto {
namespace {

using test::compact;
using test::text_error;

// A decoding failure; `stop` is the text up to where the reader stops, so the
// expected position is its length.
struct Fail {
  // Shown by SCOPED_TRACE when the case fails, since the loop gives every case the same source
  // line.
  const char* name;
  std::string text;
  std::string message;
  // Has to be a prefix of `text`, and neither may hold a raw line break, because the expected line
  // is fixed at 1.
  std::string stop;
};

void check_failures(std::span<const Fail> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: a mistyped `stop` would still have a length and so give a
    // misleading column. ASSERT leaves the function here, so the cases after a bad row are not
    // run.
    ASSERT_EQ(c.text.substr(0, c.stop.size()), c.stop);
    EXPECT_EQ(text_error<DataLoc>(c.text), c.message + " at line 1 column " + std::to_string(c.stop.size()));
  }
}

// The three builders take their list by value and move it into the matching alternative, so a row
// can pass a braced list directly. An empty list still selects its alternative: extents({}) and
// parts({}) are different values with different text.
DataLoc extents(std::vector<Extent> e) { return DataLoc{DataLoc::Extents{std::move(e)}}; }
DataLoc parts(std::vector<Part> p) { return DataLoc{DataLoc::Parts{std::move(p)}}; }
DataLoc resident(std::vector<uint8_t> b) { return DataLoc{DataLoc::Resident{std::move(b)}}; }

// The text has to match to the character, so key order and the absence of spaces count as well.
// Changing either in the encoder breaks these rows even though the decoder would still read the
// result.
TEST(DataLoc, CompactText) {
  struct Case {
    const char* name;
    DataLoc loc;
    std::string text;
  };
  // Resident bytes are written as a list of numbers, but the bytes of a piece as padded base64:
  // 'h', 'i' becomes "aGk=". A false `sparse` is left out, so the first extent has two keys and
  // the second three. The row with the largest numbers uses 2^64 - 1, which a detour through a
  // double would round.
  const Case cases[] = {
      {"resident", resident({1, 2, 255}), R"({"kind":"resident","bytes":[1,2,255]})"},
      {"resident without bytes", resident({}), R"({"kind":"resident","bytes":[]})"},
      {"extents, sparse only when true", extents({{0, 4096, false}, {4096, 8192, true}}),
       R"({"kind":"extents","extents":[{"offset":0,"len":4096},{"offset":4096,"len":8192,"sparse":true}]})"},
      {"no extents", extents({}), R"({"kind":"extents","extents":[]})"},
      {"every piece",
       parts({Part{Part::Bytes{{'h', 'i'}}}, Part{Part::Run{5, 10}}, Part{Part::Zeros{7}},
              Part{Packed{100, 20, 65536, 3, 9, Codec::Lzo}}}),
       R"({"kind":"parts","parts":[{"part":"bytes","bytes":"aGk="},{"part":"run","offset":5,"len":10},)"
       R"({"part":"zeros","len":7},{"part":"packed","offset":100,"disk_len":20,"ram_len":65536,"skip":3,)"
       R"("len":9,"codec":"lzo"}]})"},
      {"empty bytes piece", parts({Part{Part::Bytes{}}}), R"({"kind":"parts","parts":[{"part":"bytes","bytes":""}]})"},
      {"no pieces", parts({}), R"({"kind":"parts","parts":[]})"},
      {"largest numbers", extents({{18446744073709551615ull, 18446744073709551615ull, false}}),
       R"({"kind":"extents","extents":[{"offset":18446744073709551615,"len":18446744073709551615}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding is compared with the literal text first, so that an encoder and a decoder that are
    // wrong in the same way can't hide each other's mistake.
    EXPECT_EQ(compact(c.loc), c.text);
    EXPECT_EQ(decode_text<DataLoc>(c.text), c.loc);
    // Decodes a second rendering of the same value, so reading does not depend on the compact
    // layout.
    EXPECT_EQ(decode_text<DataLoc>(test::pretty(c.loc)), c.loc);
  }
}

// Several texts lead to the same value here, so the rows only go from text to value. They are the
// tolerance that the decoder owes to input which the encoder would mostly write differently.
TEST(DataLoc, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    DataLoc loc;
  };
  // A record may come as an array of its fields in order, and `sparse` may be missing at the end,
  // so [1,2] equals [1,2,false]. A piece tag may be a position counted from 0 in the order bytes,
  // run, zeros, packed: [2,9] is nine zeros. In base64, padding is optional and line breaks are
  // skipped; the \n in the raw string is a JSON escape that turns into a real line break. A lone
  // "Q" carries 6 bits, too few for a byte, so it gives no bytes.
  const Case cases[] = {
      {"extent without sparse", R"({"kind":"extents","extents":[{"offset":1,"len":2}]})", extents({{1, 2, false}})},
      {"extent as two elements", R"({"kind":"extents","extents":[[1,2]]})", extents({{1, 2, false}})},
      {"extent as three elements", R"({"kind":"extents","extents":[[1,2,true]]})", extents({{1, 2, true}})},
      {"location as array", R"(["extents",[[0,10],{"offset":10,"len":5,"sparse":true}]])",
       extents({{0, 10, false}, {10, 5, true}})},
      {"tag after the field", R"({"bytes":[7],"kind":"resident"})", resident({7})},
      {"unknown keys beside tag and field", R"({"x":{"y":[1]},"kind":"resident","z":null,"bytes":[7]})", resident({7})},
      {"unknown keys inside an extent", R"({"kind":"extents","extents":[{"offset":1,"q":[],"len":2}]})",
       extents({{1, 2, false}})},
      {"run with the tag last", R"({"kind":"parts","parts":[{"offset":5,"len":10,"part":"run"}]})",
       parts({Part{Part::Run{5, 10}}})},
      {"piece tag as position", R"({"kind":"parts","parts":[{"part":1,"offset":5,"len":10}]})",
       parts({Part{Part::Run{5, 10}}})},
      {"piece as array", R"({"kind":"parts","parts":[["run",5,10]]})", parts({Part{Part::Run{5, 10}}})},
      {"piece as array with a position", R"({"kind":"parts","parts":[[2,9]]})", parts({Part{Part::Zeros{9}}})},
      {"packed as array", R"({"kind":"parts","parts":[[3,1,2,3,4,5,"zstd"]]})",
       parts({Part{Packed{1, 2, 3, 4, 5, Codec::Zstd}}})},
      {"codec as map with null",
       R"({"kind":"parts","parts":[{"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":4,"len":5,"codec":{"zlib":null}}]})",
       parts({Part{Packed{1, 2, 3, 4, 5, Codec::Zlib}}})},
      {"codec as map with {}",
       R"({"kind":"parts","parts":[{"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":4,"len":5,"codec":{"lzo":{}}}]})",
       parts({Part{Packed{1, 2, 3, 4, 5, Codec::Lzo}}})},
      {"bytes padded", R"({"kind":"parts","parts":[{"part":"bytes","bytes":"aGk="}]})", parts({Part{Part::Bytes{{'h', 'i'}}}})},
      {"bytes unpadded", R"({"kind":"parts","parts":[{"part":"bytes","bytes":"aGk"}]})", parts({Part{Part::Bytes{{'h', 'i'}}}})},
      {"bytes with line breaks", R"({"kind":"parts","parts":[{"part":"bytes","bytes":"a\nG\r\nk="}]})",
       parts({Part{Part::Bytes{{'h', 'i'}}}})},
      {"one base64 character", R"({"kind":"parts","parts":[{"part":"bytes","bytes":"Q"}]})", parts({Part{Part::Bytes{}}})},
      {"empty lists", R"({"kind":"parts","parts":[]})", parts({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no encoding check, because the form is not kept: an extent read from [1,2] would be
    // written as an object with `offset` and `len`.
    EXPECT_EQ(decode_text<DataLoc>(c.text), c.loc);
  }
}

// Failures of the location record, its resident bytes and its extents. Unlike the tag of a piece,
// `kind` has to be a name, so a position such as 1 is refused.
TEST(DataLoc, LocationFailures) {
  // Where the reader stops depends on the error. A missing field shows only after the closing
  // brace, a duplicate right after the second key and before its colon, and a wrong scalar right
  // after that scalar. A map where a list belongs is refused before its opening brace, while a
  // wrong element count is reported after the closing bracket. The count leaves out the tag:
  // ["extents",[],[]] has length 2. An extent array of one element fails with "3 elements" in the
  // text although two are accepted.
  const Fail cases[] = {
      {"no kind", R"({"bytes":[1]})", "missing field `kind`", R"({"bytes":[1]})"},
      {"kind twice", R"({"kind":"resident","bytes":[],"kind":"resident"})", "duplicate field `kind`",
       R"({"kind":"resident","bytes":[],"kind")"},
      {"kind as integer", R"({"kind":1,"bytes":[]})", "invalid type: integer `1`, expected variant identifier",
       R"({"kind":1)"},
      {"unknown kind", R"({"kind":"inline"})", "unknown variant `inline`, expected one of `resident`, `extents`, `parts`",
       R"({"kind":"inline")"},
      {"parts without parts", R"({"kind":"parts","extents":[]})", "missing field `parts`",
       R"({"kind":"parts","extents":[]})"},
      {"field twice", R"({"kind":"extents","extents":[],"extents":[]})", "duplicate field `extents`",
       R"({"kind":"extents","extents":[],"extents")"},
      {"not a record", "\"resident\"",
       "invalid type: string \"resident\", expected internally tagged enum DataLoc", "\"resident\""},
      {"null", "null", "invalid type: null, expected internally tagged enum DataLoc", "null"},
      {"empty array", "[]", "missing field `kind`", "[]"},
      {"array without the field", R"(["extents"])",
       "invalid length 0, expected struct variant DataLoc::Extents with 1 element", R"(["extents"])"},
      {"array with two fields", R"(["extents",[],[]])", "invalid length 2, expected 1 element in sequence",
       R"(["extents",[],[]])"},
      {"resident bytes as base64", R"({"kind":"resident","bytes":"AQI="})",
       "invalid type: string \"AQI=\", expected a sequence", R"({"kind":"resident","bytes":"AQI=")"},
      {"resident byte 256", R"({"kind":"resident","bytes":[1,256]})", "invalid value: integer `256`, expected u8",
       R"({"kind":"resident","bytes":[1,256)"},
      {"resident byte -1", R"({"kind":"resident","bytes":[-1]})", "invalid value: integer `-1`, expected u8",
       R"({"kind":"resident","bytes":[-1)"},
      {"resident byte as text", R"({"kind":"resident","bytes":["a"]})", "invalid type: string \"a\", expected u8",
       R"({"kind":"resident","bytes":["a")"},
      {"resident bytes null", R"({"kind":"resident","bytes":null})", "invalid type: unit value, expected a sequence",
       R"({"kind":"resident","bytes":null)"},
      {"extents not a list", R"({"kind":"extents","extents":{}})", "invalid type: map, expected a sequence",
       R"({"kind":"extents","extents":)"},
      {"extent not a record", R"({"kind":"extents","extents":[5]})", "invalid type: integer `5`, expected struct Extent",
       R"({"kind":"extents","extents":[5)"},
      {"extent without len", R"({"kind":"extents","extents":[{"offset":1}]})", "missing field `len`",
       R"({"kind":"extents","extents":[{"offset":1})"},
      {"extent key twice", R"({"kind":"extents","extents":[{"offset":1,"offset":2,"len":3}]})",
       "duplicate field `offset`", R"({"kind":"extents","extents":[{"offset":1,"offset")"},
      {"sparse null", R"({"kind":"extents","extents":[{"offset":1,"len":2,"sparse":null}]})",
       "invalid type: unit value, expected a boolean", R"({"kind":"extents","extents":[{"offset":1,"len":2,"sparse":null)"},
      {"sparse as number", R"({"kind":"extents","extents":[{"offset":1,"len":2,"sparse":1}]})",
       "invalid type: integer `1`, expected a boolean", R"({"kind":"extents","extents":[{"offset":1,"len":2,"sparse":1)"},
      {"extent array of one", R"({"kind":"extents","extents":[[1]]})",
       "invalid length 1, expected struct Extent with 3 elements", R"({"kind":"extents","extents":[[1])"},
      {"extent array of four", R"({"kind":"extents","extents":[[1,2,false,0]]})",
       "invalid length 4, expected 3 elements in sequence", R"({"kind":"extents","extents":[[1,2,false,0])"},
      {"negative offset", R"({"kind":"extents","extents":[{"offset":-5,"len":2}]})",
       "invalid value: integer `-5`, expected u64", R"({"kind":"extents","extents":[{"offset":-5)"},
      {"fractional len", R"({"kind":"extents","extents":[{"offset":5,"len":2.5}]})",
       "invalid type: floating point `2.5`, expected u64", R"({"kind":"extents","extents":[{"offset":5,"len":2.5)"},
      {"len as text", R"({"kind":"extents","extents":[{"offset":5,"len":"2"}]})",
       "invalid type: string \"2\", expected u64", R"({"kind":"extents","extents":[{"offset":5,"len":"2")"},
  };
  check_failures(cases);
}

// Failures inside one piece of a parts list, down to the codec of a packed piece.
TEST(DataLoc, PieceFailures) {
  // Opens the list for the rows below, which close it with "]}" after their piece. It is 25
  // characters long and counts towards the column, so the piece `5` fails at column 26.
  const std::string p = R"({"kind":"parts","parts":[)";
  // A tag position has to be 0 to 3: 4 is an invalid value, whereas -1 and 1.0 are not taken as
  // positions at all and fail by type. A codec has no position form, so 0 is refused there; it is
  // a name or a map with exactly one key whose value is null or {}. With {"zlib":1} the reader
  // stops after the brace, not after the 1. Array lengths leave out the tag again, so ["run",5]
  // has length 1, and a packed piece needs six elements after its tag.
  const Fail cases[] = {
      {"parts not a list", R"({"kind":"parts","parts":"x"})", "invalid type: string \"x\", expected a sequence",
       R"({"kind":"parts","parts":"x")"},
      {"piece not a record", p + "5]}", "invalid type: integer `5`, expected internally tagged enum Part", p + "5"},
      {"no part", p + R"({"len":5}]})", "missing field `part`", p + R"({"len":5})"},
      {"part twice", p + R"({"part":"zeros","part":"zeros","len":1}]})", "duplicate field `part`",
       p + R"({"part":"zeros","part")"},
      {"unknown part", p + R"({"part":"lz","len":1}]})",
       "unknown variant `lz`, expected one of `bytes`, `run`, `zeros`, `packed`", p + R"({"part":"lz")"},
      {"part position 4", p + R"({"part":4,"len":1}]})", "invalid value: integer `4`, expected variant index 0 <= i < 4",
       p + R"({"part":4)"},
      {"part position -1", p + R"({"part":-1,"len":1}]})", "invalid type: integer `-1`, expected variant identifier",
       p + R"({"part":-1)"},
      {"part null", p + R"({"part":null,"len":1}]})", "invalid type: unit value, expected variant identifier",
       p + R"({"part":null)"},
      {"part as float", p + R"({"part":1.0,"len":1}]})", "invalid type: floating point `1.0`, expected variant identifier",
       p + R"({"part":1.0)"},
      {"empty piece array", p + "[]]}", "missing field `part`", p + "[]"},
      {"bytes as array of numbers", p + R"({"part":"bytes","bytes":[1,2]}]})", "invalid type: sequence, expected a string",
       p + R"({"part":"bytes","bytes":)"},
      {"bytes missing", p + R"({"part":"bytes"}]})", "missing field `bytes`", p + R"({"part":"bytes"})"},
      {"run without len", p + R"({"part":"run","offset":1}]})", "missing field `len`", p + R"({"part":"run","offset":1})"},
      {"run field twice", p + R"({"part":"run","len":1,"offset":1,"len":2}]})", "duplicate field `len`",
       p + R"({"part":"run","len":1,"offset":1,"len")"},
      {"zeros null len", p + R"({"part":"zeros","len":null}]})", "invalid type: unit value, expected u64",
       p + R"({"part":"zeros","len":null)"},
      {"packed without codec", p + R"({"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":4,"len":5}]})",
       "missing field `codec`", p + R"({"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":4,"len":5})"},
      {"unknown codec", p + R"({"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":4,"len":5,"codec":"lz4"}]})",
       "unknown variant `lz4`, expected one of `zlib`, `zstd`, `lzo`",
       p + R"({"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":4,"len":5,"codec":"lz4")"},
      {"codec as number", p + R"([3,1,2,3,4,5,0]]})", "invalid type: integer `0`, expected string or map",
       p + R"([3,1,2,3,4,5,0)"},
      {"codec map without key", p + R"([3,1,2,3,4,5,{}]]})", "invalid value: map, expected map with a single key",
       p + R"([3,1,2,3,4,5,{})"},
      {"codec map with two keys", p + R"([3,1,2,3,4,5,{"zlib":null,"lzo":null}]]})",
       "invalid value: map, expected map with a single key", p + R"([3,1,2,3,4,5,{"zlib":null,"lzo":null})"},
      {"codec map with a value", p + R"([3,1,2,3,4,5,{"zlib":1}]]})", "invalid type: integer `1`, expected unit",
       p + R"([3,1,2,3,4,5,{"zlib":1})"},
      {"codec null", p + R"([3,1,2,3,4,5,null]]})", "invalid type: unit value, expected string or map",
       p + R"([3,1,2,3,4,5,null)"},
      {"bytes array without field", p + R"(["bytes"]]})",
       "invalid length 0, expected struct variant Part::Bytes with 1 element", p + R"(["bytes"])"},
      {"run array too short", p + R"(["run",5]]})", "invalid length 1, expected struct variant Part::Run with 2 elements",
       p + R"(["run",5])"},
      {"run array too long", p + R"(["run",5,10,1]]})", "invalid length 3, expected 2 elements in sequence",
       p + R"(["run",5,10,1])"},
      {"zeros array too long", p + R"(["zeros",1,2]]})", "invalid length 2, expected 1 element in sequence",
       p + R"(["zeros",1,2])"},
      {"packed array too short", p + R"(["packed",1,2,3,4,5]]})", "invalid length 5, expected struct Packed with 6 elements",
       p + R"(["packed",1,2,3,4,5])"},
      {"packed array too long", p + R"(["packed",1,2,3,4,5,"zlib",7]]})", "invalid length 7, expected 6 elements in sequence",
       p + R"(["packed",1,2,3,4,5,"zlib",7])"},
  };
  check_failures(cases);
}

// Fixes which of two errors wins. In the first row the byte 300 is out of range, yet the broken
// literal after it is reported, because the rest of the location is read before the bytes are
// decoded. A second `kind` wins over a bad piece in the same way. In the last row the keys are in
// order, so the error goes back to the byte itself, at column 13, although the tag that tells how
// to decode it comes later.
TEST(DataLoc, ASyntaxErrorAnywhereInTheLocationComesFirst) {
  // The location's keys are checked before its field is decoded.
  const Fail cases[] = {
      {"bad byte, then bad syntax", R"({"kind":"resident","bytes":[300],"x":nul})", "expected ident",
       R"({"kind":"resident","bytes":[300],"x":nul})"},
      {"bad piece, then a second kind", R"({"kind":"parts","parts":[5],"kind":"parts"})", "duplicate field `kind`",
       R"({"kind":"parts","parts":[5],"kind")"},
      {"bad byte, tag last", R"({"bytes":[300],"kind":"resident"})", "invalid value: integer `300`, expected u8",
       R"({"bytes":[300)"},
  };
  check_failures(cases);
}

}  // namespace
}  // namespace zelto
