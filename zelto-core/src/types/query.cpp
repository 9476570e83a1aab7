/*
 * Entry points that decode requests into Query and Selection through the shared codec.
 */
#include "types/query.hpp"

#include "types/codec.hpp"

namespace zelto {

Query query_from_value(const nlohmann::json& value) { return decode_value<Query>(value); }

Query query_from_json(std::string_view text) { return decode_text<Query>(text); }

Query default_query() { return query_from_json("{}"); }

// Linear search whose index is shifted by one: "sort", at index 3, answers 4.
std::optional<size_t> query_field_id(std::string_view key) {
  const auto& names = JsonType<Query>::names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i + 1;
  return std::nullopt;
}

Selection selection_from_value(const nlohmann::json& value) { return decode_value<Selection>(value); }

}  // namespace zelto
