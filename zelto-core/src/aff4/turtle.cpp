/*
 * Turns Turtle text into a table of subjects, answers small queries on it, and prepares names and
 * text for the writing side. aff4_statements walks the text once with a single position that the
 * lower readers advance; punctuation such as ';' and '.' is left in place for its statement loop
 * to judge. Prefixes are gathered on the way and apply only to terms read after them. Malformed
 * text ends in fewer or odd entries, not in an error.
 */
#include "aff4/turtle.hpp"

#include <charconv>

#include "text/utf8.hpp"

namespace zelto {

namespace {

bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

void skip_ws_comments(std::string_view t, size_t& pos) {
  while (pos < t.size()) {
    if (is_ws(t[pos])) {
      ++pos;
    } else if (t[pos] == '#') {
      size_t nl = t.find('\n', pos);
      pos = nl == std::string_view::npos ? t.size() : nl + 1;
    } else {
      return;
    }
  }
}

struct Term {
  std::string text;
  bool literal = false;
};

// One term without what may follow a literal (datatype, language tag).
std::optional<Term> read_one(std::string_view t, size_t& pos, const TurtlePrefixes& prefixes) {
  skip_ws_comments(t, pos);
  if (pos >= t.size()) return std::nullopt;
  char c = t[pos];
  if (c == '"') {
    ++pos;
    std::string raw;
    while (pos < t.size() && t[pos] != '"') {
      // The byte after a backslash is kept without being looked at, so an escaped quote does not
      // end the literal.
      if (t[pos] == '\\') {
        ++pos;
        if (pos >= t.size()) break;
      }
      raw.push_back(t[pos++]);
    }
    if (pos < t.size()) ++pos;  // the closing quote
    return Term{utf8_lossy(raw), true};
  }
  if (c == '<') {
    size_t end = t.find('>', pos + 1);
    std::string_view iri =
        end == std::string_view::npos ? t.substr(pos + 1) : t.substr(pos + 1, end - pos - 1);
    pos = end == std::string_view::npos ? t.size() : end + 1;
    return Term{utf8_lossy(iri), false};
  }
  // A separator where a term was expected gives an empty term and is not consumed; aff4_statements
  // steps over it, so progress is still made.
  if (c == ',' || c == ';') return Term{};
  size_t start = pos;
  while (pos < t.size() && !is_ws(t[pos]) && t[pos] != ',' && t[pos] != ';') ++pos;
  // Only the last byte is given back, so 1.5 stays whole, while aff4:Image. yields aff4:Image and
  // leaves pos on the stop.
  if (pos > start && t[pos - 1] == '.') --pos;  // the statement's full stop
  std::string_view word = t.substr(start, pos - start);
  if (word == "a") return Term{"a", false};
  size_t colon = word.find(':');
  // Split at the first colon, so the local part may hold more of them. With aff4 declared,
  // aff4:size becomes that prefix's IRI followed by size; a word with an undeclared prefix is kept
  // as written.
  if (!prefixes.empty() && colon != std::string_view::npos) {
    auto it = prefixes.find(std::string(word.substr(0, colon)));
    if (it != prefixes.end()) return Term{it->second + utf8_lossy(word.substr(colon + 1)), false};
  }
  return Term{utf8_lossy(word), false};
}

}  // namespace

std::string aff4_term(std::string_view name) {
  std::string s(kAff4Ns);
  s += name;
  return s;
}

std::optional<std::string> parse_turtle(std::string_view t, size_t& pos, const TurtlePrefixes& prefixes) {
  auto term = read_one(t, pos, prefixes);
  if (!term) return std::nullopt;
  // A datatype may itself be a typed literal: followed in a loop, not by
  // recursion, so that a long chain cannot exhaust the stack.
  bool literal = term->literal;
  // Each pass drops one annotation, and the text of the first term is what is returned:
  // "512"^^xsd:int gives 512, with pos after xsd:int. A datatype that is not a literal ends the
  // loop.
  while (literal) {
    if (pos + 2 <= t.size() && t[pos] == '^' && t[pos + 1] == '^') {
      pos += 2;
      auto datatype = read_one(t, pos, prefixes);
      if (!datatype) break;
      literal = datatype->literal;
      continue;
    }
    if (pos < t.size() && t[pos] == '@')
      while (pos < t.size() && !is_ws(t[pos])) ++pos;
    break;
  }
  return std::move(term->text);
}

TurtleGraph aff4_statements(std::string_view t) {
  TurtleGraph graph;
  TurtlePrefixes prefixes;
  size_t pos = 0;
  while (true) {
    const size_t round_start = pos;
    skip_ws_comments(t, pos);
    if (pos >= t.size()) return graph;
    if (t.substr(pos, 7) == "@prefix") {
      pos += 7;
      skip_ws_comments(t, pos);
      size_t colon = t.find(':', pos);
      std::string_view name = colon == std::string_view::npos ? t.substr(pos) : t.substr(pos, colon - pos);
      while (!name.empty() && is_ws(name.front())) name.remove_prefix(1);
      while (!name.empty() && is_ws(name.back())) name.remove_suffix(1);
      pos = colon == std::string_view::npos ? t.size() : colon + 1;
      std::string iri = parse_turtle(t, pos, prefixes).value_or("");
      skip_ws_comments(t, pos);
      if (pos < t.size() && t[pos] == '.') ++pos;
      // A later declaration of the same name replaces the earlier one, but terms already expanded
      // keep the old IRI. The default prefix, declared with a bare colon, is stored under the
      // empty name.
      prefixes[std::string(name)] = std::move(iri);
      continue;
    }
    std::string subject_text;
    // A lone colon names the default prefix's own IRI; when none is declared, the subject is the
    // empty string.
    if (t[pos] == ':' && (pos + 1 >= t.size() || is_ws(t[pos + 1]))) {
      auto it = prefixes.find("");
      if (it != prefixes.end()) subject_text = it->second;
      ++pos;
    } else {
      auto s = parse_turtle(t, pos, prefixes);
      if (!s) return graph;
      subject_text = std::move(*s);
    }
    TurtleSubject& subject = graph[subject_text];
    bool next_statement = false;
    while (!next_statement) {
      auto predicate = parse_turtle(t, pos, prefixes);
      if (!predicate) return graph;
      // Objects are gathered apart and joined to the subject only once the list is complete, so
      // text that breaks off inside a list adds nothing for that predicate.
      std::vector<std::string> objects;
      while (true) {
        auto object = parse_turtle(t, pos, prefixes);
        if (!object) return graph;
        objects.push_back(std::move(*object));
        skip_ws_comments(t, pos);
        if (pos < t.size() && t[pos] == ',') {
          ++pos;
          continue;
        }
        break;
      }
      auto& list = *predicate == "a" ? subject.types : subject.properties[*predicate];
      for (auto& o : objects) list.push_back(std::move(o));
      skip_ws_comments(t, pos);
      if (pos >= t.size()) return graph;
      if (t[pos] == ';') {
        ++pos;
        skip_ws_comments(t, pos);
        // Accepts a ';' before the closing '.', which would otherwise be read as an empty
        // predicate and object.
        if (pos < t.size() && t[pos] == '.') {
          ++pos;
          next_statement = true;
        }
        continue;
      }
      if (t[pos] == '.') ++pos;
      next_statement = true;  // any other byte starts the next subject
    }
    // Every round consumes something; the guard only keeps a hostile text
    // from ever holding the reader in place.
    if (pos == round_start) ++pos;
  }
}

bool has_type(const TurtleSubject& subject, std::string_view type) {
  for (const auto& t : subject.types)
    if (t == type) return true;
  return false;
}

std::optional<std::string> first_value(const TurtleSubject& subject, const std::string& predicate) {
  auto it = subject.properties.find(predicate);
  if (it == subject.properties.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The digits are checked first, so a second sign, a space or a fraction is refused; from_chars
// then catches overflow. +42 gives 42, while 18446744073709551616, one past the 64-bit limit,
// gives none.
std::optional<uint64_t> turtle_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> first_number(const TurtleSubject& subject, const std::string& predicate) {
  auto v = first_value(subject, predicate);
  if (!v) return std::nullopt;
  return turtle_number(*v);
}

std::string urn_to_member_name(std::string_view urn) {
  std::string out;
  out.reserve(urn.size() + 8);
  for (char c : urn) {
    if (c == ':')
      out += "%3A";
    else if (c == '/')
      out += "%2F";
    else
      out.push_back(c);
  }
  return out;
}

std::string turtle_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Taken as unsigned because char may be signed: UTF-8 bytes from 0x80 up would then be
    // negative and pass for control bytes below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

}  // namespace zelto
