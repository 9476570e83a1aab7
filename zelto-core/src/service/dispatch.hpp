#pragma once
// The one entry of every core request: a method name and its JSON params in,
// a JSON answer out, or a thrown CoreError whose display text the caller shows.

#include <string_view>

#include <nlohmann/json.hpp>

#include "service/service.hpp"

namespace zelto {

inline constexpr const char* kVersion = ZELTO_VERSION;

nlohmann::json dispatch(Service& service, std::string_view method, const nlohmann::json& params);

}  // namespace zelto
