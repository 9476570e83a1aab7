#pragma once
// The language of the command line's texts. Its own texts are written in
// both languages where they are printed (say); the core's texts (errors,
// phases of a job) are Portuguese and come out in English through the
// interface's own dictionary, the one the page translates them with, so a
// message reads the same in the terminal and on the page.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/environment.hpp"

namespace zelto::cli {

// Whether the locale asks for English: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty names the language "en" ("en", "en_US.UTF-8",
// "en@…"). Anything else (Portuguese, another language, "C", none) gives
// Portuguese, the language the texts are written in.
bool locale_is_english(const Environment& env = Environment::process());

// Decided once, from the process's locale.
bool english();

// The text for the language in use.
inline const char* say(const char* pt, const char* en) { return english() ? en : pt; }

// English for the Portuguese texts of a dictionary written as the interface
// writes it (zelto-gui/web/i18n-en.js): one entry a line, `"pt": "en",`;
// {n} stands for a value put into a text, and the value is translated too.
// Texts are matched whole, blanks around them kept; a text without an entry
// is given back unchanged.
class Dictionary {
 public:
  explicit Dictionary(std::string_view source);
  std::string translate(std::string_view text) const;
  size_t size() const { return exact_.size() + patterns_.size(); }

 private:
  struct Pattern {
    std::vector<std::string> pieces;  // the literal text around each {n}
    std::string en;
  };
  std::string translate_core(std::string_view core) const;
  bool match(const Pattern& p, std::string_view text, size_t piece, std::vector<std::string_view>& values) const;

  std::map<std::string, std::string, std::less<>> exact_;
  // Tried in order: the longest first, as the page tries them.
  std::vector<Pattern> patterns_;
};

// A text of the core in the language in use.
std::string in_language(std::string_view core_text);

}  // namespace zelto::cli
