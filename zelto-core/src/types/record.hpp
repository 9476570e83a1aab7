#pragma once
// Declaring a record's JSON shape, once.
//
// Every record that crosses the system is declared to the codec engine
// (types/codec.hpp) as its fields in declaration order. The engine derives the
// five JSON forms from that one declaration: decoded from a value, decoded
// from text, encoded as a value, compact text and pretty text, with the key
// order, the treatment of absent/null/unknown/repeated keys, the array form and
// the exact error texts that every record shares. A record needs no code of
// its own; a type whose JSON departs from the shared rules specialises
// JsonType<T> in codec.hpp style and says why.
//
//   struct Extent { uint64_t offset = 0; uint64_t len = 0; bool sparse = false; };
//   template <> struct Record<Extent> {
//     static constexpr std::string_view expecting = "struct Extent";
//     static constexpr auto fields = std::tuple{
//         field("offset", &Extent::offset),   // required
//         field("len", &Extent::len),
//         field("sparse", &Extent::sparse).or_default().omit_if_default(),
//     };
//   };
//
// Fields:
// - field(key, &T::m): required. A std::optional member is optional instead:
//   an absent key or null gives none (it is still required in the array form,
//   as the shared rules say).
// - .or_default(): an absent key, or the array form ending before it, gives
//   the value-initialised member; .or_default([] { return X; }) gives X.
// - .omit_if_default(): the key is left out when writing while the member
//   equals its default.
// - field<Adapter>(key, &T::m): the member's JSON form is chosen explicitly
//   instead of by its C++ type: Usize (an integer reported as "usize"),
//   Base64 (a byte list as base64 text), OptionalOf<A>, ListOf<A>.
//
// Unit enumerations: the names in code order (code = position):
//   template <> struct EnumNames<ScanMode> {
//     static constexpr std::array<std::string_view, 2> names = {"quick", "deep"};
//   };
//
// Tagged records: a struct holding a std::variant whose alternatives are
// records, named in the variant's order:
//   template <> struct Tagged<DataLoc> {
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::string_view expecting = "internally tagged enum DataLoc";
//     static constexpr auto variant = &DataLoc::v;
//     static constexpr std::array<std::string_view, 3> names = {"resident", "extents", "parts"};
//     static constexpr bool index_tag = false;  // true: the tag may be the position
//   };
//
// This header is light (no JSON library): record headers include it, declare
// the forms they use with `extern template` and instantiate them in their .cpp,
// so that users of a record need not include the engine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zelto {

class JsonReader;

// Specialised once per record, enumeration and tagged record (see above).
template <class T>
struct Record;
template <class T>
struct EnumNames;
template <class T>
struct Tagged;

// Explicit JSON forms for a field (defined in codec.hpp).
struct Usize;
struct Base64;
template <class A>
struct OptionalOf;
template <class A>
struct ListOf;

namespace record_detail {
struct NoDefault {};
struct ValueInit {};
}  // namespace record_detail

template <class Adapter, class Owner, class M, class Def = record_detail::NoDefault>
struct Field {
  using adapter = Adapter;
  using owner_type = Owner;
  using member_type = M;
  using default_type = Def;
  static constexpr bool has_default = !std::is_same_v<Def, record_detail::NoDefault>;

  std::string_view key;
  M Owner::*member;
  Def def{};
  bool omit_default = false;

  constexpr Field<Adapter, Owner, M, record_detail::ValueInit> or_default() const {
    return {key, member, {}, omit_default};
  }
  template <class Fn>
  constexpr Field<Adapter, Owner, M, Fn> or_default(Fn fn) const {
    return {key, member, fn, omit_default};
  }
  constexpr Field omit_if_default() const {
    static_assert(has_default, "only a field with a default can be left out");
    Field f = *this;
    f.omit_default = true;
    return f;
  }
};

template <class Adapter = void, class Owner, class M>
constexpr Field<Adapter, Owner, M> field(std::string_view key, M Owner::*member) {
  return {key, member};
}

// The name of an enumeration value ("image" for Category::Image).
template <class E>
constexpr std::string_view enum_name(E e) {
  return EnumNames<E>::names[static_cast<size_t>(e)];
}

// The five forms (defined in codec.hpp). Decoding failures throw
// CoreError::json with the decoding message; from text the message ends in
// " at line L column C".
template <class T>
T decode_value(const nlohmann::json& value);
// A whole document: only whitespace may follow the value.
template <class T>
T decode_text(std::string_view text);
// One value at the reader's position; the reader is left after it.
template <class T>
T decode_from(JsonReader& reader);
template <class T>
nlohmann::json encode_value(const T& record);
// Append the record's JSON text to `out`.
template <class T>
void encode_compact(const T& record, std::string& out);
template <class T>
void encode_pretty(const T& record, std::string& out);

// A list of unsigned 64-bit integers from a value (scan options, selections,
// the "ids" of a recovery request).
std::vector<uint64_t> u64_list_from_value(const nlohmann::json& value);

}  // namespace zelto
