#pragma once
// Lookups in smartctl's JSON report. A missing member, a member of another
// type, or a lookup in something that is not an object all count as absent;
// nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelto::smart_json {

using nlohmann::json;

// The member `name` of `object`; null when `object` is null or not an object.
const json* member(const json* object, std::string_view name);
// A JSON Pointer ("/a/b") walked through objects only; "" is the value itself.
const json* at(const json& value, std::string_view pointer);

// A number written as an integer that fits in a signed 64-bit value.
std::optional<int64_t> integer(const json* v);
// An integer from 0 to 2^64 - 1.
std::optional<uint64_t> unsigned_integer(const json* v);
// A string, as it stands.
const std::string* text(const json* v);
// A string with Unicode white space removed at both ends; absent when empty.
std::optional<std::string> trimmed(const json* v);
bool is_true(const json* v);
bool is_false(const json* v);

}  // namespace zelto::smart_json
