#pragma once
// The one entry of every core request: a method name and its JSON params in,
// a JSON answer out, or a thrown CoreError whose display text the caller shows.

#include <string_view>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "service/service.hpp"

namespace zelto {

inline constexpr const char* kVersion = ZELTO_VERSION;

// The message for a source that cannot be opened.
std::string open_error_text(const std::string& path, const CoreError& error);

nlohmann::json dispatch(Service& service, std::string_view method, const nlohmann::json& params);

}  // namespace zelto
