#pragma once
// Reading request parameters: one rule set for every method. Parameters are
// looked up by name in the params object (a params value that is not an
// object finds nothing).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "types/record.hpp"

namespace zelto {

// The value under `name`, or nullptr.
const nlohmann::json* param(const nlohmann::json& params, const char* name);
// A required text: a JSON string, else "parâmetro '{}' ausente".
std::string required_text(const nlohmann::json& params, const char* name);
// An optional text: the string, else the empty text.
std::string optional_text(const nlohmann::json& params, const char* name);
// A number written as a non-negative integer, else the default.
uint64_t number_or(const nlohmann::json& params, const char* name, uint64_t dflt);
// A required id: a non-negative integer, else "id ausente".
uint64_t required_id(const nlohmann::json& params, const char* name);
// True only for the JSON value true.
bool flag(const nlohmann::json& params, const char* name);

// A record parameter: absent gives `dflt`; present, it is decoded and a value
// that does not decode fails with the JSON error. With `null_as_absent`, a
// JSON null counts as absent; otherwise a null is decoded (and fails).
template <class T>
T record_or(const nlohmann::json& params, const char* name, T dflt, bool null_as_absent) {
  const auto* v = param(params, name);
  if (!v || (null_as_absent && v->is_null())) return dflt;
  return decode_value<T>(*v);
}

}  // namespace zelto
