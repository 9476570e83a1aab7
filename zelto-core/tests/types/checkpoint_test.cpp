/*
 * Pins the JSON form of an optional checkpoint in both directions. The writing test compares
 * encoded text byte for byte with a literal and decodes the same text again, which holds writer
 * and reader to one form. The reading test walks a table of inputs: test::text_error turns each
 * into the word "decoded" or a message with its position, and a text that decodes is decoded a
 * second time to compare the value. Both tests go through std::optional, where no checkpoint at
 * all is the text null.
 */
#include "types/checkpoint.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using OptCheckpoint = std::optional<Checkpoint>;

TEST(Checkpoint, WrittenForm) {
  EXPECT_EQ(test::compact(OptCheckpoint{}), "null");
  // An empty search list leaves no key behind, while an empty ranges list is still written as []
  // and a missing layout as null.
  EXPECT_EQ(test::compact(OptCheckpoint{Checkpoint{}}),
            R"({"fs_done":false,"ranges":[],"next_id":0,"layout":null,"io_lost":false})");
  // The braces fill the members by position: fs_done, ranges, next_id, layout, io_lost, search. A
  // reordering in the struct would change what these literals mean.
  const Checkpoint one{true, {{4096, 65536, 8192}}, 42, std::nullopt, false, {}};
  const std::string text = test::compact(OptCheckpoint{one});
  EXPECT_EQ(text, R"({"fs_done":true,"ranges":[{"start":4096,"end":65536,"next":8192}],"next_id":42,)"
                  R"("layout":null,"io_lost":false})");
  EXPECT_EQ(decode_text<OptCheckpoint>(text), one);

  // UINT64_MAX must come out with its full twenty digits and come back equal; a detour through a
  // double would round it up to 2^64.
  Checkpoint full{false, {{0, 4096, 0}, {8192, UINT64_MAX, 1000}}, UINT64_MAX, DiskLayout{}, true, {}};
  full.layout->size = 1 << 20;
  full.layout->table = "membro de RAID";
  full.layout->gaps = {{0, 512}};
  const std::string full_text = test::compact(OptCheckpoint{full});
  EXPECT_EQ(full_text,
            R"({"fs_done":false,"ranges":[{"start":0,"end":4096,"next":0},)"
            R"({"start":8192,"end":18446744073709551615,"next":1000}],"next_id":18446744073709551615,)"
            R"("layout":{"size":1048576,"table":"membro de RAID","partitions":[],"gaps":[{"start":0,"len":512}],)"
            R"("warnings":[]},"io_lost":true})");
  EXPECT_EQ(decode_text<OptCheckpoint>(full_text), full);

  // A search for lost volumes under way is kept; none is written as before.
  Checkpoint searching = one;
  // The second start needs the ull suffix, since shifting an int by 40 is undefined. The texts to
  // expect are 8 << 20 = 8388608 and 1ull << 40 = 1099511627776.
  searching.search = {{1 << 20, 8 << 20}, {1ull << 40, 512}};
  const std::string searching_text = test::compact(OptCheckpoint{searching});
  EXPECT_EQ(searching_text, R"({"fs_done":true,"ranges":[{"start":4096,"end":65536,"next":8192}],"next_id":42,)"
                            R"("layout":null,"io_lost":false,"search":[{"start":1048576,"len":8388608},)"
                            R"({"start":1099511627776,"len":512}]})");
  EXPECT_EQ(decode_text<OptCheckpoint>(searching_text), searching);
}

TEST(Checkpoint, FromText) {
  // Several rows below spell this same value differently: as an object with or without layout,
  // with unknown keys, and as an array.
  const Checkpoint seven{true, {}, 7, std::nullopt, false, {}};
  struct Case {
    const char* name;
    const char* text;
    std::string want;
    // Rows that expect an error leave this out. A row that decodes to a real checkpoint has to
    // give it, or the comparison is against none.
    OptCheckpoint value = std::nullopt;
  };
  // Columns count from 1 and show where reading stopped. A missing key is noticed at the closing
  // brace, as in column 28 of a 28-character text, and the first one in declaration order is
  // named. A repeated key is noticed as soon as the key has been read, before its value. In the
  // array form layout must be present, so three elements are too few and four are enough, although
  // the object form may leave layout out.
  const Case cases[] = {
      {"null is none", "null", "decoded", std::nullopt},
      {"three keys only", R"({"fs_done":true,"ranges":[],"next_id":7})", "decoded", seven},
      {"layout null", R"({"fs_done":true,"ranges":[],"next_id":7,"layout":null})", "decoded", seven},
      {"unknown keys", R"({"x":[{"y":null}],"fs_done":true,"ranges":[],"z":"w","next_id":7})", "decoded", seven},
      {"array of four", "[true,[],7,null]", "decoded", seven},
      {"array of five", "[true,[],7,null,false]", "decoded", seven},
      {"range as array", "[true,[[0,4096,0]],7,null]", "decoded", Checkpoint{true, {{0, 4096, 0}}, 7, {}, false, {}}},
      {"range keys out of order", R"([true,[{"next":0,"end":4096,"start":0}],7,null])", "decoded",
       Checkpoint{true, {{0, 4096, 0}}, 7, {}, false, {}}},
      {"no next_id", R"({"fs_done":true,"ranges":[]})", "missing field `next_id` at line 1 column 28"},
      {"no fs_done nor next_id", R"({"ranges":[]})", "missing field `fs_done` at line 1 column 13"},
      {"array of three", "[true,[],7]", "invalid length 3, expected struct Checkpoint with 6 elements at line 1 column 11"},
      {"empty array", "[]", "invalid length 0, expected struct Checkpoint with 6 elements at line 1 column 2"},
      {"array of six", "[true,[],7,null,false,[[0,1048576]]]", "decoded",
       Checkpoint{true, {}, 7, {}, false, {{0, 1048576}}}},
      {"search not a list", "[true,[],7,null,false,1]", "invalid type: integer `1`, expected a sequence at line 1 column 23"},
      {"array of seven", "[true,[],7,null,false,[],1]", "trailing characters at line 1 column 26"},
      {"range of two", "[true,[[0,4096]],7,null]",
       "invalid length 2, expected struct RangeState with 3 elements at line 1 column 15"},
      {"range of four", "[true,[[0,4096,0,1]],7,null]", "trailing characters at line 1 column 18"},
      {"range lacks end and next", R"({"fs_done":true,"ranges":[{"start":0}],"next_id":7})",
       "missing field `end` at line 1 column 37"},
      {"range a number", R"({"fs_done":true,"ranges":[5],"next_id":7})",
       "invalid type: integer `5`, expected struct RangeState at line 1 column 27"},
      {"range key twice", R"({"fs_done":true,"ranges":[{"end":1,"end":2}]})",
       "duplicate field `end` at line 1 column 40"},
      {"ranges an object", R"({"fs_done":true,"ranges":{},"next_id":7})",
       "invalid type: map, expected a sequence at line 1 column 25"},
      {"ranges null", R"({"fs_done":true,"ranges":null,"next_id":7})",
       "invalid type: null, expected a sequence at line 1 column 29"},
      {"fs_done null", R"({"fs_done":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {"next_id null", R"({"next_id":null})", "invalid type: null, expected u64 at line 1 column 15"},
      {"io_lost null", R"({"fs_done":true,"ranges":[],"next_id":7,"io_lost":null})",
       "invalid type: null, expected a boolean at line 1 column 54"},
      {"next_id -1", R"({"next_id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {"fs_done twice", R"({"fs_done":true,"fs_done":true})", "duplicate field `fs_done` at line 1 column 25"},
      {"layout bad", R"({"fs_done":true,"ranges":[],"next_id":7,"layout":{}})",
       "missing field `size` at line 1 column 51"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct Checkpoint at line 1 column 3"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct Checkpoint at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<OptCheckpoint>(c.text), c.want);
    if (c.want == "decoded") {
      // text_error yields only the outcome, so the value needs a decode of its own.
      EXPECT_EQ(decode_text<OptCheckpoint>(c.text), c.value);
    }
  }
  // The ranges list on its own.
  EXPECT_EQ(decode_text<std::vector<RangeState>>("[[1,2,3]]"), (std::vector<RangeState>{{1, 2, 3}}));
  // The type error is placed just before the opening brace, which at the start of the text is
  // column 0; the "ranges an object" row shows the same with column 25 for a brace at 26.
  EXPECT_EQ(test::text_error<std::vector<RangeState>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace zelto
