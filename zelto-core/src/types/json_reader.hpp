#pragma once
// JsonReader: a streaming reader of JSON text that the record decoders read
// from directly, token by token, without building a document in memory (a
// session file holds millions of found files). It keeps the position for
// error texts ("... at line L column C"), the nesting limit, and the
// "kept" mode in which a tagged record's fields are decoded (see codec.hpp).
//
// Positions: line counts from 1, column counts the bytes of that line before
// the point where the reader stopped. `fail` reports the point after what was
// consumed; `fail_next` the byte the reader was looking at (one further).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto {

// A JSON number as read: a non-negative integer that fits 64 bits, a negative
// integer that fits 64 bits, or anything else (fraction, exponent, too long).
struct JsonNumber {
  enum class Kind : uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  // "integer `5`" or "floating point `1.5`".
  std::string describe() const;
};

class JsonReader {
 public:
  // Entering the 128th nested array or object fails; 127 levels read.
  static constexpr int kDepthLimit = 128;

  explicit JsonReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  explicit JsonReader(const char* text) : JsonReader(std::string_view(text)) {}
  // The reader keeps a view of the text: a temporary string would be gone.
  explicit JsonReader(std::string&&) = delete;
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips whitespace; answers the next byte (0-255), or -1 at the end.
  int peek() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  }
  // Consumes the byte that peek() answered.
  void bump() { ++p_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // Throw CoreError::json with the message and the position.
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_next(std::string_view message) const;

  // The end of a whole document: only whitespace may follow.
  void finish();

  // Nesting of the arrays and objects a decoder enters.
  void enter() {
    if (--depth_left_ == 0) fail_next("recursion limit exceeded");
  }
  void leave() { ++depth_left_; }

  // The rest of `null`, `true` or `false` after its first letter was consumed.
  void literal(std::string_view rest);
  // At '-' or a digit.
  JsonNumber number() { return number_impl(true); }
  // At the value of a list of u8: a plain integer of 0 to 255 (no sign,
  // fraction or exponent, no leading zero) is read into `out`; anything else
  // is left for the general path, which reads it or names the fault.
  bool byte_number(uint8_t& out) {
    const char* q = p_;
    unsigned v = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (v > 9) return false;
    ++q;
    if (v != 0) {
      for (int k = 0; k < 2 && q != end_ && static_cast<unsigned char>(*q) - unsigned{'0'} <= 9; ++k, ++q)
        v = v * 10 + (static_cast<unsigned char>(*q) - unsigned{'0'});
    }
    if (q != end_) {
      const char c = *q;
      if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') return false;
    }
    if (v > 255) return false;
    p_ = q;
    out = static_cast<uint8_t>(v);
    return true;
  }
  // Bytes of text from the reader's position to the end, and already read.
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  // At '"': the string's text with escapes resolved. The view lives until the
  // next string or key is read.
  std::string_view string();

  // Arrays, after '[': true when another element follows (the reader is at
  // it), false at ']' (not consumed). `first` starts true.
  bool next_element(bool& first);
  // Objects, after '{': true with the next key read (the colon not yet),
  // false at '}' (not consumed).
  bool next_key(bool& first, std::string_view& key);
  void colon();
  // Closes an array of fixed length after its last element: ']' or the
  // errors of an array holding more ("trailing characters").
  void end_sequence();
  // Kept mode: skips the elements left before ']' and consumes it; answers
  // how many there were.
  size_t skip_rest(bool first);

  // Skips a value whose key no field takes: validated, not counted in the
  // nesting, numbers not converted.
  void skip();
  // Skips a value that a tagged record keeps while it seeks its tag: it
  // counts in the nesting and its numbers must be in range.
  void keep();

  // Reads the value at hand (a scalar is consumed, an array or object is not)
  // and fails with "invalid type: <it>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected);
  // The "unexpected" name of the value at hand; consumes a scalar only.
  std::string describe();

  // Kept mode: the fields of a tagged record, decoded after its tag was
  // found, follow the rules for kept values (see codec.hpp).
  bool kept() const { return kept_; }
  bool set_kept(bool kept) {
    bool was = kept_;
    kept_ = kept;
    return was;
  }

  // Rewinding, for the second pass over a tagged record.
  struct Mark {
    const char* at;
    int depth_left;
  };
  Mark mark() const { return {p_, depth_left_}; }
  void rewind(Mark m) {
    p_ = m.at;
    depth_left_ = m.depth_left;
  }

 private:
  [[noreturn]] void fail_at(const char* at, std::string_view message) const;
  JsonNumber number_impl(bool convert);
  template <bool Build>
  std::string_view string_impl(std::string& scratch);
  template <bool Build>
  void escape(std::string& scratch);
  uint32_t hex4();
  template <bool Keep>
  void skip_impl();
  void skip_member_key(bool after_comma);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_left_ = kDepthLimit;
  bool kept_ = false;
  std::string scratch_;
  std::string key_scratch_;
  std::string stack_;  // open containers while skipping
};

}  // namespace zelto
