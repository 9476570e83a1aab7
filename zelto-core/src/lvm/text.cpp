/*
 * Parses metadata text into a tree by recursive descent. The functions share one cursor, whose
 * position only moves forward and whose depth counts the open sections and lists.
 * lvm_parse_section hands what follows "=" to lvm_parse_value and calls itself after "{"; a
 * failure at any level fails the whole parse, so callers get a complete tree or none. Lookups
 * return pointers into the tree, which must outlive them.
 */
#include "lvm/text.hpp"

#include <charconv>

#include "limits.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

// Commas count as blank space, so "[1, 2]" and "[1 2]" give the same list.
bool is_separator(unsigned char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32 || c == ','; }

bool is_name_end(unsigned char c) {
  switch (c) {
    case 9: case 10: case 12: case 13: case 32: case '"': case '#': case '=': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_number_char(unsigned char c) { return (c >= '0' && c <= '9') || c == '-'; }

bool at_end(const LvmCursor& c) { return c.pos >= c.text.size(); }
// Does no bounds check; call at_end first.
unsigned char peek(const LvmCursor& c) { return static_cast<unsigned char>(c.text[c.pos]); }

void skip(LvmCursor& c) {
  while (!at_end(c)) {
    const unsigned char b = peek(c);
    if (is_separator(b)) {
      ++c.pos;
    } else if (b == '#') {
      const size_t nl = c.text.find('\n', c.pos);
      // Stops on the newline itself, which the next round skips as a separator.
      c.pos = nl == std::string_view::npos ? c.text.size() : nl;
    } else {
      return;
    }
  }
}

// Enters one more level of sections or lists; false past the cap.
struct Nest {
  // `ok` is set before the depth goes up, so exactly kMaxLvmNesting levels can be open. The
  // destructor lowers the depth even after a refusal, matching the increment made here.
  explicit Nest(LvmCursor& c) : c_(c), ok(c.depth < limits::kMaxLvmNesting) { ++c_.depth; }
  ~Nest() { --c_.depth; }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
  LvmCursor& c_;
  const bool ok;
};

std::optional<int64_t> parse_number(std::string_view run) {
  // An optional single leading "-" and at least one digit; from_chars takes
  // the sign itself and stops at a second "-", which the length check catches.
  if (run.empty() || run.find('-', 1) != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  // A lone "-" or a number outside int64_t sets ec.
  if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
  return v;
}

}  // namespace

// Among sections of the same name the first is returned.
const LvmTree* LvmTree::section(std::string_view name) const {
  for (const LvmSection& s : sections)
    if (s.name == name) return &s.tree;
  return nullptr;
}

const LvmValue* LvmTree::value(std::string_view key) const {
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

std::optional<LvmValue> lvm_parse_value(LvmCursor& c) {
  skip(c);
  if (at_end(c)) return std::nullopt;
  const unsigned char b = peek(c);
  if (b == '"') {
    // A backslash carries the next character past the quote test, and both stay in the value. A
    // backslash at the very end can push i one past the text, hence the clamping below; an
    // unclosed string runs to the end.
    size_t i = c.pos + 1;
    while (i < c.text.size() && c.text[i] != '"') i += c.text[i] == '\\' ? 2 : 1;
    const size_t end = std::min(i, c.text.size());
    LvmValue v{utf8_lossy(c.text.substr(c.pos + 1, end - c.pos - 1))};
    c.pos = std::min(end + 1, c.text.size());
    return v;
  }
  if (b == '[') {
    Nest nest(c);
    if (!nest.ok) return std::nullopt;
    ++c.pos;
    LvmList items;
    for (;;) {
      skip(c);
      if (at_end(c)) return std::nullopt;
      if (peek(c) == ']') {
        ++c.pos;
        return LvmValue{std::move(items)};
      }
      auto item = lvm_parse_value(c);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
  }
  // Anything that is neither a string nor a list must be a number; an empty run is refused by
  // parse_number.
  size_t end = c.pos;
  while (end < c.text.size() && is_number_char(static_cast<unsigned char>(c.text[end]))) ++end;
  const auto n = parse_number(c.text.substr(c.pos, end - c.pos));
  if (!n) return std::nullopt;
  c.pos = end;
  return LvmValue{*n};
}

std::optional<LvmTree> lvm_parse_section(LvmCursor& c, bool top_level) {
  LvmTree tree;
  for (;;) {
    skip(c);
    // The text may end only at the top level, so one cut off inside a section gives no tree.
    if (at_end(c)) {
      if (top_level) return tree;
      return std::nullopt;
    }
    if (peek(c) == '}') {
      if (top_level) return std::nullopt;
      ++c.pos;
      return tree;
    }
    size_t end = c.pos;
    while (end < c.text.size() && !is_name_end(static_cast<unsigned char>(c.text[end]))) ++end;
    // Refuses a missing name, as in "= 5", and a name that ends the text.
    if (end == c.pos || end == c.text.size()) return std::nullopt;
    std::string name = utf8_lossy(c.text.substr(c.pos, end - c.pos));
    c.pos = end;
    skip(c);
    if (at_end(c)) return std::nullopt;
    if (peek(c) == '=') {
      ++c.pos;
      auto v = lvm_parse_value(c);
      if (!v) return std::nullopt;
      // A repeated key keeps its last value, whereas repeated sections are all stored.
      tree.values.insert_or_assign(std::move(name), std::move(*v));
    } else if (peek(c) == '{') {
      Nest nest(c);
      if (!nest.ok) return std::nullopt;
      ++c.pos;
      auto child = lvm_parse_section(c, false);
      if (!child) return std::nullopt;
      tree.sections.push_back(LvmSection{std::move(name), std::move(*child)});
    } else {
      return std::nullopt;
    }
  }
}

// Empty text yields an empty tree, not a failure.
std::optional<LvmTree> lvm_parse_text(std::string_view text) {
  LvmCursor c{text, 0, 0};
  return lvm_parse_section(c, true);
}

// A missing key and a value that is not a number look the same to the caller.
std::optional<int64_t> lvm_tree_get(const LvmTree& tree, std::string_view key) {
  const LvmValue* v = tree.value(key);
  if (!v || !v->number()) return std::nullopt;
  return *v->number();
}

// Tests only that the key is present, whatever the type of its value.
const LvmSection* lvm_first_section_with(const std::vector<LvmSection>& sections, std::string_view key) {
  for (const LvmSection& s : sections)
    if (s.tree.value(key)) return &s;
  return nullptr;
}

}  // namespace zelto
