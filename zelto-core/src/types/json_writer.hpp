#pragma once
// Text writers: compact (no whitespace at all) and pretty (each member and
// element on its own line, two spaces per level, ": " after keys, "[]" and
// "{}" for empty containers, no line end after the last closing brace).
// Both append to a std::string; writing into memory does not fail.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto {

// Appends `s` as a JSON string: the quotation mark and the backslash escaped
// with a backslash; U+0000-U+001F as \b \t \n \f \r or \u00XX (lower-case hex);
// everything else unchanged. A byte that is not part of well-formed UTF-8 is
// written as U+FFFD, so that what we write always reads back.
void append_json_string(std::string& out, std::string_view s);
// Appends a finite double in its shortest exact form (1.0, 64.5, 1e300);
// a NaN or an infinity is written as null.
void append_json_f64(std::string& out, double v);

template <bool Pretty>
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Before each member of an object: separator, key and colon.
  void key(std::string_view k) {
    separate();
    append_json_string(out_, k);
    if constexpr (Pretty) out_.append(": ", 2);
    else out_ += ':';
  }
  // Before each element of an array.
  void element() { separate(); }

  void null() { out_.append("null", 4); }
  void boolean(bool v) { v ? out_.append("true", 4) : out_.append("false", 5); }
  void u64(uint64_t v) { number(v); }
  void i64(int64_t v) { number(v); }
  void f64(double v) { append_json_f64(out_, v); }
  void string(std::string_view s) { append_json_string(out_, s); }
  // Text that is already JSON (a base64 payload in quotes, a name).
  void raw(std::string_view json) { out_.append(json); }
  std::string& out() { return out_; }

 private:
  template <class I>
  void number(I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
  }
  void open(char c) {
    out_ += c;
    has_.push_back(0);
  }
  void close(char c) {
    const bool had = has_.back() != 0;
    has_.pop_back();
    if constexpr (Pretty) {
      if (had) newline();
    }
    out_ += c;
  }
  void separate() {
    char& h = has_.back();
    if (h) out_ += ',';
    h = 1;
    if constexpr (Pretty) newline();
  }
  void newline() {
    out_ += '\n';
    out_.append(2 * has_.size(), ' ');
  }

  std::string& out_;
  std::string has_;  // per open container: whether it has a member yet
};

using CompactWriter = JsonTextWriter<false>;
using PrettyWriter = JsonTextWriter<true>;

}  // namespace zelto
