// The command line's language: which locale asks for English, and the
// core's texts in English through the interface's dictionary, compared with
// what the page's own translation (zelto-gui/web/i18n.js, run by node) makes
// of the same texts.

#include <gtest/gtest.h>

#include <map>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_language.hpp"
#include "files/stored_files.hpp"
#include "support/build_paths.hpp"
#include "support/tools.hpp"

namespace zelto::cli {
namespace {

using Json = nlohmann::json;

TEST(CliLanguage, EnglishOnlyWhenTheLocaleSaysEnglish) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool english;
  };
  const Case cases[] = {
      {{}, false},
      {{{"LANG", "en_US.UTF-8"}}, true},
      {{{"LANG", "en"}}, true},
      {{{"LANG", "en_GB@euro"}}, true},
      {{{"LANG", "EN_us.utf8"}}, true},
      {{{"LANG", "pt_BR.UTF-8"}}, false},
      {{{"LANG", "C.UTF-8"}}, false},
      {{{"LANG", "de_DE.UTF-8"}}, false},
      {{{"LANG", "english"}}, false},
      // The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "pt_BR.UTF-8"}}, false},
      {{{"LANG", "pt_BR.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, true},
      {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LC_ALL", "pt_PT.UTF-8"}}, false},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}}, true},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.vars) name += k + "=" + v + " ";
    SCOPED_TRACE(name);
    EXPECT_EQ(locale_is_english(Environment(c.vars, 1000)), c.english);
  }
}

// The page's translation of each text, in English mode, with just enough of
// a document for the translation module to switch.
std::vector<std::string> page_translations(const std::vector<std::string>& texts) {
  test::TempDir dir;
  const std::string module = "file://" + (test::source_dir() / "zelto-gui/web/i18n.js").string();
  test::write_text(dir / "texts.json", Json(texts).dump());
  test::write_text(dir / "tr.mjs", R"(
import { readFileSync } from 'node:fs';
const body = { localName: 'body', classList: { length: 0 }, getAttribute: () => null, firstChild: null };
globalThis.document = { title: '', documentElement: {}, body };
globalThis.MutationObserver = class { observe() {} disconnect() {} takeRecords() { return []; } };
const { setLang, tr } = await import(process.argv[2]);
setLang('en');
const texts = JSON.parse(readFileSync(process.argv[3], 'utf8'));
process.stdout.write(JSON.stringify(texts.map((t) => tr(t))));
)");
  const std::string out = test::run("node --no-warnings " + test::shell_quoted(dir / "tr.mjs") + " '" + module + "' " +
                                    test::shell_quoted(dir / "texts.json"));
  return Json::parse(out).get<std::vector<std::string>>();
}

// Every key of the dictionary with values in its places, and the core's
// texts as the commands print them: the same English as on the page.
TEST(CliLanguage, CoreTextsReadAsThePageTranslatesThem) {
  test::require_tool("node");
  const std::string source = *StoredFiles(interface_files()).serve("/i18n-en.js")->body;
  const Dictionary dictionary(source);
  std::vector<std::string> texts = {
      "Não foi possível abrir /tmp/nada.img: No such file or directory (os error 2)",
      "não foi possível criar /tmp/x.img: File exists (os error 17) (o arquivo não pode existir)",
      "não foi possível criar /tmp/x.img: Permission denied (os error 13)",
      "  Calculando hashes da origem  ",
      "Lendo",
      "job j9 não existe",
      "um texto que o dicionário não tem",
      "linha um\nlinha dois",
      "",
  };
  size_t keys = 0;
  for (size_t at = 0; (at = source.find("\n  \"", at)) != std::string::npos; ++at) {
    std::string_view rest(source.data() + at + 3);
    size_t end = 1;
    while (end < rest.size() && !(rest[end] == '"' && rest[end - 1] != '\\')) ++end;
    std::string key(rest.substr(1, end - 1));
    for (size_t q; (q = key.find("\\\"")) != std::string::npos;) key.replace(q, 2, "\"");
    for (size_t n, i = 0; (n = key.find("{n}")) != std::string::npos; ++i)
      key.replace(n, 3, i % 2 ? "Lendo" : "/dados/" + std::to_string(i));
    texts.push_back(key);
    ++keys;
  }
  EXPECT_EQ(keys, dictionary.size());
  ASSERT_GT(keys, 500u);
  const std::vector<std::string> page = page_translations(texts);
  ASSERT_EQ(page.size(), texts.size());
  size_t translated = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string ours = dictionary.translate(texts[i]);
    EXPECT_EQ(ours, page[i]) << texts[i];
    translated += ours != texts[i];
  }
  EXPECT_GT(translated, keys * 9 / 10);
  EXPECT_EQ(dictionary.translate("Não foi possível abrir /tmp/nada.img: No such file or directory (os error 2)"),
            "Could not open /tmp/nada.img: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelto::cli
