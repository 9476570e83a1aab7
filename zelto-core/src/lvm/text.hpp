#pragma once
// The plain-text configuration format in which an LVM2 volume group describes
// itself: nested named sections in braces holding key = value pairs, where a
// value is a quoted text, a signed integer or a bracketed list. The text comes
// from a disk, so every malformed construct is one silent parse failure (the
// caller skips that metadata copy) and nesting is bounded.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelto {

struct LvmValue;
using LvmList = std::vector<LvmValue>;

// A number, a text (kept as written between the quotes, not unescaped), or a
// list of values of any kind.
struct LvmValue {
  std::variant<int64_t, std::string, LvmList> v;

  const int64_t* number() const { return std::get_if<int64_t>(&v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const LvmList* list() const { return std::get_if<LvmList>(&v); }
};

// One section's contents. Child sections keep the order of the text and may
// repeat a name (lookups take the first); a key written twice keeps the later
// value.
struct LvmSection;

struct LvmTree {
  std::vector<LvmSection> sections;
  std::map<std::string, LvmValue, std::less<>> values;

  // The first child section with this exact name, or nullptr.
  const LvmTree* section(std::string_view name) const;
  // The value under this exact key, or nullptr.
  const LvmValue* value(std::string_view key) const;
};

struct LvmSection {
  std::string name;
  LvmTree tree;
};

// The parser's read position over a text.
struct LvmCursor {
  std::string_view text;
  size_t pos = 0;
  // Sections and lists open around the position; bounded by
  // limits::kMaxLvmNesting.
  unsigned depth = 0;
};

// With top_level, reads to the end of the text; without, reads the body of a
// section just opened with "{" and stops after its "}". No value on any
// malformed construct.
std::optional<LvmTree> lvm_parse_section(LvmCursor& cursor, bool top_level);
std::optional<LvmValue> lvm_parse_value(LvmCursor& cursor);
// The whole text at top level.
std::optional<LvmTree> lvm_parse_text(std::string_view text);

// The number stored under key; no value when the key is missing or holds a
// text or a list.
std::optional<int64_t> lvm_tree_get(const LvmTree& tree, std::string_view key);

// The first of the sections whose values hold the key (with its name), or
// nullptr.
const LvmSection* lvm_first_section_with(const std::vector<LvmSection>& sections, std::string_view key);

}  // namespace zelto
