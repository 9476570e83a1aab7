#pragma once
// Any JSON value as a record field: a free-form payload that the record does
// not interpret (the detail of an audit entry). It decodes into a
// nlohmann::json whose objects are maps ordered by key, so that writing it
// back puts the members of every object in ascending byte order of their
// names, whatever order they were given in. Duplicate keys inside the value:
// the last one wins. Nesting counts against the reader's depth limit.
//
// Include this header only where the engine is instantiated (codec.hpp).

#include "types/codec.hpp"

namespace zelto {

struct AnyValue {
  using value_type = Json;

  static void read(JsonReader& r, Json& out);
  static void from_value(const Json& v, Json& out, bool /*kept*/) { out = v; }

  template <class W>
  static void write(W& w, const Json& v) {
    switch (v.type()) {
      case Json::value_t::boolean: w.boolean(v.get<bool>()); return;
      case Json::value_t::number_integer: w.i64(v.get<int64_t>()); return;
      case Json::value_t::number_unsigned: w.u64(v.get<uint64_t>()); return;
      case Json::value_t::number_float: w.f64(v.get<double>()); return;
      case Json::value_t::string: w.string(v.get_ref<const std::string&>()); return;
      case Json::value_t::array:
        w.begin_array();
        for (const Json& e : v) {
          w.element();
          write(w, e);
        }
        w.end_array();
        return;
      case Json::value_t::object:
        w.begin_object();
        for (const auto& [key, x] : v.get_ref<const Json::object_t&>()) {
          w.key(key);
          write(w, x);
        }
        w.end_object();
        return;
      case Json::value_t::null:
      case Json::value_t::binary:     // no JSON text holds one
      case Json::value_t::discarded:  // a failed parse's marker
        w.null();
        return;
    }
    w.null();
  }
  static Json to_value(const Json& v) { return v; }
};

}  // namespace zelto
