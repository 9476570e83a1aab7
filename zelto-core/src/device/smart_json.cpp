/*
 * Finds values in a parsed JSON document and reads them by type. `at` splits a pointer into tokens
 * and steps through `member` for each; the readers accept the resulting pointer, null included, so
 * lookups chain without checks. Returned pointers refer into the caller's document and are valid
 * only while it lives unchanged.
 */
#include "device/smart_json.hpp"

#include <limits>

#include "text/utf8.hpp"

namespace zelto::smart_json {

const json* member(const json* object, std::string_view name) {
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

const json* at(const json& value, std::string_view pointer) {
  const json* current = &value;
  while (!pointer.empty() && current) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const size_t end = pointer.find('/');
    const std::string_view raw = pointer.substr(0, end);
    // The rest keeps its leading "/", which the check at the top of the loop needs: "/raw/value"
    // gives "raw" and leaves "/value".
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
    // RFC 6901 escapes: "~1" is "/" and "~0" is "~".
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Decoding in one pass matters: "~01" becomes "~1" and is not decoded again into "/".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    current = member(current, token);
  }
  return current;
}

std::optional<int64_t> integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::value_t::number_integer) return v->get<int64_t>();
  // The parser stores non-negative integers as unsigned, so both kinds are accepted. A value above
  // 2^63 - 1 is absent rather than wrapped, and so is a floating-point number such as 5.0.
  if (v->type() == json::value_t::number_unsigned) {
    const auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<uint64_t> unsigned_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::value_t::number_unsigned) return v->get<uint64_t>();
  if (v->type() == json::value_t::number_integer) {
    const auto s = v->get<int64_t>();
    if (s >= 0) return static_cast<uint64_t>(s);
  }
  return std::nullopt;
}

const std::string* text(const json* v) {
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> trimmed(const json* v) {
  const std::string* s = text(v);
  if (!s) return std::nullopt;
  // The parser only lets valid UTF-8 into strings.
  const std::string_view t = trim_unicode_whitespace(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }
bool is_false(const json* v) { return v && v->is_boolean() && !v->get<bool>(); }

}  // namespace zelto::smart_json
