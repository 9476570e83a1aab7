#pragma once
// The texts of a failed decoding. Every record's decoder builds its messages
// here, so a message reads the same whichever record or form produced it.
// The wording follows the usual English of JSON deserializers ("missing field
// `id`", "invalid type: null, expected u64"); callers compare these texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelto::json_msg {

// A double in its shortest exact form, always with a decimal point or an
// exponent: 1.0, 64.5, 0.001, 1e300, 1.5e-7.
void append_f64(std::string& out, double v);
std::string format_f64(double v);

// What stood in the input, as the first placeholder of "invalid type" and
// "invalid value". Inside a tagged record's kept keys a null is a "unit value".
std::string_view unexpected_null(bool kept);
std::string unexpected_bool(bool v);
std::string unexpected_integer(uint64_t v);
std::string unexpected_integer(int64_t v);
std::string unexpected_float(double v);
// "string \"...\"" with quotation marks, backslashes and control characters escaped.
std::string unexpected_string(std::string_view s);
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(uint64_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names);
// "1 element in sequence" / "3 elements in sequence".
std::string elements_in_sequence(size_t n);
// A record's array-form text: "struct Extent with 3 elements".
std::string with_elements(std::string_view expecting, size_t n);

}  // namespace zelto::json_msg
