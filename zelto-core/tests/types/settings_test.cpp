/*
 * Checks the two JSON forms of the settings. The file form is indented text in a fixed key order,
 * written by settings_to_json and read by settings_from_json; the value form is a nlohmann object,
 * made by settings_to_value and read by settings_from_value. Both readers fill absent members with
 * defaults and must agree on what they accept, but errors from the file also name a line and
 * column. The last test covers the lookup from key to member number.
 */
#include "types/settings.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

Settings with_ui_lang(std::string lang) {
  Settings s;
  s.ui_lang = std::move(lang);
  return s;
}

TEST(Settings, DefaultFileText) {
  // ui_lang is left out while it is unset, although the other five are written even at their
  // defaults. The text is indented by two spaces and has no line break at the end.
  EXPECT_EQ(settings_to_json(Settings{}),
            "{\n"
            "  \"theme\": \"auto\",\n"
            "  \"lang\": \"auto\",\n"
            "  \"notify\": true,\n"
            "  \"maps\": false,\n"
            "  \"updates\": true\n"
            "}");
  EXPECT_EQ(settings_from_json("{}"), Settings{});
  EXPECT_EQ(settings_from_value(Json::object()), Settings{});
}

TEST(Settings, FileTextWithTheInterfaceLanguage) {
  Settings s = with_ui_lang("pt");
  s.theme = "dark";
  s.lang = "en";
  s.notify = false;
  s.maps = true;
  s.updates = false;
  const std::string text = settings_to_json(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"lang\": \"en\",\n"
            "  \"ui_lang\": \"pt\",\n"
            "  \"notify\": false,\n"
            "  \"maps\": true,\n"
            "  \"updates\": false\n"
            "}");
  EXPECT_EQ(settings_from_json(text), s);
  EXPECT_EQ(settings_from_value(Json::parse(text)), s);
  // Any text is stored as it is, escaped in the file.
  Settings odd = with_ui_lang("x\"\ty");
  // An empty theme is a value like any other and must not turn into auto when read.
  odd.theme = "";
  EXPECT_EQ(settings_from_json(settings_to_json(odd)), odd);
}

TEST(Settings, AnswerKeysInByteOrder) {
  // The keys come out sorted because nlohmann::json keeps its objects in an ordered map, whereas
  // the file text keeps theme, lang, ui_lang, notify, maps, updates.
  EXPECT_EQ(settings_to_value(with_ui_lang("en")).dump(),
            R"({"lang":"auto","maps":false,"notify":true,"theme":"auto","ui_lang":"en","updates":true})");
  EXPECT_EQ(settings_to_value(Settings{}).dump(),
            R"({"lang":"auto","maps":false,"notify":true,"theme":"auto","updates":true})");
}

TEST(Settings, DecodingFromAValue) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  // null is accepted for ui_lang, where it means unset, but refused for theme and maps, which must
  // be left out to get their default. An array gives the members by position, so in [1] the number
  // lands on theme and is refused as not being a string.
  const Case cases[] = {
      {"empty object", "{}", "decoded"},
      {"theme null", R"({"theme":null})", "invalid type: null, expected a string"},
      {"lang number", R"({"lang":1})", "invalid type: integer `1`, expected a string"},
      {"ui_lang null", R"({"ui_lang":null})", "decoded"},
      {"ui_lang boolean", R"({"ui_lang":true})", "invalid type: boolean `true`, expected a string"},
      {"notify 1", R"({"notify":1})", "invalid type: integer `1`, expected a boolean"},
      {"maps null", R"({"maps":null})", "invalid type: null, expected a boolean"},
      {"updates string", R"({"updates":"false"})", "invalid type: string \"false\", expected a boolean"},
      {"array of six", R"(["a","b",null,true,false,true])", "decoded"},
      {"array of seven", R"(["a","b",null,true,false,true,1])", "invalid length 7, expected fewer elements in array"},
      {"array holding 1", "[1]", "invalid type: integer `1`, expected a string"},
      {"null", "null", "invalid type: null, expected struct Settings"},
      {"string", R"("dark")", "invalid type: string \"dark\", expected struct Settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<Settings>(Json::parse(c.json)), c.want);
  }
  // A key the request leaves out takes its default, not an earlier value.
  EXPECT_EQ(settings_from_value(Json::parse(R"({"ui_lang":null})")), Settings{});
  // An array may stop early: its four values fill theme, lang, ui_lang and notify, while maps and
  // updates keep their defaults.
  Settings arr;
  arr.theme = "light";
  arr.lang = "pt";
  arr.notify = false;
  EXPECT_EQ(settings_from_value(Json::parse(R"(["light","pt",null,false])")), arr);
}

TEST(Settings, DecodingTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"only maps", R"({"maps":true})", "decoded"},
      {"extra key", "{\n  \"extra\": {\"a\": [1, {\"b\": null}]},\n  \"theme\": \"dark\"\n}\n", "decoded"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \n", "EOF while parsing a value at line 2 column 0"},
      {"array holding 1", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"theme null", R"({"theme":null})", "invalid type: null, expected a string at line 1 column 13"},
      {"repeated key", R"({"maps":true,"maps":false})", "duplicate field `maps` at line 1 column 19"},
      {"error on line three", "{\n  \"theme\": \"a\",\n  \"notify\": 1\n}",
       "invalid type: integer `1`, expected a boolean at line 3 column 13"},
      {"text after the object", R"({"theme":"a"} x)", "trailing characters at line 1 column 15"},
      {"two objects", "{}\n{}", "trailing characters at line 2 column 1"},
      {"array of seven", R"(["a","b",null,true,false,true,1])", "trailing characters at line 1 column 31"},
      {"cut short", R"({"theme":"a")", "EOF while parsing an object at line 1 column 12"},
      {"invalid utf-8", "{\"theme\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<Settings>(c.text), c.want);
  }
  Settings maps;
  maps.maps = true;
  EXPECT_EQ(settings_from_json(R"({"maps":true})"), maps);
  Settings dark;
  dark.theme = "dark";
  // Index 1 is the extra key row; a row inserted before it would change what is compared here.
  EXPECT_EQ(settings_from_json(cases[1].text), dark);
}

TEST(Settings, FieldIds) {
  // The numbers equal the positions in the array form. Case matters, so Theme is unknown, and an
  // unknown key gives an empty optional, written {} here, which is distinct from the 0 of theme.
  const std::pair<const char*, std::optional<size_t>> cases[] = {
      {"theme", 0}, {"lang", 1}, {"ui_lang", 2}, {"notify", 3}, {"maps", 4}, {"updates", 5}, {"Theme", {}}, {"extra", {}},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(settings_field_id(key), want);
  }
}

}  // namespace
}  // namespace zelto
