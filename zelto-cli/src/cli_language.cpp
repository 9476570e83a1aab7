#include "cli_language.hpp"

#include <algorithm>
#include <optional>

#include "files/stored_files.hpp"

namespace zelto::cli {

namespace {

constexpr std::string_view kSlot = "{n}";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A JavaScript string in double quotes at the start of `s`: its text, and
// `s` moved past it.
std::optional<std::string> take_string(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

// The length of the expression the page makes of a key: each {n} a group
// "(.+?)", the rest with its special characters escaped, between "^" and "$".
size_t expression_length(const std::vector<std::string>& pieces) {
  size_t n = 2 + 5 * (pieces.size() - 1);
  for (const std::string& p : pieces)
    for (char c : p) n += std::string_view(".*+?^${}()|[]\\").find(c) == std::string_view::npos ? 1 : 2;
  return n;
}

std::vector<std::string> split_slots(std::string_view key) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t at = key.find(kSlot);
    pieces.emplace_back(key.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    key.remove_prefix(at + kSlot.size());
  }
}

}  // namespace

bool locale_is_english(const Environment& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env.nonempty_var(name);
    if (!value) continue;
    const std::string& v = *value;
    const bool en = v.size() >= 2 && (v[0] | 0x20) == 'e' && (v[1] | 0x20) == 'n' &&
                    (v.size() == 2 || v[2] == '_' || v[2] == '.' || v[2] == '@' || v[2] == '-');
    return en;
  }
  return false;
}

bool english() {
  static const bool en = locale_is_english();
  return en;
}

Dictionary::Dictionary(std::string_view source) {
  // A key given twice keeps its first place and its last English, as in a
  // script's object.
  std::vector<std::pair<size_t, Pattern>> found;
  std::map<std::string, size_t, std::less<>> pattern_at;
  while (!source.empty()) {
    const size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
    skip_blanks(line);
    auto key = take_string(line);
    if (!key) continue;
    skip_blanks(line);
    if (line.empty() || line.front() != ':') continue;
    line.remove_prefix(1);
    skip_blanks(line);
    auto value = take_string(line);
    if (!value) continue;
    if (key->find(kSlot) == std::string::npos) {
      exact_.insert_or_assign(std::move(*key), std::move(*value));
      continue;
    }
    if (auto it = pattern_at.find(*key); it != pattern_at.end()) {
      found[it->second].second.en = std::move(*value);
      continue;
    }
    pattern_at.emplace(*key, found.size());
    Pattern p{split_slots(*key), std::move(*value)};
    const size_t length = expression_length(p.pieces);
    found.emplace_back(length, std::move(p));
  }
  // Stable: equal lengths keep the dictionary's order, as on the page.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [length, p] : found) patterns_.push_back(std::move(p));
}

// Each {n} takes the fewest characters (one at least) that let the rest
// match, trying the first value's lengths first: the page's lazy groups.
bool Dictionary::match(const Pattern& p, std::string_view text, size_t piece,
                       std::vector<std::string_view>& values) const {
  const std::string& next = p.pieces[piece];
  if (piece + 1 == p.pieces.size()) {
    if (text.size() < next.size() + 1 || !text.ends_with(next)) return false;
    values.push_back(text.substr(0, text.size() - next.size()));
    return true;
  }
  for (size_t len = 1; len + next.size() <= text.size(); ++len) {
    if (text.compare(len, next.size(), next) != 0) continue;
    values.push_back(text.substr(0, len));
    if (match(p, text.substr(len + next.size()), piece + 1, values)) return true;
    values.pop_back();
  }
  return false;
}

std::string Dictionary::translate_core(std::string_view core) const {
  if (auto it = exact_.find(core); it != exact_.end()) return it->second;
  for (const Pattern& p : patterns_) {
    if (!core.starts_with(p.pieces[0])) continue;
    std::vector<std::string_view> values;
    if (!match(p, core.substr(p.pieces[0].size()), 1, values)) continue;
    std::string out;
    std::string_view en = p.en;
    size_t i = 0;
    for (size_t at; (at = en.find(kSlot)) != std::string_view::npos;) {
      out += en.substr(0, at);
      if (i < values.size()) out += translate(values[i++]);
      en.remove_prefix(at + kSlot.size());
    }
    out += en;
    return out;
  }
  return std::string(core);
}

std::string Dictionary::translate(std::string_view text) const {
  size_t lead = 0;
  while (lead < text.size() && is_blank(text[lead])) ++lead;
  if (lead == text.size()) return std::string(text);
  size_t trail = 0;
  while (is_blank(text[text.size() - 1 - trail])) ++trail;
  return std::string(text.substr(0, lead)) + translate_core(text.substr(lead, text.size() - lead - trail)) +
         std::string(text.substr(text.size() - trail));
}

std::string in_language(std::string_view core_text) {
  if (!english()) return std::string(core_text);
  // Read from the interface's files only when needed; never destroyed, as
  // the program ends with _exit.
  static const Dictionary* dictionary = [] {
    std::string source;
    try {
      if (auto served = StoredFiles(interface_files()).serve("/i18n-en.js")) source = *served->body;
    } catch (...) {
      // A damaged table leaves the core's texts in Portuguese.
    }
    return new Dictionary(source);
  }();
  return dictionary->translate(core_text);
}

}  // namespace zelto::cli
