#pragma once
// Text writers: compact (no whitespace at all) and pretty (each member and
// element on its own line, two spaces per level, ": " after keys, "[]" and
// "{}" for empty containers, no line end after the last closing brace).
// Both append to a std::string; writing into memory does not fail.
//
// The writer writes through a cursor into the string's storage, which it
// enlarges a little ahead of the cursor. The string holds exactly the text
// written once the writer is gone, or after finish(): read it only then.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace zelto {

namespace json_write {
// Room a string of `n` bytes may take once escaped (\u00XX for each byte).
constexpr size_t escaped_room(size_t n) { return 6 * n + 2; }
// Writes `s` as a JSON string at `dst`, which has escaped_room(s.size())
// bytes; answers the end. Escapes: the quotation mark and the backslash with
// a backslash; U+0000-U+001F as \b \t \n \f \r or \u00XX (lower-case hex);
// everything else unchanged. A byte that is not part of well-formed UTF-8 is
// written as U+FFFD, so that what we write always reads back.
char* string(char* dst, std::string_view s);
// Writes `bytes` as base64 text in quotation marks at `dst`, which has room
// for (n + 2) / 3 * 4 + 2 bytes; answers the end.
char* base64(char* dst, std::span<const uint8_t> bytes);
// The decimal digits of each byte value, then their count in the fourth byte.
inline constexpr auto kByteDigits = [] {
  std::array<std::array<char, 4>, 256> t{};
  for (int v = 0; v < 256; ++v) {
    char digits[3] = {};
    int n = 0;
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    for (int k = 0; k < n; ++k) t[v][k] = digits[k];
    t[v][3] = static_cast<char>(n);
  }
  return t;
}();
// A double in its shortest exact form (1.0, 64.5, 1e300); NaN and the
// infinities as null.
void f64(std::string& out, double v);
}  // namespace json_write

// Appends `s` as a JSON string (see json_write::string).
void append_json_string(std::string& out, std::string_view s);
void append_json_f64(std::string& out, double v);

#define ZELTO_HOT [[gnu::always_inline]] inline

template <bool Pretty>
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out), pos_(out.size()) {}
  ~JsonTextWriter() { finish(); }
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  // Cuts the string to the text written so far and answers it.
  std::string& finish() {
    out_.resize(pos_);
    return out_;
  }
  size_t size() const { return pos_; }
  // Capacity for `n` more bytes at once (long lists: see ListOf::write).
  void reserve_more(size_t n) { out_.reserve(pos_ + n); }
  // Hands the text written so far to `sink` and goes on from the start of
  // the string, whose room is kept: a long text is written out in blocks
  // instead of being held whole.
  template <class Sink>
  void drain(Sink&& sink) {
    sink(std::string_view(out_.data(), pos_));
    pos_ = 0;
  }

  ZELTO_HOT void begin_object() { open('{'); }
  ZELTO_HOT void end_object() { close('}'); }
  ZELTO_HOT void begin_array() { open('['); }
  ZELTO_HOT void end_array() { close(']'); }
  // Before each member of an object: separator, key and colon.
  void key(std::string_view k) {
    separate();
    char* d = room(json_write::escaped_room(k.size()) + 2);
    d = json_write::string(d, k);
    *d++ = ':';
    if constexpr (Pretty) *d++ = ' ';
    pos_ = static_cast<size_t>(d - out_.data());
  }
  // A key known to need no escaping, given with its quotation marks and
  // colon ("\"id\":"), as the engine precomputes them for declared records.
  ZELTO_HOT void quoted_key(std::string_view quoted_with_colon) {
    separate();
    put(quoted_with_colon);
    if constexpr (Pretty) put(' ');
  }
  // Before each element of an array.
  ZELTO_HOT void element() { separate(); }

  ZELTO_HOT void null() { put(std::string_view("null", 4)); }
  ZELTO_HOT void boolean(bool v) { v ? put(std::string_view("true", 4)) : put(std::string_view("false", 5)); }
  ZELTO_HOT void u64(uint64_t v) { number(v); }
  ZELTO_HOT void i64(int64_t v) { number(v); }
  void f64(double v) {
    std::string s;
    json_write::f64(s, v);
    put(s);
  }
  void string(std::string_view s) {
    char* d = room(json_write::escaped_room(s.size()));
    pos_ = static_cast<size_t>(json_write::string(d, s) - out_.data());
  }
  // A string known to need no escaping (an enumeration's name).
  ZELTO_HOT void plain_string(std::string_view s) {
    char* d = room(s.size() + 2);
    *d++ = '"';
    std::memcpy(d, s.data(), s.size());
    d[s.size()] = '"';
    pos_ += s.size() + 2;
  }
  // Bytes as an array of numbers, as a list of u8 is written element by
  // element, in one go.
  void byte_list(std::span<const uint8_t> bytes) {
    if constexpr (Pretty) {
      begin_array();
      for (uint8_t b : bytes) {
        element();
        number(static_cast<uint64_t>(b));
      }
      end_array();
    } else {
      // Each number is copied as 4 bytes (up to 3 digits and its length);
      // the cursor moves by the digits only, so keep 4 bytes of slack.
      char* const start = room(4 * bytes.size() + 6);
      char* d = start;
      *d++ = '[';
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) *d++ = ',';
        const auto& e = json_write::kByteDigits[bytes[i]];
        std::memcpy(d, e.data(), 4);
        d += static_cast<unsigned char>(e[3]);
      }
      *d++ = ']';
      pos_ += static_cast<size_t>(d - start);
    }
  }
  // Bytes as base64 text in quotation marks.
  void base64(std::span<const uint8_t> bytes) {
    char* d = room((bytes.size() + 2) / 3 * 4 + 2);
    pos_ = static_cast<size_t>(json_write::base64(d, bytes) - out_.data());
  }

 private:
  // Answers where to write `n` more bytes.
  ZELTO_HOT char* room(size_t n) {
    if (out_.size() - pos_ < n) grow(n);
    return out_.data() + pos_;
  }
  // The string's length runs ahead of the cursor by steps small enough to
  // stay in cache while they are filled; its capacity grows as usual.
  [[gnu::noinline]] void grow(size_t n) { out_.resize(pos_ + (n > kStep ? n : kStep)); }
  static constexpr size_t kStep = 64 << 10;
  ZELTO_HOT void put(char c) {
    *room(1) = c;
    ++pos_;
  }
  ZELTO_HOT void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    pos_ += s.size();
  }
  template <class I>
  ZELTO_HOT void number(I v) {
    char* d = room(24);
    pos_ = static_cast<size_t>(std::to_chars(d, d + 24, v).ptr - out_.data());
  }
  void open(char c) {
    put(c);
    firsts_.push_back(first_);
    first_ = true;
  }
  void close(char c) {
    const bool empty = first_;
    first_ = firsts_.back() != 0;
    firsts_.pop_back();
    if constexpr (Pretty) {
      if (!empty) newline();
    }
    put(c);
  }
  ZELTO_HOT void separate() {
    if (!first_) put(',');
    first_ = false;
    if constexpr (Pretty) newline();
  }
  void newline() {
    const size_t indent = 2 * firsts_.size();
    char* d = room(indent + 1);
    *d = '\n';
    std::memset(d + 1, ' ', indent);
    pos_ += indent + 1;
  }

  std::string& out_;
  size_t pos_;          // end of the text written; out_ may be longer (room ahead)
  bool first_ = true;   // the open container has no member yet
  std::string firsts_;  // first_ of the enclosing containers
};

#undef ZELTO_HOT

using CompactWriter = JsonTextWriter<false>;
using PrettyWriter = JsonTextWriter<true>;

}  // namespace zelto
