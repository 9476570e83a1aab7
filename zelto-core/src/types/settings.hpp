#pragma once
// The user's preferences: colour scheme and language of the interface, the
// language it last showed, and three switches. Decoded from the parameters of
// a settings change and from the settings file, answered as a value and
// written back as the settings file's pretty text. The language the interface
// shows is left out of both encodings while it is unknown, so a settings file
// written before the interface reported it reads the same as a new one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "types/record.hpp"

namespace zelto {

struct Settings {
  std::string theme = "auto";  // "auto", "light", "dark"; stored unchecked
  std::string lang = "auto";   // the user's choice: "auto", "pt", "en"; stored unchecked
  std::optional<std::string> ui_lang;  // what the interface is showing, when it said
  bool notify = true;                  // desktop notices when long tasks end
  bool maps = false;                   // online maps for photos with GPS data
  bool updates = true;                 // look for a newer version at start
  bool operator==(const Settings&) const = default;
};

// No field is required; theme and lang do not take null, ui_lang does (absent).
template <>
struct Record<Settings> {
  static constexpr std::string_view expecting = "struct Settings";
  static constexpr auto fields = std::tuple{
      field("theme", &Settings::theme).or_default([] { return std::string("auto"); }),
      field("lang", &Settings::lang).or_default([] { return std::string("auto"); }),
      field("ui_lang", &Settings::ui_lang).or_default().omit_if_default(),
      field("notify", &Settings::notify).or_default([] { return true; }),
      field("maps", &Settings::maps).or_default(),
      field("updates", &Settings::updates).or_default([] { return true; }),
  };
};

// Decoding failures throw CoreError::json (from text with the position).
Settings settings_from_value(const nlohmann::json& value);
// The settings file's text; only whitespace may follow the value.
Settings settings_from_json(std::string_view text);
nlohmann::json settings_to_value(const Settings& settings);
// The settings file's text: pretty JSON, no line end after the "}".
std::string settings_to_json(const Settings& settings);
// The position (0 to 5) of a Settings key, compared exactly; none for a key
// the record does not name, which the decoders skip.
std::optional<size_t> settings_field_id(std::string_view key);

}  // namespace zelto
