/*
 * Reads typed values out of a request's JSON parameters, with param as the one lookup the other
 * readers share. The required readers throw when a value is missing or of the wrong type; the
 * others quietly fall back to a default.
 */
#include "service/params.hpp"

#include "error/core_error.hpp"

namespace zelto {

// The pointer leads into params itself, so it is good only while params lives unchanged.
const nlohmann::json* param(const nlohmann::json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

std::string required_text(const nlohmann::json& params, const char* name) {
  const auto* v = param(params, name);
  if (!v || !v->is_string()) throw CoreError::message(std::string("parâmetro '") + name + "' ausente");
  return v->get<std::string>();
}

std::string optional_text(const nlohmann::json& params, const char* name) {
  const auto* v = param(params, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A value of -1, 2.5 or "7" gives dflt, while a written 0 is kept.
uint64_t number_or(const nlohmann::json& params, const char* name, uint64_t dflt) {
  const auto* v = param(params, name);
  // The reader keeps integers written without fraction or exponent as
  // integers; only the non-negative ones are accepted.
  return v && v->is_number_unsigned() ? v->get<uint64_t>() : dflt;
}

uint64_t required_id(const nlohmann::json& params, const char* name) {
  const auto* v = param(params, name);
  if (!v || !v->is_number_unsigned()) throw CoreError::message("id ausente");
  return v->get<uint64_t>();
}

bool flag(const nlohmann::json& params, const char* name) {
  const auto* v = param(params, name);
  // Only a JSON true counts: 1 and "true" both read as false.
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace zelto
