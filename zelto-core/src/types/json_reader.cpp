/*
 * Reads JSON text front to back through one cursor, p_, without building a tree. Callers pull what
 * they expect: next_element and next_key step through containers, colon stands between a key and
 * its value, and string, skip and keep take whole values. A failure throws CoreError::json with
 * its line and column, so code after a fail call is not reached. Keys and string values are
 * unescaped into separate buffers, so reading a value leaves the current key intact.
 */
#include "types/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "error/core_error.hpp"
#include "text/utf8.hpp"
#include "types/json_errors.hpp"

namespace zelto {
namespace {

// Bytes that stand for themselves inside a string: printable ASCII other than
// the quotation mark and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  // 0x7F counts as plain too. Bytes from 0x80 up stay false, which makes string_impl stop and
  // check them as UTF-8.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::Unsigned: return json_msg::unexpected_integer(u);
    case Kind::Negative: return json_msg::unexpected_integer(i);
    case Kind::Float: break;
  }
  return json_msg::unexpected_float(f);
}

// Lines count from 1. The column is the number of bytes between the line's start and `at`, so
// pointing just past a line's first byte gives column 1, and pointing right after a line feed
// gives column 0 of the new line.
void JsonReader::fail_at(const char* at, std::string_view message) const {
  const char* line_start = begin_;
  for (const char* q = at; q != begin_; --q) {
    if (q[-1] == '\n') {
      line_start = q;
      break;
    }
  }
  const size_t line = 1 + static_cast<size_t>(std::count(begin_, line_start, '\n'));
  const size_t column = static_cast<size_t>(at - line_start);
  std::string text(message);
  text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  throw CoreError::json(std::move(text));
}

// For an offending byte that has already been consumed; fail_next is for one that was only peeked
// at. Either way the column includes that byte, so choosing the wrong one shifts the reported
// column by one.
void JsonReader::fail(std::string_view message) const { fail_at(p_, message); }

void JsonReader::fail_next(std::string_view message) const { fail_at(p_ == end_ ? p_ : p_ + 1, message); }

void JsonReader::finish() {
  if (peek() >= 0) fail_next("trailing characters");
}

// The caller has consumed the first letter and passes the others. A wrong byte is consumed before
// the failure, so the column counts it.
void JsonReader::literal(std::string_view rest) {
  for (char want : rest) {
    if (p_ == end_) fail("EOF while parsing a value");
    if (*p_++ != want) fail("expected ident");
  }
}

// Expects p_ on a "-" or a digit. Integers that fit 64 bits stay exact and the rest become floats.
// With `convert` false a float is only checked for its grammar: its value is not computed and must
// not be used.
JsonNumber JsonReader::number_impl(bool convert) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) fail("EOF while parsing a value");
  const char first = *p_++;
  uint64_t sig = 0;
  bool is_float = false;
  // 0, 0.5 and 0e1 pass, 01 does not.
  if (first == '0') {
    // There can be only one leading zero.
    if (p_ != end_ && is_digit(*p_)) fail_next("invalid number");
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<uint64_t>(first - '0');
    while (p_ != end_ && is_digit(*p_)) {
      const uint64_t d = static_cast<uint64_t>(*p_ - '0');
      // Tests sig * 10 + d against the limit without overflowing. After 1844674407370955161 a 5
      // still fits, as (UINT64_MAX - 5) / 10 is that same number; a 6 lowers the quotient by one
      // and turns the number into a float. Further digits are still consumed.
      if (!is_float && sig > (UINT64_MAX - d) / 10) is_float = true;  // too long for 64 bits
      if (!is_float) sig = sig * 10 + d;
      ++p_;
    }
  } else {
    fail("invalid number");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) fail_next("EOF while parsing a value");
    if (!is_digit(*p_)) fail_next("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    // A fraction or an exponent makes a float even of a whole value, so 1.0 and 1e3 are not
    // integers.
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail("EOF while parsing a value");
    if (!is_digit(*p_++)) fail("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  JsonNumber n;
  if (!is_float) {
    if (!neg) {
      n.u = sig;
    } else if (sig == 0) {
      n.kind = JsonNumber::Kind::Float;  // "-0" reads as the float -0.0
      n.f = -0.0;
    } else if (sig <= (uint64_t{1} << 63)) {
      n.kind = JsonNumber::Kind::Negative;
      // Negating in unsigned arithmetic also covers the magnitude 2^63, which gives INT64_MIN;
      // negating after the cast would overflow there.
      n.i = static_cast<int64_t>(~sig + 1);  // two's complement of the magnitude
    } else {
      n.kind = JsonNumber::Kind::Float;
      // From -9223372036854775809 down the value no longer fits int64_t and is rounded to a
      // double.
      n.f = -static_cast<double>(sig);
    }
    return n;
  }
  n.kind = JsonNumber::Kind::Float;
  // Returning before the range check means skip() accepts 1e999, while keep() rejects it.
  if (!convert) return n;
  auto res = std::from_chars(start, p_, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    std::string copy(start, p_);
    // Overflow gives an infinity, which the next check rejects; 1e-400 underflows to zero or
    // nearly so and is accepted.
    n.f = std::strtod(copy.c_str(), nullptr);
  }
  if (std::isinf(n.f)) fail("number out of range");
  return n;
}

// Consumes all four characters before reporting a bad one, so the column stands after the group.
// With fewer than four bytes left the end of input is reported, whatever those bytes are.
uint32_t JsonReader::hex4() {
  if (end_ - p_ < 4) {
    p_ = end_;
    fail("EOF while parsing a string");
  }
  uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(p_[k]);
    ok = ok && d >= 0;
    v = (v << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
  }
  p_ += 4;
  if (!ok) fail("invalid escape");
  return v;
}

// Starts just past the backslash. Without Build the same checks run but scratch is not written, so
// skipped text fails on the same errors as text that is read.
template <bool Build>
void JsonReader::escape(std::string& scratch) {
  if (p_ == end_) fail("EOF while parsing a string");
  char c = *p_++;
  char out;
  switch (c) {
    case '"': out = '"'; break;
    case '\\': out = '\\'; break;
    case '/': out = '/'; break;
    case 'b': out = '\b'; break;
    case 'f': out = '\f'; break;
    case 'n': out = '\n'; break;
    case 'r': out = '\r'; break;
    case 't': out = '\t'; break;
    case 'u': {
      uint32_t cp = hex4();
      if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_) fail("EOF while parsing a string");
        if (*p_++ != '\\') fail("unexpected end of hex escape");
        if (p_ == end_) fail("EOF while parsing a string");
        if (*p_++ != 'u') fail("unexpected end of hex escape");
        uint32_t lo = hex4();
        if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      if constexpr (Build) append_utf8(scratch, cp);
      return;
    }
    default:
      fail("invalid escape");
  }
  if constexpr (Build) scratch += out;
}

// Without escapes the result is a view into the input and nothing is copied. Otherwise it points
// into scratch and holds only until that buffer is next rewritten. Without Build, scratch is left
// untouched and an escaped string returns an empty view, so such callers must ignore the result.
template <bool Build>
std::string_view JsonReader::string_impl(std::string& scratch) {
  ++p_;  // the opening quotation mark
  const char* start = p_;
  bool escaped = false;
  for (;;) {
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view text;
      if (!escaped) {
        text = std::string_view(start, static_cast<size_t>(p_ - start));
      } else if constexpr (Build) {
        scratch.append(start, p_);
        text = scratch;
      }
      ++p_;
      return text;
    }
    if (c == '\\') {
      if constexpr (Build) {
        // Only the first escape clears the buffer, as later ones add to the same string. For a\nb,
        // "a" is appended here, the line feed by escape, and "b" at the closing quotation mark.
        if (!escaped) scratch.clear();
        scratch.append(start, p_);
      }
      escaped = true;
      ++p_;
      escape<Build>(scratch);
      start = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A valid sequence is stepped over whole and stays in the pending run, since start does not
    // move.
    const size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) {
      ++p_;
      fail("invalid unicode code point");
    }
    p_ += n;
  }
}

// `first` must be true for the call after the "[" and is cleared here. False means the "]" is next
// but still unread, so the caller has to consume it. A comma straight after the "[" returns true
// and is left for the value's reader to reject.
bool JsonReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c < 0) fail_next("EOF while parsing a list");
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (first) {
    first = false;
  } else {
    fail_next("expected `,` or `]`");
  }
  if (c == ']') fail_next("trailing comma");
  if (c < 0) fail_next("EOF while parsing a value");
  return true;
}

// Works like next_element, with the "}" left unread. On success only the key is consumed, so
// colon() must come next. The key may point into key_scratch_ and then lasts until another key is
// read.
bool JsonReader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return false;
  if (c < 0) fail_next("EOF while parsing an object");
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (first) {
    first = false;
  } else {
    fail_next("expected `,` or `}`");
  }
  if (c == '"') {
    key = string_impl<true>(key_scratch_);
    return true;
  }
  if (c == '}') fail_next("trailing comma");
  if (c < 0) fail_next("EOF while parsing a value");
  fail_next("key must be a string");
}

void JsonReader::colon() {
  int c = peek();
  if (c == ':') {
    bump();
    return;
  }
  if (c < 0) fail_next("EOF while parsing an object");
  fail_next("expected `:`");
}

// For a caller that has read the elements it wanted: one more element is reported as trailing
// characters, a comma right before the "]" as a trailing comma.
void JsonReader::end_sequence() {
  int c = peek();
  if (c == ']') {
    bump();
    return;
  }
  if (c == ',') {
    bump();
    if (peek() == ']') fail_next("trailing comma");
    fail_next("trailing characters");
  }
  if (c < 0) fail_next("EOF while parsing a list");
  fail_next("trailing characters");
}

// Counts the elements still unread and consumes the "]". `first` tells whether none has been read
// so far. Using keep() means that these elements' numbers are range-checked too.
size_t JsonReader::skip_rest(bool first) {
  size_t n = 0;
  while (next_element(first)) {
    keep();
    ++n;
  }
  bump();
  return n;
}

// `after_comma` only selects the message: straight after the "{" a missing key means an unfinished
// object, after a comma a missing value or a trailing comma.
void JsonReader::skip_member_key(bool after_comma) {
  int c = peek();
  if (c == '"') {
    string_impl<false>(key_scratch_);
    colon();
    return;
  }
  if (c < 0) fail_next(after_comma ? "EOF while parsing a value" : "EOF while parsing an object");
  if (c == '}' && after_comma) fail_next("trailing comma");
  fail_next("key must be a string");
}

// Consumes one complete value. Keep adds two things: enter and leave are called in pairs around
// each container, and numbers are converted, so one out of range fails.
template <bool Keep>
void JsonReader::skip_impl() {
  // Iterative, so that a deeply nested value under an unknown key cannot
  // exhaust the stack: `stack_` holds the open containers.
  stack_.clear();  // not re-entered: left-overs are from an earlier failure
  const size_t base = 0;
  for (;;) {
    int c = peek();
    switch (c) {
      case -1:
        fail_next("EOF while parsing a value");
      case 'n':
        bump();
        literal("ull");
        break;
      case 't':
        bump();
        literal("rue");
        break;
      case 'f':
        bump();
        literal("alse");
        break;
      case '"':
        string_impl<false>(scratch_);
        break;
      case '[':
      case '{': {
        if constexpr (Keep) enter();
        bump();
        const int d = peek();
        if (c == '[' && d != ']') {
          stack_.push_back('[');
          continue;  // the first element
        }
        if (c == '{' && d != '}') {
          stack_.push_back('{');
          skip_member_key(false);
          continue;  // the first member's value
        }
        // An empty container is not pushed, so its leave() has to be called here.
        bump();  // an empty array or object
        if constexpr (Keep) leave();
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number_impl(Keep);
          break;
        }
        fail_next("expected value");
    }
    // After a complete value: close what ends here, or move to the next one.
    for (;;) {
      // An empty stack means the value asked for is complete. In [1,[2]] the inner "]" pops one
      // entry, the loop comes round for the outer "]", and only then does this return.
      if (stack_.size() == base) return;
      const bool list = stack_.back() == '[';
      const int d = peek();
      if (d == ',') {
        bump();
        if (list) {
          // Checked here because the outer loop would report the "]" as "expected value".
          if (peek() == ']') fail_next("trailing comma");
        } else {
          skip_member_key(true);
        }
        break;
      }
      if (d == (list ? ']' : '}')) {
        bump();
        stack_.pop_back();
        if constexpr (Keep) leave();
        // The closed container is itself a complete value of its parent, so the same checks run
        // again one level up.
        continue;
      }
      if (d < 0) fail_next(list ? "EOF while parsing a list" : "EOF while parsing an object");
      fail_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
    }
  }
}

// The view may point into scratch_, so copy it before reading another string value.
std::string_view JsonReader::string() { return string_impl<true>(scratch_); }
void JsonReader::skip() { skip_impl<false>(); }
void JsonReader::keep() { skip_impl<true>(); }

// Consumes a scalar while naming it, so a malformed one fails with its own syntax error.
std::string JsonReader::describe() {
  int c = peek();
  switch (c) {
    case 'n':
      bump();
      literal("ull");
      return std::string(json_msg::unexpected_null(kept_));
    case 't':
      bump();
      literal("rue");
      return json_msg::unexpected_bool(true);
    case 'f':
      bump();
      literal("alse");
      return json_msg::unexpected_bool(false);
    case '"':
      return json_msg::unexpected_string(string());
    case '[':
      // The bracket is only peeked at, so the contents are not checked and the reported position
      // stands before it.
      return std::string(json_msg::kSequence);
    case '{':
      return std::string(json_msg::kMap);
    case -1:
      fail_next("EOF while parsing a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number().describe();
      fail_next("expected value");
  }
}

// describe() has to run first: it moves p_ past a scalar, which puts the reported column at that
// value's end.
void JsonReader::invalid_type(std::string_view expected) {
  std::string what = describe();
  fail(json_msg::invalid_type(what, expected));
}

}  // namespace zelto
