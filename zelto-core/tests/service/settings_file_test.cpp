/*
 * Tests the settings file and the choice of interface language, first by direct calls with an
 * Environment made by the test, then through the request methods on the process's own environment.
 * Reading is all or nothing: an absent, damaged or oversized file gives the defaults and is left
 * as it is. Writing replaces the whole file through a new one and hands it to the user who invoked
 * the program. Both the file and the request parameters may be an object or an array of fields in
 * order.
 */
#include "service/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "limits.hpp"
#include "service/dispatch.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The exact bytes of a file holding the defaults: keys in field order, two spaces of indentation
// and no newline at the end. There is no ui_lang line because an unset language is left out rather
// than written as null.
constexpr const char* kDefaultsText =
    "{\n"
    "  \"theme\": \"auto\",\n"
    "  \"lang\": \"auto\",\n"
    "  \"notify\": true,\n"
    "  \"maps\": false,\n"
    "  \"updates\": true\n"
    "}";

// Base fixture for tests that pass their own Environment, so they do not depend on the variables
// of the process running them.
class SettingsFile : public ::testing::Test {
 protected:
  // A configuration folder of the test's own, with an invoking user (uid
  // 12345) when asked.
  Environment env(std::map<std::string, std::string> vars = {}, bool sudo = false) const {
    // Set after the caller's variables are taken in, so no row of a table can point the test at a
    // real configuration folder.
    vars["ZELTO_CONFIG_DIR"] = (dir / "config").string();
    if (sudo) vars["SUDO_UID"] = "12345";
    // With sudo the process counts as uid 0 and SUDO_UID names the invoking user; otherwise it is
    // plain uid 1000. Users are looked up in the test's own passwd file.
    return Environment(vars, sudo ? 0 : 1000, dir / "passwd");
  }
  void SetUp() override {
    // The tester line links uid 12345 to group 23456, the pair that the ownership checks expect.
    test::write_text(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\ntester:x:12345:23456:T:/home/tester:/bin/sh\n");
  }
  fs::path file() const { return dir / "config" / "settings.json"; }

  test::TempDir dir;
};

TEST_F(SettingsFile, ReadingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    Json want;                        // the settings_get answer
  };
  const Json defaults = Json::parse(R"({"theme":"auto","lang":"auto","notify":true,"maps":false,"updates":true})");
  Json notify_off = defaults;
  notify_off["notify"] = false;
  Json full = Json::parse(R"({"theme":"dark","lang":"en","ui_lang":"pt","notify":false,"maps":true,"updates":false})");
  // One field of the wrong type spoils the whole file: with notify as text, the valid theme "dark"
  // is dropped too. The array order is theme, lang, ui_lang, notify, maps, updates; a shorter
  // array leaves the rest at their defaults, so two elements set theme and lang, while a seventh
  // is refused.
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"only notify false", R"({"notify": false})", notify_off},
      {"notify as text: whole file damaged", R"({"theme": "dark", "notify": "não"})", defaults},
      {"a key twice", R"({"theme": "dark", "theme": "light"})", defaults},
      {"text after the object", R"({"theme": "dark"} x)", defaults},
      {"not JSON", "{\"theme\": ", defaults},
      {"the array form", R"(["dark", "en"])", Json::parse(R"({"theme":"dark","lang":"en","notify":true,"maps":false,"updates":true})")},
      {"the array form, every field", R"(["dark", "en", "pt", false, true, false])", full},
      {"the array form, a wrong type", "[1]", defaults},
      {"the array form, seven elements", R"(["dark", "en", "pt", false, true, false, 1])", defaults},
      {"unknown keys ignored", R"({"notify": false, "cor": 3})", notify_off},
      {"every key", full.dump(), full},
      {"ui_lang null", R"({"ui_lang": null, "notify": false})", notify_off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the folder, so a file from the row before cannot answer for it and
    // the check that reading creates nothing stays valid.
    fs::remove_all(dir / "config");
    if (c.file) test::write_text(file(), *c.file);
    EXPECT_EQ(settings_to_value(settings_get(env())), c.want);
    // Reading never writes, nor repairs a damaged file.
    if (c.file) EXPECT_EQ(test::read_text(file()), *c.file);
    else EXPECT_FALSE(fs::exists(dir / "config"));
  }
  // A folder where the file should be, and a file too large to be settings.
  fs::remove_all(dir / "config");
  // Creates a directory named settings.json, so the path exists but cannot be read as a file.
  fs::create_directories(file());
  EXPECT_EQ(settings_get(env()), Settings{});
  fs::remove_all(dir / "config");
  // Valid JSON whose lang value alone fills the limit, so the whole text exceeds it. The theme
  // "dark" would show in the result if the file were parsed.
  test::write_text(file(), R"({"theme": "dark", "lang": ")" + std::string(limits::kMaxSettingsFile, 'x') + "\"}");
  EXPECT_EQ(settings_get(env()), Settings{});
}

TEST_F(SettingsFile, WritesTheExactTextOwnedByTheUserThroughARename) {
  Settings s;
  s.ui_lang = "en";
  s.maps = true;
  // The flag simulates a run under sudo, in which the file has to end up with the invoking user
  // and not with root.
  settings_set(s, env({}, true));
  EXPECT_EQ(test::read_text(file()),
            "{\n"
            "  \"theme\": \"auto\",\n"
            "  \"lang\": \"auto\",\n"
            "  \"ui_lang\": \"en\",\n"
            "  \"notify\": true,\n"
            "  \"maps\": true,\n"
            "  \"updates\": true\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Changing the owner to another user takes root, so without it just the text and the replacement
  // are checked.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    // The folder it made is the user's too.
    ASSERT_EQ(::stat((dir / "config").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
  }
  // A second save replaces the file through a new one (a new inode), so a
  // reader never meets half a file, and leaves nothing else behind.
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Writing in place would keep the inode number, so a different one shows that a new file took
  // the old one's name.
  const ino_t before = st.st_ino;
  s.ui_lang.reset();
  settings_set(s, env({}, true));
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);
  EXPECT_EQ(test::read_text(file()).find("ui_lang"), std::string::npos);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "config")) ++entries;
  // Only settings.json may remain; a temporary file left behind would make this two.
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(settings_get(env()), s);
}

TEST_F(SettingsFile, WriteFailureIsAnIoError) {
  // The configuration folder's place holds a file.
  test::write_text(dir / "config", "x");
  // A regular file stands where the folder is needed, so the folder cannot be created. Only the
  // start of the message is compared, since the rest comes from the system.
  std::string error = test::error_of([&] { settings_set(Settings{}, env()); });
  EXPECT_EQ(error.rfind("erro de E/S: ", 0), 0u) << error;
}

TEST_F(SettingsFile, InterfaceLanguageTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, std::string> vars;
    const char* want;
  };
  // ui_lang counts only as exactly "pt" or "en", then lang, then the environment. There the first
  // variable set among LC_ALL, LC_MESSAGES and LANG decides: Portuguese gives pt, whatever the
  // case of its letters, and other values give en. An empty LC_ALL ends the search, so
  // LANG=pt_BR.UTF-8 is not reached and the answer is en; one that is not UTF-8 is passed over,
  // and LANG=pt_BR then gives pt.
  const Case cases[] = {
      {"ui_lang en wins over lang and environment", R"({"ui_lang": "en", "lang": "pt"})", {{"LANG", "pt_BR.UTF-8"}}, "en"},
      {"ui_lang pt", R"({"ui_lang": "pt"})", {{"LANG", "en_US.UTF-8"}}, "pt"},
      {"ui_lang PT not taken: lang decides", R"({"ui_lang": "PT", "lang": "en"})", {{"LANG", "pt_BR"}}, "en"},
      {"ui_lang PT, lang auto: environment", R"({"ui_lang": "PT"})", {{"LANG", "pt_BR"}}, "pt"},
      {"ui_lang with more letters not taken", R"({"ui_lang": "pt-BR"})", {{"LANG", "en_US"}}, "en"},
      {"lang pt", R"({"lang": "pt"})", {{"LANG", "en_US"}}, "pt"},
      {"lang auto: LC_ALL first", R"({"lang": "auto"})", {{"LC_ALL", "pt_PT.UTF-8"}, {"LANG", "en_US"}}, "pt"},
      {"LC_ALL empty counts as set", std::nullopt, {{"LC_ALL", ""}, {"LANG", "pt_BR.UTF-8"}}, "en"},
      {"LC_MESSAGES before LANG", std::nullopt, {{"LC_MESSAGES", "pt_BR"}, {"LANG", "de_DE"}}, "pt"},
      {"LANG in capitals", std::nullopt, {{"LANG", "PT_br"}}, "pt"},
      {"LANG of another language", std::nullopt, {{"LANG", "es_ES.UTF-8"}}, "en"},
      {"LC_ALL not UTF-8 counts as unset", std::nullopt, {{"LC_ALL", "\xff\xfe"}, {"LANG", "pt_BR"}}, "pt"},
      {"nothing set", std::nullopt, {}, "en"},
      {"damaged file: environment", R"({"ui_lang": "pt", "notify": 1})", {{"LANG", "en_GB"}}, "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "config");
    if (c.file) test::write_text(file(), *c.file);
    EXPECT_EQ(ui_language(env(c.vars)), c.want);
  }
}

// The request methods, on the process's configuration folder.
class SettingsMethods : public SettingsFile {
 protected:
  // The base version still has to run for the passwd file. The variable is set on the process
  // itself because dispatch is given no Environment.
  void SetUp() override {
    SettingsFile::SetUp();
    setenv("ZELTO_CONFIG_DIR", (dir / "config").c_str(), 1);
  }
  void TearDown() override { unsetenv("ZELTO_CONFIG_DIR"); }
  Service service;
};

TEST_F(SettingsMethods, SetReplacesEveryKeyAndGetAnswersIt) {
  EXPECT_EQ(dispatch(service, "settings_get", Json::object()),
            Json::parse(R"({"theme":"auto","lang":"auto","notify":true,"maps":false,"updates":true})"));
  // Asking for the settings must not create the file.
  EXPECT_FALSE(fs::exists(file()));

  EXPECT_EQ(dispatch(service, "settings_set",
                     Json::parse(R"({"theme":"dark","lang":"pt","ui_lang":"pt","notify":false,"maps":true,"updates":false})")),
            Json::object());
  // Keys missing from the params take the defaults, not what was stored.
  EXPECT_EQ(dispatch(service, "settings_set", Json{{"ui_lang", "en"}}), Json::object());
  EXPECT_EQ(dispatch(service, "settings_get", Json::object()),
            Json::parse(R"({"theme":"auto","lang":"auto","ui_lang":"en","notify":true,"maps":false,"updates":true})"));

  // ui_lang null: no line for it.
  dispatch(service, "settings_set", Json{{"ui_lang", nullptr}, {"theme", "light"}});
  EXPECT_EQ(test::read_text(file()).find("ui_lang"), std::string::npos);
  // An unset language is missing from the answer as well, not returned as null.
  EXPECT_EQ(dispatch(service, "settings_get", Json::object()).count("ui_lang"), 0u);
}

TEST_F(SettingsMethods, WronglyTypedParamsFailAndWriteNothing) {
  // An empty object stores the defaults, which gives the loop below a known text to compare with
  // after each refusal.
  dispatch(service, "settings_set", Json::object());
  ASSERT_EQ(test::read_text(file()), kDefaultsText);
  // Null is refused for theme although ui_lang accepts it. The seven-element array is well typed
  // up to its sixth field, so its length alone makes it fail.
  for (const Json& bad : {Json{{"notify", "sim"}}, Json{{"theme", nullptr}}, Json{{"maps", 1}}, Json::array({1}),
                          Json::array({"dark", "en", nullptr, true, false, true, 7}), Json("x")}) {
    SCOPED_TRACE(bad.dump());
    std::string error = test::error_of([&] { dispatch(service, "settings_set", bad); });
    EXPECT_EQ(error.rfind("JSON inválido: ", 0), 0u) << error;
    // Comparing the full text shows that a refused request leaves the stored file unchanged, with
    // no field partly applied.
    EXPECT_EQ(test::read_text(file()), kDefaultsText);
  }
}

// The record's array form: the fields in order, missing ones at their
// defaults, written back as the file's object text.
TEST_F(SettingsMethods, SetTakesTheArrayForm) {
  struct Case {
    Json params;
    Json want;  // the settings_get answer afterwards
  };
  const Case cases[] = {
      {Json::array(), Json::parse(R"({"theme":"auto","lang":"auto","notify":true,"maps":false,"updates":true})")},
      {Json::array({"dark"}), Json::parse(R"({"theme":"dark","lang":"auto","notify":true,"maps":false,"updates":true})")},
      {Json::array({"light", "pt", "en", false, true, false}),
       Json::parse(R"({"theme":"light","lang":"pt","ui_lang":"en","notify":false,"maps":true,"updates":false})")},
  };
  // The file is not cleared between rows, so each one also shows that the array replaces what the
  // previous row stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(dispatch(service, "settings_set", c.params), Json::object());
    EXPECT_EQ(dispatch(service, "settings_get", Json::object()), c.want);
    EXPECT_EQ(test::read_text(file()).front(), '{');
  }
}

}  // namespace
}  // namespace zelto
