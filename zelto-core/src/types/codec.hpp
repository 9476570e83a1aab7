#pragma once
// The codec engine: the five JSON forms of every declared record, enumeration
// and tagged record (declarations: types/record.hpp). Include this header only
// where records are encoded or decoded; record headers stay light.
//
// Per C++ type the engine has a JsonType<T> with
//   read(JsonReader&, T&)                      decode from text
//   from_value(const json&, T&, bool kept)     decode from a value
//   write(Writer&, const T&)                   compact or pretty text
//   to_value(const T&)                         a value
// An explicit field adapter (Usize, Base64, OptionalOf<A>, ListOf<A>) has the
// same members, with `value_type` naming the C++ type it serves.
//
// Failures are CoreError::json(message): e.text() is the decoding message
// (from text with " at line L column C"), e.display() the request error
// "JSON inválido: <message>". Callers with words of their own (the session
// load) put e.text() inside them.
//
// Kept values. A tagged record ("kind": "extents", ...) may name its variant
// after its fields, so its other keys are kept until the tag is known and its
// fields are decoded from them afterwards, in "kept" mode. Kept values follow
// the rules of decoding from a value whatever the source: a null shows as
// "unit value" in messages; an enumeration is a name or a map with exactly one
// key whose value is null or {}; an array holding more elements than a record
// or pair takes fails with "invalid length N, expected K elements in
// sequence". From text the reader first checks the whole tagged record (the
// tag's value, repeated tags, syntax, nesting) and then decodes the fields in
// a second pass over the same text. When the tag comes first, as every writer
// puts it, the fields are decoded in one pass, and only a failure makes the
// reader check the rest of the record, so that the same error is reported
// either way.

#include <cmath>
#include <limits>
#include <new>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error/core_error.hpp"
#include "types/base64.hpp"
#include "types/json_errors.hpp"
#include "types/json_reader.hpp"
#include "types/json_writer.hpp"
#include "types/record.hpp"

namespace zelto {

using Json = nlohmann::json;

template <class T>
struct JsonType;

template <class T>
concept DeclaredRecord = requires { Record<T>::fields; };
template <class T>
concept DeclaredEnum = requires { EnumNames<T>::names; };
template <class T>
concept DeclaredTagged = requires { Tagged<T>::variant; };

namespace codec_detail {

[[noreturn]] inline void value_fail(std::string message) { throw CoreError::json(std::move(message)); }

// The "unexpected" name of a value, for messages.
std::string describe(const Json& v, bool kept);

// The text with U+FFFD in place of each byte that is not part of well-formed
// UTF-8 (a value must hold only text the JSON library can write).
std::string utf8_repaired(std::string_view s);

// Closes an array of fixed length `n` after its last element: from text
// "trailing characters" for more; kept, "invalid length".
inline void end_fixed(JsonReader& r, bool first, size_t n) {
  if (!r.kept()) {
    r.end_sequence();
    return;
  }
  const size_t extra = r.skip_rest(first);
  if (extra) r.fail(json_msg::invalid_length(n + extra, json_msg::elements_in_sequence(n)));
}

inline void too_long_value(size_t len, size_t n, bool kept) {
  value_fail(json_msg::invalid_length(
      len, kept ? json_msg::elements_in_sequence(n) : std::string("fewer elements in array")));
}

template <class A>
constexpr bool nullable_v = requires { requires A::nullable; };

template <class F>
using adapter_t = std::conditional_t<std::is_void_v<typename F::adapter>, JsonType<typename F::member_type>,
                                     typename F::adapter>;

template <class F>
typename F::member_type default_of(const F& f) {
  using M = typename F::member_type;
  if constexpr (std::is_same_v<typename F::default_type, record_detail::ValueInit>) return M{};
  else return M(f.def());
}

// Record keys are written without escaping; keep them plain.
constexpr bool plain_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// ListOf::read_long: elements read before the rest is estimated.
inline constexpr size_t kLongSample = 4096;
// Hints the kernel to back a large block with huge pages (fewer page faults
// as a long list is filled); nothing happens where it cannot.
void advise_huge_pages(void* p, size_t bytes);

// Room for the elements that the `left` bytes of text still hold, at the pace
// of the `n = out.size()` elements read from `used` bytes, with a sixteenth
// to spare; no more than one element per 16 bytes. Only a hint: a list that
// turns out longer grows as usual, and no room is taken where none is to be
// had.
template <class V>
void reserve_rest(V& out, size_t used, size_t left) {
  const size_t n = out.size();
  if (used == 0 || n == 0) return;
  const double pace = static_cast<double>(n) / static_cast<double>(used);
  double more = static_cast<double>(left) * pace;
  more += more / 16;
  more = std::min(more, static_cast<double>(left / 16));
  const double cap = static_cast<double>(out.max_size() - n);
  if (!(more > 0) || more >= cap) return;
  try {
    out.reserve(n + static_cast<size_t>(more));
  } catch (const std::bad_alloc&) {
    return;
  }
  advise_huge_pages(out.data(), out.capacity() * sizeof(typename V::value_type));
}

}  // namespace codec_detail

// ---------------------------------------------------------------- numbers

template <class I>
struct IntName;
template <>
struct IntName<uint64_t> {
  static constexpr std::string_view text = "u64";
};
template <>
struct IntName<uint32_t> {
  static constexpr std::string_view text = "u32";
};
template <>
struct IntName<uint16_t> {
  static constexpr std::string_view text = "u16";
};
template <>
struct IntName<uint8_t> {
  static constexpr std::string_view text = "u8";
};
template <>
struct IntName<int64_t> {
  static constexpr std::string_view text = "i64";
};
struct UsizeName {
  static constexpr std::string_view text = "usize";
};

// An integer field: JSON integers in the type's range only.
template <class I, class Name = IntName<I>>
struct IntCodec {
  using value_type = I;

  static void take(const JsonNumber& n, I& out, auto&& fail) {
    constexpr std::string_view name = Name::text;
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned:
        if (n.u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
          out = static_cast<I>(n.u);
          return;
        }
        break;
      case JsonNumber::Kind::Negative:
        if constexpr (std::is_signed_v<I>) {
          if (n.i >= static_cast<int64_t>(std::numeric_limits<I>::min())) {
            out = static_cast<I>(n.i);
            return;
          }
        }
        break;
      case JsonNumber::Kind::Float:
        fail(json_msg::invalid_type(n.describe(), name));
    }
    fail(json_msg::invalid_value(n.describe(), name));
  }

  static void read(JsonReader& r, I& out) {
    const int c = r.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      take(r.number(), out, [&](const std::string& m) { r.fail(m); });
      return;
    }
    r.invalid_type(Name::text);
  }

  static void from_value(const Json& v, I& out, bool kept) {
    JsonNumber n;
    if (v.is_number_unsigned()) {
      n.u = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      if (i >= 0) {
        n.u = static_cast<uint64_t>(i);
      } else {
        n.kind = JsonNumber::Kind::Negative;
        n.i = i;
      }
    } else if (v.is_number_float()) {
      n.kind = JsonNumber::Kind::Float;
      n.f = v.get<double>();
    } else {
      codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), Name::text));
    }
    take(n, out, [](const std::string& m) { codec_detail::value_fail(m); });
  }

  template <class W>
  static void write(W& w, const I& v) {
    if constexpr (std::is_signed_v<I>) w.i64(v);
    else w.u64(v);
  }
  static Json to_value(const I& v) { return Json(v); }
};

template <>
struct JsonType<uint64_t> : IntCodec<uint64_t> {};
template <>
struct JsonType<uint32_t> : IntCodec<uint32_t> {};
template <>
struct JsonType<uint16_t> : IntCodec<uint16_t> {};
template <>
struct JsonType<uint8_t> : IntCodec<uint8_t> {};
template <>
struct JsonType<int64_t> : IntCodec<int64_t> {};
// A count or a position: the range of u64, reported as "usize".
struct Usize : IntCodec<uint64_t, UsizeName> {};

// f64: any JSON number, integers included; a NaN or an infinity is written as null.
template <>
struct JsonType<double> {
  using value_type = double;
  static double of(const JsonNumber& n) {
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: return static_cast<double>(n.u);
      case JsonNumber::Kind::Negative: return static_cast<double>(n.i);
      case JsonNumber::Kind::Float: break;
    }
    return n.f;
  }
  static void read(JsonReader& r, double& out) {
    const int c = r.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      out = of(r.number());
      return;
    }
    r.invalid_type("f64");
  }
  static void from_value(const Json& v, double& out, bool kept) {
    if (!v.is_number()) codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), "f64"));
    out = v.get<double>();
  }
  template <class W>
  static void write(W& w, const double& v) {
    w.f64(v);
  }
  static Json to_value(const double& v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
};

// ---------------------------------------------------------------- bool, string

template <>
struct JsonType<bool> {
  using value_type = bool;
  static void read(JsonReader& r, bool& out) {
    const int c = r.peek();
    if (c == 't') {
      r.bump();
      r.literal("rue");
      out = true;
    } else if (c == 'f') {
      r.bump();
      r.literal("alse");
      out = false;
    } else {
      r.invalid_type("a boolean");
    }
  }
  static void from_value(const Json& v, bool& out, bool kept) {
    if (!v.is_boolean()) codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), "a boolean"));
    out = v.get<bool>();
  }
  template <class W>
  static void write(W& w, const bool& v) {
    w.boolean(v);
  }
  static Json to_value(const bool& v) { return Json(v); }
};

template <>
struct JsonType<std::string> {
  using value_type = std::string;
  static void read(JsonReader& r, std::string& out) {
    if (r.peek() == '"') out.assign(r.string());
    else r.invalid_type("a string");
  }
  static void from_value(const Json& v, std::string& out, bool kept) {
    if (!v.is_string()) codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), "a string"));
    out = v.get_ref<const std::string&>();
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
  static Json to_value(const std::string& v) { return Json(codec_detail::utf8_repaired(v)); }
};

// A byte list as base64 text; decoding is lenient (see types/base64.hpp).
struct Base64 {
  using value_type = std::vector<uint8_t>;
  static void read(JsonReader& r, value_type& out) {
    if (r.peek() == '"') base64::decode_lenient(r.string(), out);
    else r.invalid_type("a string");
  }
  static void from_value(const Json& v, value_type& out, bool kept) {
    if (!v.is_string()) codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), "a string"));
    base64::decode_lenient(v.get_ref<const std::string&>(), out);
  }
  template <class W>
  static void write(W& w, const value_type& v) {
    w.base64(v);
  }
  static Json to_value(const value_type& v) { return Json(base64::encode(v)); }
};

// ---------------------------------------------------------------- optional, list, pair

template <class A>
struct OptionalOf {
  using inner = typename A::value_type;
  using value_type = std::optional<inner>;
  static constexpr bool nullable = true;
  static void read(JsonReader& r, value_type& out) {
    if (r.peek() == 'n') {
      r.bump();
      r.literal("ull");
      out.reset();
      return;
    }
    if (!out) out.emplace();
    A::read(r, *out);
  }
  static void from_value(const Json& v, value_type& out, bool kept) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    A::from_value(v, *out, kept);
  }
  template <class W>
  static void write(W& w, const value_type& v) {
    if (v) A::write(w, *v);
    else w.null();
  }
  static Json to_value(const value_type& v) { return v ? A::to_value(*v) : Json(nullptr); }
};

template <class A>
struct ListOf {
  using inner = typename A::value_type;
  using value_type = std::vector<inner>;
  static void read(JsonReader& r, value_type& out) {
    if (r.peek() != '[') r.invalid_type("a sequence");
    r.enter();
    r.bump();
    out.clear();
    bool first = true;
    if constexpr (std::is_same_v<inner, uint8_t>) {
      // A byte list (a resident file's bytes): plain small numbers, read
      // without the general number path.
      while (r.next_element(first)) {
        uint8_t b;
        if (r.byte_number(b)) {
          out.push_back(b);
        } else {
          out.emplace_back();
          A::read(r, out.back());
        }
      }
    } else {
      while (r.next_element(first)) {
        out.emplace_back();
        A::read(r, out.back());
      }
    }
    r.bump();
    r.leave();
  }
  // The same for a list that may hold millions of elements and most of the
  // text (a session's found files): after a sample of elements, room is
  // taken for as many more as the rest of the text holds at the sample's
  // pace, so that the list is not moved over and over as it doubles.
  static void read_long(JsonReader& r, value_type& out) {
    if (r.peek() != '[') r.invalid_type("a sequence");
    r.enter();
    r.bump();
    out.clear();
    bool first = true;
    const size_t start = r.left();
    while (r.next_element(first)) {
      if (out.size() == codec_detail::kLongSample) codec_detail::reserve_rest(out, start - r.left(), r.left());
      out.emplace_back();
      A::read(r, out.back());
    }
    r.bump();
    r.leave();
  }
  static void from_value(const Json& v, value_type& out, bool kept) {
    if (!v.is_array()) codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const Json& e : v) {
      out.emplace_back();
      A::from_value(e, out.back(), kept);
    }
  }
  template <class W>
  static void write(W& w, const value_type& v) {
    if constexpr (std::is_same_v<inner, uint8_t>) {
      w.byte_list(v);
      return;
    }
    // A long list (a session's found files) would make the text grow by
    // doubling many times over; after a sample of elements, room for the
    // rest is taken at once, with an eighth to spare.
    constexpr size_t kSample = 64;
    w.begin_array();
    const size_t start = w.size();
    for (size_t i = 0; i < v.size(); ++i) {
      if (i == kSample && v.size() >= 4 * kSample) {
        const size_t rest = (w.size() - start) / kSample * (v.size() - kSample);
        w.reserve_more(rest + rest / 8);
      }
      w.element();
      A::write(w, v[i]);
    }
    w.end_array();
  }
  static Json to_value(const value_type& v) {
    Json a = Json::array();
    for (const inner& e : v) a.push_back(A::to_value(e));
    return a;
  }
};

template <class T>
struct JsonType<std::optional<T>> : OptionalOf<JsonType<T>> {};
template <class T>
struct JsonType<std::vector<T>> : ListOf<JsonType<T>> {};

template <class A, class B>
struct JsonType<std::pair<A, B>> {
  using value_type = std::pair<A, B>;
  static constexpr std::string_view kExpecting = "a tuple of size 2";
  static void read(JsonReader& r, value_type& out) {
    if (r.peek() != '[') r.invalid_type(kExpecting);
    r.enter();
    r.bump();
    bool first = true;
    if (!r.next_element(first)) {
      r.bump();
      r.fail(json_msg::invalid_length(0, kExpecting));
    }
    JsonType<A>::read(r, out.first);
    if (!r.next_element(first)) {
      r.bump();
      r.fail(json_msg::invalid_length(1, kExpecting));
    }
    JsonType<B>::read(r, out.second);
    codec_detail::end_fixed(r, first, 2);
    r.leave();
  }
  static void from_value(const Json& v, value_type& out, bool kept) {
    if (!v.is_array()) codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), kExpecting));
    if (v.empty()) codec_detail::value_fail(json_msg::invalid_length(0, kExpecting));
    JsonType<A>::from_value(v[0], out.first, kept);
    if (v.size() < 2) codec_detail::value_fail(json_msg::invalid_length(1, kExpecting));
    JsonType<B>::from_value(v[1], out.second, kept);
    if (v.size() > 2) codec_detail::too_long_value(v.size(), 2, kept);
  }
  template <class W>
  static void write(W& w, const value_type& v) {
    w.begin_array();
    w.element();
    JsonType<A>::write(w, v.first);
    w.element();
    JsonType<B>::write(w, v.second);
    w.end_array();
  }
  static Json to_value(const value_type& v) {
    return Json::array({JsonType<A>::to_value(v.first), JsonType<B>::to_value(v.second)});
  }
};

// ---------------------------------------------------------------- unit enumerations

template <DeclaredEnum E>
struct JsonType<E> {
  using value_type = E;
  static constexpr auto& names = EnumNames<E>::names;

  static int lookup(std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int>(i);
    return -1;
  }
  static E named(std::string_view name, auto&& fail) {
    const int i = lookup(name);
    if (i < 0) fail(json_msg::unknown_variant(name, names));
    return static_cast<E>(i);
  }

  static void read(JsonReader& r, E& out) {
    auto fail = [&](const std::string& m) { r.fail(m); };
    const int c = r.peek();
    if (c == '"') {
      out = named(r.string(), fail);
      return;
    }
    if (r.kept()) {
      read_kept(r, out);
      return;
    }
    if (c != '{') {
      if (c < 0) r.fail_next("EOF while parsing a value");
      r.fail_next("expected value");
    }
    // {"name": null}
    r.enter();
    r.bump();
    const int d = r.peek();
    if (d != '"') {
      if (d < 0) r.fail_next("EOF while parsing a value");
      if (d == '}') r.fail_next("expected value");
      r.fail_next("key must be a string");
    }
    const E e = named(r.string(), fail);
    r.colon();
    if (r.peek() == 'n') {
      r.bump();
      r.literal("ull");
    } else {
      r.invalid_type("unit");
    }
    const int f = r.peek();
    if (f != '}') {
      if (f < 0) r.fail("EOF while parsing an object");
      r.fail("expected value");
    }
    r.bump();
    r.leave();
    out = e;
  }

  // Kept mode: a map with exactly one key, the name, whose value is null or {}.
  static void read_kept(JsonReader& r, E& out) {
    if (r.peek() != '{') r.invalid_type("string or map");
    r.enter();
    r.bump();
    bool first = true;
    std::string_view key;
    if (!r.next_key(first, key)) {
      r.bump();
      r.leave();
      r.fail(json_msg::invalid_value(json_msg::kMap, "map with a single key"));
    }
    const std::string name(key);
    r.colon();
    const auto value_at = r.mark();
    r.keep();
    size_t count = 1;
    while (r.next_key(first, key)) {
      r.colon();
      r.keep();
      ++count;
    }
    r.bump();
    r.leave();
    const auto end = r.mark();
    if (count != 1) r.fail(json_msg::invalid_value(json_msg::kMap, "map with a single key"));
    const E e = named(name, [&](const std::string& m) { r.fail(m); });
    r.rewind(value_at);
    const int v = r.peek();
    std::string what;
    if (v == '{') {
      r.bump();
      if (r.peek() != '}') what = json_msg::kMap;
    } else if (v != 'n') {
      what = r.describe();
    }
    r.rewind(end);
    if (!what.empty()) r.fail(json_msg::invalid_type(what, "unit"));
    out = e;
  }

  static void from_value(const Json& v, E& out, bool kept) {
    auto fail = [](const std::string& m) { codec_detail::value_fail(m); };
    if (v.is_string()) {
      out = named(v.get_ref<const std::string&>(), fail);
      return;
    }
    if (!v.is_object())
      codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), "string or map"));
    if (v.size() != 1) codec_detail::value_fail(json_msg::invalid_value(json_msg::kMap, "map with a single key"));
    auto it = v.begin();
    const E e = named(it.key(), fail);
    const Json& unit = it.value();
    if (!unit.is_null() && !(kept && unit.is_object() && unit.empty()))
      codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(unit, kept), "unit"));
    out = e;
  }

  static_assert([] {
    for (auto n : names)
      if (!codec_detail::plain_key(n)) return false;
    return true;
  }(), "enumeration names are plain words");

  template <class W>
  static void write(W& w, const E& v) {
    w.plain_string(names[static_cast<size_t>(v)]);
  }
  static Json to_value(const E& v) { return Json(std::string(names[static_cast<size_t>(v)])); }
};

// ---------------------------------------------------------------- records

template <DeclaredRecord T>
struct JsonType<T> {
  using value_type = T;
  static constexpr auto& fields = Record<T>::fields;
  static constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  static_assert(N <= 64, "a record of more than 64 fields needs a wider seen-set");
  // The positional (array) form covers the first A fields: a record that
  // grew keys later may declare `array_fields` so that its array form reads
  // and fails exactly as before, the later keys being object-only (and
  // taking their defaults there).
  static constexpr size_t A = [] {
    if constexpr (requires { Record<T>::array_fields; }) return size_t{Record<T>::array_fields};
    else return N;
  }();
  static_assert(A <= N, "the array form cannot cover more fields than the record has");

  template <size_t I>
  using field_t = std::remove_cvref_t<decltype(std::get<I>(Record<T>::fields))>;
  template <size_t I>
  using adapter = codec_detail::adapter_t<field_t<I>>;

  static constexpr std::array<std::string_view, N> names = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(Record<T>::fields).key...};
  }(std::make_index_sequence<N>{});
  static_assert([] {
    for (auto k : names)
      if (!codec_detail::plain_key(k)) return false;
    return true;
  }(), "record keys are plain identifiers");

  // "\"key\":" per field, for the writers.
  template <size_t I>
  static constexpr auto quoted = [] {
    constexpr std::string_view k = std::get<I>(Record<T>::fields).key;
    std::array<char, k.size() + 3> a{};
    a[0] = '"';
    for (size_t i = 0; i < k.size(); ++i) a[i + 1] = k[i];
    a[k.size() + 1] = '"';
    a[k.size() + 2] = ':';
    return a;
  }();

  static std::string array_expecting() { return json_msg::with_elements(Record<T>::expecting, A); }

  // Keys usually come in declaration order: look from the one after the last.
  static int find(std::string_view key, size_t& hint) {
    for (size_t k = 0; k < N; ++k) {
      size_t i = hint + k;
      if (i >= N) i -= N;
      if (names[i] == key) {
        hint = i + 1;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  template <size_t I>
  static void read_field(JsonReader& r, T& out) {
    adapter<I>::read(r, out.*(std::get<I>(fields).member));
  }
  template <size_t I>
  static void value_field(const Json& v, T& out, bool kept) {
    adapter<I>::from_value(v, out.*(std::get<I>(fields).member), kept);
  }
  using ReadFn = void (*)(JsonReader&, T&);
  using ValueFn = void (*)(const Json&, T&, bool);
  static constexpr std::array<ReadFn, N> readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<ReadFn, N>{&read_field<I>...};
  }(std::make_index_sequence<N>{});
  static constexpr std::array<ValueFn, N> value_readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<ValueFn, N>{&value_field<I>...};
  }(std::make_index_sequence<N>{});

  // Absent fields after an object: default, none, or the first missing
  // required field in declaration order.
  template <size_t I>
  static void settle_one(T& out, uint64_t seen, auto&& fail) {
    if ((seen >> I) & 1) return;
    const auto& f = std::get<I>(fields);
    if constexpr (field_t<I>::has_default) out.*(f.member) = codec_detail::default_of(f);
    else if constexpr (codec_detail::nullable_v<adapter<I>>) (out.*(f.member)).reset();
    else fail(json_msg::missing_field(f.key));
  }
  static void settle(T& out, uint64_t seen, auto&& fail) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (settle_one<I>(out, seen, fail), ...);
    }(std::make_index_sequence<N>{});
  }

  static void read(JsonReader& r, T& out) {
    const int c = r.peek();
    if (c == '{') {
      r.enter();
      r.bump();
      read_members(r, out, true, {});
      r.leave();
    } else if (c == '[') {
      r.enter();
      r.bump();
      read_elements(r, out, true);
      r.leave();
    } else {
      r.invalid_type(Record<T>::expecting);
    }
  }

  // After '{' (and a tagged record's tag: first = false): the members up to
  // and including '}'. `tag`, when given, may not occur among them.
  static void read_members(JsonReader& r, T& out, bool first, std::string_view tag) {
    uint64_t seen = 0;
    size_t hint = 0;
    std::string_view key;
    while (r.next_key(first, key)) {
      const int i = find(key, hint);
      if (i < 0) {
        if (!tag.empty() && key == tag) r.fail(json_msg::duplicate_field(tag));
        r.colon();
        if (r.kept()) r.keep();
        else r.skip();
        continue;
      }
      if ((seen >> i) & 1) r.fail(json_msg::duplicate_field(key));
      seen |= uint64_t{1} << i;
      r.colon();
      readers[static_cast<size_t>(i)](r, out);
    }
    r.bump();
    settle(out, seen, [&](const std::string& m) { r.fail(m); });
  }

  // After '[' (and a tagged record's tag: first = false): the elements up to
  // and including ']'.
  template <size_t I>
  static void element(JsonReader& r, T& out, bool& first, bool& ended) {
    if constexpr (I >= A) {
      static_assert(field_t<I>::has_default, "a field outside the array form needs a default");
      out.*(std::get<I>(fields).member) = codec_detail::default_of(std::get<I>(fields));
      return;
    }
    if (!ended) ended = !r.next_element(first);
    if (!ended) {
      read_field<I>(r, out);
      return;
    }
    const auto& f = std::get<I>(fields);
    if constexpr (field_t<I>::has_default) {
      out.*(f.member) = codec_detail::default_of(f);
    } else {
      r.bump();
      r.fail(json_msg::invalid_length(I, array_expecting()));
    }
  }
  static void read_elements(JsonReader& r, T& out, bool first) {
    bool ended = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (element<I>(r, out, first, ended), ...);
    }(std::make_index_sequence<N>{});
    if (ended) r.bump();
    else codec_detail::end_fixed(r, first, A);
  }

  static void from_value(const Json& v, T& out, bool kept) {
    if (v.is_object()) {
      uint64_t seen = 0;
      size_t hint = 0;
      for (const auto& [key, x] : v.get_ref<const Json::object_t&>()) {
        const int i = find(key, hint);
        if (i < 0) continue;
        seen |= uint64_t{1} << i;
        value_readers[static_cast<size_t>(i)](x, out, kept);
      }
      settle(out, seen, [](const std::string& m) { codec_detail::value_fail(m); });
    } else if (v.is_array()) {
      from_array(v, 0, out, kept);
    } else {
      codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), Record<T>::expecting));
    }
  }
  // The array form from element `start` on.
  static void from_array(const Json& a, size_t start, T& out, bool kept) {
    const size_t n = a.size() - start;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(fields);
            if (I < n && I < A) value_field<I>(a[start + I], out, kept);
            else if constexpr (field_t<I>::has_default) out.*(f.member) = codec_detail::default_of(f);
            else codec_detail::value_fail(json_msg::invalid_length(I, array_expecting()));
          }(),
          ...);
    }(std::make_index_sequence<N>{});
    if (n > A) codec_detail::too_long_value(n, A, kept);
  }

  template <class W>
  static void write_members(W& w, const T& v) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(fields);
            if constexpr (field_t<I>::has_default) {
              if (f.omit_default && v.*(f.member) == codec_detail::default_of(f)) return;
            }
            w.quoted_key(std::string_view(quoted<I>.data(), quoted<I>.size()));
            adapter<I>::write(w, v.*(f.member));
          }(),
          ...);
    }(std::make_index_sequence<N>{});
  }
  template <class W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  static void put_members(Json& obj, const T& v) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(fields);
            if constexpr (field_t<I>::has_default) {
              if (f.omit_default && v.*(f.member) == codec_detail::default_of(f)) return;
            }
            obj[std::string(f.key)] = adapter<I>::to_value(v.*(f.member));
          }(),
          ...);
    }(std::make_index_sequence<N>{});
  }
  static Json to_value(const T& v) {
    Json obj = Json::object();
    put_members(obj, v);
    return obj;
  }
};

// ---------------------------------------------------------------- tagged records

template <DeclaredTagged T>
struct JsonType<T> {
  using value_type = T;
  using D = Tagged<T>;
  using V = std::remove_cvref_t<decltype(std::declval<T&>().*(D::variant))>;
  static constexpr size_t K = std::variant_size_v<V>;
  static_assert(D::names.size() == K, "one name per variant");
  static constexpr bool index_tag = [] {
    if constexpr (requires { D::index_tag; }) return D::index_tag;
    else return false;
  }();

  static std::string index_expecting() { return "variant index 0 <= i < " + std::to_string(K); }

  // Runs f on the alternative `index` of `out`, freshly made.
  template <class F>
  static void with_alternative(T& out, size_t index, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (f((out.*(D::variant)).template emplace<I>()), 0) : 0), ...);
    }(std::make_index_sequence<K>{});
  }

  static size_t named(std::string_view name, auto&& fail) {
    for (size_t i = 0; i < K; ++i)
      if (D::names[i] == name) return i;
    fail(json_msg::unknown_variant(name, D::names));
    return 0;
  }

  static size_t read_tag(JsonReader& r) {
    const int c = r.peek();
    if (c == '"') return named(r.string(), [&](const std::string& m) { r.fail(m); });
    if (index_tag && (c == '-' || (c >= '0' && c <= '9'))) {
      const JsonNumber n = r.number();
      if (n.kind != JsonNumber::Kind::Unsigned) r.fail(json_msg::invalid_type(n.describe(), "variant identifier"));
      if (n.u >= K) r.fail(json_msg::invalid_value(n.describe(), index_expecting()));
      return static_cast<size_t>(n.u);
    }
    r.invalid_type("variant identifier");
  }

  static size_t tag_from_value(const Json& x, bool kept) {
    if (x.is_string())
      return named(x.get_ref<const std::string&>(), [](const std::string& m) { codec_detail::value_fail(m); });
    if (index_tag && x.is_number_integer()) {
      const std::string what = codec_detail::describe(x, kept);
      if (!x.is_number_unsigned() && x.get<int64_t>() < 0)
        codec_detail::value_fail(json_msg::invalid_type(what, "variant identifier"));
      if (x.get<uint64_t>() >= K) codec_detail::value_fail(json_msg::invalid_value(what, index_expecting()));
      return static_cast<size_t>(x.get<uint64_t>());
    }
    codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(x, kept), "variant identifier"));
  }

  static void read(JsonReader& r, T& out) {
    const int c = r.peek();
    if (c == '{') read_object(r, out);
    else if (c == '[') read_array(r, out);
    else r.invalid_type(D::expecting);
  }

  // First pass over an object from `start`: the tag's value, repeated tags,
  // and every other value kept (checked, counted in the nesting). Answers the
  // variant; the reader is left after the object.
  static size_t scan_object(JsonReader& r, JsonReader::Mark start) {
    r.rewind(start);
    r.enter();
    r.bump();
    bool first = true;
    std::string_view key;
    size_t variant = K;
    while (r.next_key(first, key)) {
      if (key == D::tag) {
        if (variant != K) r.fail(json_msg::duplicate_field(D::tag));
        r.colon();
        variant = read_tag(r);
      } else {
        r.colon();
        r.keep();
      }
    }
    r.bump();
    r.leave();
    if (variant == K) r.fail(json_msg::missing_field(D::tag));
    return variant;
  }

  static void read_object(JsonReader& r, T& out) {
    const auto start = r.mark();
    r.enter();
    r.bump();
    bool first = true;
    std::string_view key;
    if (r.next_key(first, key) && key == D::tag) {
      // The tag first: decode the fields as they come.
      r.colon();
      const size_t variant = read_tag(r);
      const bool was = r.set_kept(true);
      try {
        with_alternative(out, variant, [&]<class Alt>(Alt& alt) { JsonType<Alt>::read_members(r, alt, false, D::tag); });
      } catch (const CoreError&) {
        // Report what a check of the whole record finds first, if anything.
        r.set_kept(was);
        scan_object(r, start);
        throw;
      }
      r.set_kept(was);
      r.leave();
      return;
    }
    const size_t variant = scan_object(r, start);
    r.rewind(start);
    r.enter();
    r.bump();
    const bool was = r.set_kept(true);
    with_alternative(out, variant, [&]<class Alt>(Alt& alt) { JsonType<Alt>::read_members(r, alt, true, {}); });
    r.set_kept(was);
    r.leave();
  }

  static void read_array(JsonReader& r, T& out) {
    r.enter();
    r.bump();
    bool first = true;
    if (!r.next_element(first)) {
      r.bump();
      r.fail(json_msg::missing_field(D::tag));
    }
    const size_t variant = read_tag(r);
    const auto after_tag = r.mark();
    while (r.next_element(first)) r.keep();
    r.rewind(after_tag);
    const bool was = r.set_kept(true);
    with_alternative(out, variant, [&]<class Alt>(Alt& alt) { JsonType<Alt>::read_elements(r, alt, false); });
    r.set_kept(was);
    r.leave();
  }

  static void from_value(const Json& v, T& out, bool kept) {
    if (v.is_object()) {
      auto it = v.find(std::string(D::tag));
      if (it == v.end()) codec_detail::value_fail(json_msg::missing_field(D::tag));
      const size_t variant = tag_from_value(*it, kept);
      with_alternative(out, variant, [&]<class Alt>(Alt& alt) { JsonType<Alt>::from_value(v, alt, true); });
    } else if (v.is_array()) {
      if (v.empty()) codec_detail::value_fail(json_msg::missing_field(D::tag));
      const size_t variant = tag_from_value(v[0], kept);
      with_alternative(out, variant, [&]<class Alt>(Alt& alt) { JsonType<Alt>::from_array(v, 1, alt, true); });
    } else {
      codec_detail::value_fail(json_msg::invalid_type(codec_detail::describe(v, kept), D::expecting));
    }
  }

  template <class W>
  static void write(W& w, const T& v) {
    const V& var = v.*(D::variant);
    w.begin_object();
    w.key(D::tag);
    w.plain_string(D::names[var.index()]);
    std::visit([&]<class Alt>(const Alt& alt) { JsonType<Alt>::write_members(w, alt); }, var);
    w.end_object();
  }
  static Json to_value(const T& v) {
    const V& var = v.*(D::variant);
    Json obj = Json::object();
    obj[std::string(D::tag)] = std::string(D::names[var.index()]);
    std::visit([&]<class Alt>(const Alt& alt) { JsonType<Alt>::put_members(obj, alt); }, var);
    return obj;
  }
};

// ---------------------------------------------------------------- the forms

template <class T>
T decode_from(JsonReader& reader) {
  T out{};
  JsonType<T>::read(reader, out);
  return out;
}

template <class T>
T decode_text(std::string_view text) {
  JsonReader reader(text);
  T out{};
  JsonType<T>::read(reader, out);
  reader.finish();
  return out;
}

template <class T>
T decode_value(const nlohmann::json& value) {
  T out{};
  JsonType<T>::from_value(value, out, false);
  return out;
}

template <class T>
nlohmann::json encode_value(const T& record) {
  return JsonType<T>::to_value(record);
}

// Writes one value with an open writer (inside a hand-built object or array).
template <class T, bool Pretty>
void encode_to(JsonTextWriter<Pretty>& writer, const T& record) {
  JsonType<T>::write(writer, record);
}

template <class T>
void encode_compact(const T& record, std::string& out) {
  CompactWriter w(out);
  JsonType<T>::write(w, record);
}

template <class T>
void encode_pretty(const T& record, std::string& out) {
  PrettyWriter w(out);
  JsonType<T>::write(w, record);
}

}  // namespace zelto
