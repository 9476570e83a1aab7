#include "types/assembly.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

SecretInput password(std::string v) { return {SecretInput::Password{std::move(v)}}; }
SecretInput keyfile(std::string p) { return {SecretInput::Keyfile{std::move(p)}}; }

TEST(Assembly, WritesAllFiveKeysAndEveryVariant) {
  EXPECT_EQ(test::compact(Assembly{}), R"({"raid":null,"members":[],"secrets":[],"remember_keys":false,"keys":[]})");
  Assembly a;
  a.raid = RaidSpec{};
  a.members = {"/dev/sdb", "/imagens/disco 2.img"};
  a.secrets = {password("senha \"forte\""), {SecretInput::Recovery{"111111-222222"}}, keyfile("/chaves/k.bek"),
               {SecretInput::Key{"00FF"}}};
  a.remember_keys = true;
  a.keys = {{1048576, "luks", "a1b2"}};
  const std::string text = test::compact(a);
  EXPECT_EQ(text,
            R"({"raid":{"level":null,"chunk_kb":null,"layout":null,"order":null},)"
            R"("members":["/dev/sdb","/imagens/disco 2.img"],)"
            R"("secrets":[{"kind":"password","value":"senha \"forte\""},{"kind":"recovery","value":"111111-222222"},)"
            R"({"kind":"keyfile","path":"/chaves/k.bek"},{"kind":"key","hex":"00FF"}],)"
            R"("remember_keys":true,"keys":[{"start":1048576,"kind":"luks","key_hex":"a1b2"}]})");
  EXPECT_EQ(decode_text<Assembly>(text), a);
  EXPECT_EQ(decode_value<Assembly>(Json::parse(text)), a);
}

TEST(Assembly, FromText) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"empty object", "{}", "decoded"},
      {"empty array", "[]", "decoded"},
      {"raid null", R"({"raid":null})", "decoded"},
      {"null refused", "null", "invalid type: null, expected struct Assembly at line 1 column 4"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct Assembly at line 1 column 3"},
      {"remember_keys as text", R"({"remember_keys":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 23"},
      {"remember_keys null", R"({"remember_keys":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {"members null", R"({"members":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {"member a number", R"({"members":[1]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {"secrets an object", R"({"secrets":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {"keys null", R"({"keys":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {"members twice", R"({"members":[],"members":[]})", "duplicate field `members` at line 1 column 23"},
      {"six elements", R"([null,[],[],false,[],1])", "trailing characters at line 1 column 22"},
      {"raid bad", R"({"raid":5})", "invalid type: integer `5`, expected struct RaidSpec at line 1 column 9"},
      // Secrets.
      {"kind after value", R"({"secrets":[{"value":"x","kind":"password"}]})", "decoded"},
      {"extra key beside value", R"({"secrets":[{"kind":"password","value":"x","dica":"y"}]})", "decoded"},
      {"array form", R"({"secrets":[["keyfile","/k"]]})", "decoded"},
      {"Password capital", R"({"secrets":[{"kind":"Password","value":"x"}]})",
       "unknown variant `Password`, expected one of `password`, `recovery`, `keyfile`, `key` at line 1 column 30"},
      {"keyfile with value", R"({"secrets":[{"kind":"keyfile","value":"/k"}]})",
       "missing field `path` at line 1 column 43"},
      {"no kind", R"({"secrets":[{"value":"x"}]})", "missing field `kind` at line 1 column 25"},
      {"empty array secret", R"({"secrets":[[]]})", "missing field `kind` at line 1 column 14"},
      {"kind twice", R"({"secrets":[{"kind":"key","kind":"key","hex":"00"}]})",
       "duplicate field `kind` at line 1 column 32"},
      {"kind a number", R"({"secrets":[{"kind":1,"value":"x"}]})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 21"},
      {"value a number", R"({"secrets":[{"kind":"password","value":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 40"},
      // The fields of a secret are read once its kind is known: a null there is a "unit value".
      {"value null", R"({"secrets":[{"kind":"password","value":null}]})",
       "invalid type: unit value, expected a string at line 1 column 43"},
      {"kind null", R"({"secrets":[{"kind":null,"value":"x"}]})",
       "invalid type: null, expected variant identifier at line 1 column 24"},
      {"array: name only", R"({"secrets":[["keyfile"]]})",
       "invalid length 0, expected struct variant SecretInput::Keyfile with 1 element at line 1 column 23"},
      {"array: two paths", R"({"secrets":[["keyfile","/a","/b"]]})",
       "invalid length 2, expected 1 element in sequence at line 1 column 33"},
      {"secret null", R"({"secrets":[null]})",
       "invalid type: null, expected internally tagged enum SecretInput at line 1 column 16"},
      {"secret a string", R"({"secrets":["senha"]})",
       "invalid type: string \"senha\", expected internally tagged enum SecretInput at line 1 column 19"},
      // Remembered keys.
      {"key with any kind", R"({"keys":[{"start":0,"kind":"qualquer","key_hex":"ab"}]})", "decoded"},
      {"key array", R"({"keys":[[0,"luks","ab"]]})", "decoded"},
      {"key only key_hex", R"({"keys":[{"key_hex":"ab"}]})", "missing field `start` at line 1 column 25"},
      {"key start and key_hex", R"({"keys":[{"start":0,"key_hex":"ab"}]})", "missing field `kind` at line 1 column 35"},
      {"key two values", R"({"keys":[[0,"luks"]])",
       "invalid length 2, expected struct SavedKey with 3 elements at line 1 column 19"},
      {"key four values", R"({"keys":[[0,"luks","ab",1]]})", "trailing characters at line 1 column 25"},
      {"key a string", R"({"keys":["ab"]})", "invalid type: string \"ab\", expected struct SavedKey at line 1 column 13"},
      {"key_hex null", R"({"keys":[{"start":0,"kind":"luks","key_hex":null}]})",
       "invalid type: null, expected a string at line 1 column 48"},
      {"start twice", R"({"keys":[{"start":0,"start":1}]})", "duplicate field `start` at line 1 column 27"},
      {"start negative", R"({"keys":[{"start":-1}]})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text_error<Assembly>(c.text), c.want);
  }
  EXPECT_EQ(decode_text<Assembly>("{}"), Assembly{});
  EXPECT_EQ(decode_text<Assembly>("[]"), Assembly{});
  EXPECT_EQ(decode_text<Assembly>(R"({"raid":null})").raid, std::nullopt);
  EXPECT_EQ(decode_text<Assembly>(R"({"raid":{}})").raid, RaidSpec{});
  EXPECT_EQ(decode_text<Assembly>(R"({"secrets":[{"value":"x","kind":"password","dica":1}]})").secrets,
            std::vector<SecretInput>{password("x")});
  EXPECT_EQ(decode_text<Assembly>(R"({"secrets":[["keyfile","/k"]]})").secrets,
            std::vector<SecretInput>{keyfile("/k")});
  EXPECT_EQ(decode_text<Assembly>(R"({"keys":[[7,"qualquer","ab"]]})").keys,
            (std::vector<SavedKey>{{7, "qualquer", "ab"}}));
  // The array form: fields in order, the missing ones at their defaults.
  const Assembly partial = decode_text<Assembly>(R"([null,["/dev/sdc"],[],true])");
  EXPECT_EQ(partial.members, std::vector<std::string>{"/dev/sdc"});
  EXPECT_TRUE(partial.remember_keys);
  EXPECT_TRUE(partial.keys.empty());
}

TEST(Assembly, FromValue) {
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {"empty object", "{}", "decoded"},
      {"empty array", "[]", "decoded"},
      {"null refused", "null", "invalid type: null, expected struct Assembly"},
      {"six elements", R"([null,[],[],false,[],1])", "invalid length 6, expected fewer elements in array"},
      {"remember_keys as text", R"({"remember_keys":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"members null", R"({"members":null})", "invalid type: null, expected a sequence"},
      {"no value", R"({"secrets":[{"kind":"password"}]})", "missing field `value`"},
      {"keyfile with value", R"({"secrets":[{"kind":"keyfile","value":"/k"}]})", "missing field `path`"},
      {"no kind", R"({"secrets":[{"value":"x"}]})", "missing field `kind`"},
      {"empty array secret", R"({"secrets":[[]]})", "missing field `kind`"},
      {"Password capital", R"({"secrets":[{"kind":"Password","value":"x"}]})",
       "unknown variant `Password`, expected one of `password`, `recovery`, `keyfile`, `key`"},
      {"kind a number", R"({"secrets":[{"kind":1,"value":"x"}]})",
       "invalid type: integer `1`, expected variant identifier"},
      {"hex a number", R"({"secrets":[{"kind":"key","hex":5}]})", "invalid type: integer `5`, expected a string"},
      {"array: name only", R"({"secrets":[["keyfile"]]})",
       "invalid length 0, expected struct variant SecretInput::Keyfile with 1 element"},
      {"array: two paths", R"({"secrets":[["keyfile","/a","/b"]]})", "invalid length 2, expected 1 element in sequence"},
      {"secret null", R"({"secrets":[null]})", "invalid type: null, expected internally tagged enum SecretInput"},
      {"key two values", R"({"keys":[[0,"luks"]]})", "invalid length 2, expected struct SavedKey with 3 elements"},
      {"key four values", R"({"keys":[[0,"luks","ab",1]]})", "invalid length 4, expected fewer elements in array"},
      {"key a number", R"({"keys":[5]})", "invalid type: integer `5`, expected struct SavedKey"},
      {"key only key_hex", R"({"keys":[{"key_hex":"ab"}]})", "missing field `start`"},
      {"key start and key_hex", R"({"keys":[{"start":0,"key_hex":"ab"}]})", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::value_error<Assembly>(Json::parse(c.json)), c.want);
  }
  // The list decoders on their own, as the assembly calls them.
  EXPECT_EQ(decode_value<std::vector<SecretInput>>(Json::parse(R"([{"value":"s","kind":"recovery"}])")),
            std::vector<SecretInput>{{SecretInput::Recovery{"s"}}});
  EXPECT_EQ(test::value_error<std::vector<SecretInput>>(Json::parse("{}")), "invalid type: map, expected a sequence");
  EXPECT_EQ(decode_value<std::vector<SavedKey>>(Json::parse(R"([{"kind":"bitlocker","key_hex":"ff","start":9}])")),
            (std::vector<SavedKey>{{9, "bitlocker", "ff"}}));
  EXPECT_EQ(test::text_error<std::vector<SavedKey>>("null"), "invalid type: null, expected a sequence at line 1 column 4");
}

}  // namespace
}  // namespace zelto
