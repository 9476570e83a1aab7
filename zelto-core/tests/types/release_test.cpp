/*
 * Checks that release_from_json picks a tag and a list of assets out of a much larger JSON answer
 * and fails with a positioned JSON error on anything incomplete or malformed. One realistic feed,
 * kFeed, is shared by the tests: it is decoded whole, cut at successive lengths and damaged at
 * random. A table covers the exact messages for small inputs through test::text_error, where
 * "decoded" means acceptance. Tests that alter the feed work on copies, so their order doesn't
 * matter.
 */
#include "types/release.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

// An answer shaped like a release server's, with much more than the four
// members the records take.
const std::string kFeed = R"({
  "id": 84213,
  "tag_name": "v1.5.0",
  "target_commitish": "main",
  "name": "Zeltó 1.5.0 \u2014 \"estável\"",
  "body": "## Novidades\n\n- leitura de APFS\n- correções \ud83d\ude00 \\ fim",
  "draft": false,
  "prerelease": false,
  "created_at": "2024-05-01T12:00:00Z",
  "published_at": null,
  "ratio": -1.5e-3,
  "author": {"id": 1, "login": "ana", "avatar_url": "https://x/a.png", "roles": [["admin"], {"deep": [[[{}]]]}]},
  "assets": [
    {
      "id": 1,
      "name": "zelto_1.5.0_amd64.deb",
      "size": 18446744073709551615,
      "download_count": 0,
      "uploader": {"login": "ana", "tags": []},
      "browser_download_url": "https://example.org/zelto_1.5.0_amd64.deb",
      "name_ascii": "\u007a"
    },
    {
      "browser_download_url": "https://example.org/Zelt%C3%B3.AppImage",
      "name": "Zelt\u00f3.AppImage"
    }
  ],
  "tarball_url": "https://example.org/v1.5.0.tar.gz",
  "mentions": [1, 2.5, true, null, "x", [], {}]
}
)";

// The feed's top-level name, the author's id and the members of each asset beyond two must all be
// passed over without being mistaken for the fields wanted.
TEST(Release, ManyOtherMembersDecodeToTheFourRead) {
  const Release r = release_from_json(kFeed);
  EXPECT_EQ(r.tag_name, "v1.5.0");
  // An assertion rather than an expectation, since indexing a shorter vector below would be
  // undefined.
  ASSERT_EQ(r.assets.size(), 2u);
  EXPECT_EQ(r.assets[0], (Asset{"zelto_1.5.0_amd64.deb", "https://example.org/zelto_1.5.0_amd64.deb"}));
  EXPECT_EQ(r.assets[1], (Asset{"Zeltó.AppImage", "https://example.org/Zelt%C3%B3.AppImage"}));
}

// Covers accepted variations, missing or repeated members, wrong types and what may follow the
// value.
TEST(Release, DecodingEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Both members are required and names are case-sensitive: Tag_Name is skipped as unknown, so
  // tag_name is reported missing at the closing brace. An empty tag is accepted, but null is not.
  // Whitespace may surround the value, yet a second value is refused even on a new line. Skipped
  // members must still be valid JSON, so [1,,2] inside body fails at its second comma, column 12.
  const Case cases[] = {
      {"no assets", R"({"tag_name":"","assets":[]})", "decoded"},
      {"array form", R"(["v2",[["a","u"],{"name":"b","browser_download_url":"w"}]])", "decoded"},
      {"followed by a line feed", "{\"tag_name\":\"v\",\"assets\":[]}\n", "decoded"},
      {"surrounded by whitespace", " \t\r\n{\"assets\":[],\"tag_name\":\"v\"} \r\n\t", "decoded"},
      {"empty answer", "", "EOF while parsing a value at line 1 column 0"},
      {"neither member", R"({"id":1})", "missing field `tag_name` at line 1 column 8"},
      {"no assets member", R"({"tag_name":"v"})", "missing field `assets` at line 1 column 16"},
      {"assets null", R"({"assets":null,"tag_name":"v"})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"assets an object", R"({"tag_name":"v","assets":{}})", "invalid type: map, expected a sequence at line 1 column 25"},
      {"asset without url", R"({"tag_name":"v","assets":[{"name":"a"},{}]})",
       "missing field `browser_download_url` at line 1 column 38"},
      {"asset without either", R"({"tag_name":"v","assets":[{}]})", "missing field `name` at line 1 column 28"},
      {"asset a number", R"({"tag_name":"v","assets":[5]})", "invalid type: integer `5`, expected struct Asset at line 1 column 27"},
      {"asset array short", R"({"tag_name":"v","assets":[["a"]]})",
       "invalid length 1, expected struct Asset with 2 elements at line 1 column 31"},
      {"asset array long", R"({"tag_name":"v","assets":[["a","b","c"]]})", "trailing characters at line 1 column 36"},
      {"asset repeated name", R"({"tag_name":"v","assets":[{"name":"a","name":"b"}]})",
       "duplicate field `name` at line 1 column 44"},
      {"asset name null", R"({"tag_name":"v","assets":[{"name":null}]})",
       "invalid type: null, expected a string at line 1 column 38"},
      {"repeated tag", R"({"tag_name":"v","assets":[],"tag_name":"w"})", "duplicate field `tag_name` at line 1 column 38"},
      {"tag a number", R"({"tag_name":1.5,"assets":[]})", "invalid type: floating point `1.5`, expected a string at line 1 column 15"},
      {"tag null", R"({"tag_name":null,"assets":[]})", "invalid type: null, expected a string at line 1 column 16"},
      {"keys in other case", R"({"Tag_Name":"v","Assets":[]})", "missing field `tag_name` at line 1 column 28"},
      {"array of releases", R"([{"tag_name":"v","assets":[]}])", "invalid type: map, expected a string at line 1 column 1"},
      {"array form short", R"(["v"])", "invalid length 1, expected struct Release with 2 elements at line 1 column 5"},
      {"array form long", R"(["v",[],3])", "trailing characters at line 1 column 9"},
      {"a number", "42", "invalid type: integer `42`, expected struct Release at line 1 column 2"},
      {"a string", R"("v1")", "invalid type: string \"v1\", expected struct Release at line 1 column 4"},
      {"second value", "{\"tag_name\":\"v\",\"assets\":[]}\n{\"tag_name\":\"w\",\"assets\":[]}",
       "trailing characters at line 2 column 1"},
      {"second value on one line", R"({"tag_name":"v","assets":[]} [])", "trailing characters at line 1 column 30"},
      {"cut inside a skipped member", R"({"tag_name":"v","assets":[],"body":{"a":[1,)", "EOF while parsing a value at line 1 column 43"},
      {"malformed skipped member", R"({"body":[1,,2],"tag_name":"v","assets":[]})", "expected value at line 1 column 12"},
      {"trailing comma", R"({"tag_name":"v","assets":[],})", "trailing comma at line 1 column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<Release>(c.text), c.want);
  }
  EXPECT_EQ(release_from_json(cases[0].text), (Release{"", {}}));
  // The second row mixes both forms, one asset as an array and one as an object, and each yields
  // the same kind of record. Rows are chosen by index, so these two must stay first.
  EXPECT_EQ(release_from_json(cases[1].text), (Release{"v2", {{"a", "u"}, {"b", "w"}}}));
}

TEST(Release, DeepNestingOnlyCountsWhereTheRecordsGo) {
  // A skipped member is not counted against the nesting limit, however deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Accepting this also shows that the skip ends at the matching bracket: stopping one level early
  // or late among the 100000 would lose the tag and assets that follow.
  EXPECT_EQ(test::text_error<Release>(R"({"body":)" + deep + R"(,"tag_name":"v","assets":[]})"), "decoded");
  // The records themselves go only three levels down: an asset's name given
  // as nested arrays is refused at its first bracket.
  EXPECT_EQ(test::text_error<Release>(R"({"tag_name":"v","assets":[[[[[]]]]]})"),
            "invalid type: sequence, expected a string at line 1 column 27");
}

TEST(Release, EveryCutOfTheFeedFailsCleanly) {
  // Each proper prefix of the answer is incomplete JSON: it must fail as a
  // JSON error (not decode, not crash).
  for (size_t n = 0; n + 2 < kFeed.size(); ++n) {
    // Cuts are made by byte, so some fall inside an escape or a two-byte letter, and n = 0 gives
    // an empty text. The loop bound keeps out the cut that loses only the final line feed, because
    // that one still holds a complete object and would decode.
    const std::string cut = kFeed.substr(0, n);
    const std::string got = test::text_error<Release>(cut);
    // Printing n lets a failing prefix be rebuilt exactly; the assertion stops at the first one.
    ASSERT_NE(got, "decoded") << n;
  }
}

// Damaged input may still decode, for instance when a changed letter lies in a skipped string.
// What is fixed is how it fails: as a CoreError of kind Json with a position.
TEST(Release, GarbageFailsAsJsonErrors) {
  // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // A fresh copy each round keeps the damage to at most three bytes instead of letting it build
    // up.
    std::string text = kFeed;
    // Flip a few bytes, sometimes to structural characters.
    const char specials[] = "{}[],:\"\\0u-e.";
    for (int k = 0; k < 3; ++k) {
      const size_t at = rng() % text.size();
      // Half the picks use a structural character and the rest any byte, which includes zero and
      // bytes that aren't valid UTF-8. The - 1 leaves out the terminating zero of specials; the
      // \\0 in it is a backslash followed by the digit 0.
      text[at] = (rng() & 1) ? specials[rng() % (sizeof specials - 1)] : static_cast<char>(rng());
    }
    // Only CoreError is caught, so an exception of another type escapes and GoogleTest reports the
    // test as failed.
    try {
      (void)release_from_json(text);
    } catch (const CoreError& e) {
      ASSERT_EQ(e.kind(), CoreError::Kind::Json) << e.display();
      // The position must be in the message itself, even when the damage is a stray byte deep in
      // the feed.
      ASSERT_NE(e.text().find(" at line "), std::string::npos) << e.text();
    }
  }
}

}  // namespace
}  // namespace zelto
