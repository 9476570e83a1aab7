/*
 * Carries the preferences between their record and JSON, as a value or as text, through the shared
 * codec; none of the field rules stand here.
 */
#include "types/settings.hpp"

#include "types/codec.hpp"

namespace zelto {

Settings settings_from_value(const nlohmann::json& value) { return decode_value<Settings>(value); }

Settings settings_from_json(std::string_view text) { return decode_text<Settings>(text); }

nlohmann::json settings_to_value(const Settings& settings) { return encode_value(settings); }

std::string settings_to_json(const Settings& settings) {
  std::string out;
  encode_pretty(settings, out);
  return out;
}

std::optional<size_t> settings_field_id(std::string_view key) {
  const auto& names = JsonType<Settings>::names;
  // "lang" answers 1 and "Lang" nothing, as case counts.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return std::nullopt;
}

}  // namespace zelto
