#pragma once
// Helpers for tests of the record codecs: the message of a failed decoding,
// and the texts of the writers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "types/codec.hpp"

namespace zelto::test {

// The decoding message of `text` (position included), or "decoded" when it
// decodes. A failure must be a JSON error.
template <class T>
std::string text_error(std::string_view text) {
  try {
    (void)decode_text<T>(text);
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), CoreError::Kind::Json) << e.display();
    return e.text();
  }
  return "decoded";
}

// The decoding message of a value parsed from `json`, or "decoded".
template <class T>
std::string value_error(const nlohmann::json& v) {
  try {
    (void)decode_value<T>(v);
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), CoreError::Kind::Json) << e.display();
    return e.text();
  }
  return "decoded";
}

template <class T>
std::string compact(const T& v) {
  std::string s;
  encode_compact(v, s);
  return s;
}

template <class T>
std::string pretty(const T& v) {
  std::string s;
  encode_pretty(v, s);
  return s;
}

}  // namespace zelto::test
