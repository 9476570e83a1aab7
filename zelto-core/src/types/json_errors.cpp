/*
 * Words the messages of a failed decoding. The unexpected_* functions describe what stood in the
 * input, and invalid_type and invalid_value join such a description to what was expected; the
 * other builders take names or counts directly. The functions share no state, and floats in
 * messages go through append_f64, so they are laid out in one way.
 */
#include "types/json_errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelto::json_msg {

// v has to be finite, since the layout is worked out from the "e" of its scientific form.
void append_f64(std::string& out, double v) {
  if (v == 0) {
    // -0.0 compares equal to 0, so only the sign bit can tell the two apart.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back to v, then laid out the way JSON
  // writers of the family do: plain decimals for magnitudes from 1e-5 up to
  // 1e16, an exponent beyond.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits(1, s[0]);
  // Skips the decimal point at index 1: "6.45e+01" gives the digits "645". With a single digit the
  // "e" is at index 1 and nothing is added.
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exp10 = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  // Whole numbers: 1500 has digits "15" and kk 4, so k is 2 and two zeros are added, giving
  // "1500.0".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 64.5 has digits "645" and kk 2, so it is split after
    // "64".
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Below 1, -kk zeros follow the point: 0.001 has digit "1" and kk -2, giving "0.001".
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent is kk - 1: 1.5e-7 has kk -6.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string_view unexpected_null(bool kept) { return kept ? "unit value" : "null"; }

std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

// Two overloads cover the whole 64-bit ranges: 18446744073709551615 fits only this one, -1 only
// the signed one.
std::string unexpected_integer(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string unexpected_integer(int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string unexpected_float(double v) {
  std::string s = "floating point `";
  append_f64(s, v);
  s += '`';
  return s;
}

// Works byte by byte. Multi-byte UTF-8 characters other than the C1 controls pass through
// unchanged, because their bytes are all above 0x7F.
std::string unexpected_string(std::string_view s) {
  std::string out = "string \"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    unsigned cp = c;
    // C1 controls arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      cp = static_cast<unsigned char>(s[++i]);
    } else if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  }
  out += '"';
  return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid type: ";
  s += unexpected;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid value: ";
  s += unexpected;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_length(uint64_t n, std::string_view expected) {
  std::string s = "invalid length " + std::to_string(n) + ", expected ";
  s += expected;
  return s;
}

std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s += key;
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s += key;
  s += '`';
  return s;
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  s += given;
  s += "`, expected ";
  if (names.empty()) {
    s += "there are no variants";
  } else if (names.size() == 1) {
    s += '`';
    s += names[0];
    s += '`';
  } else if (names.size() == 2) {
    s += '`';
    s += names[0];
    s += "` or `";
    s += names[1];
    s += '`';
  } else {
    s += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      s += '`';
      s += names[i];
      s += '`';
    }
  }
  return s;
}

std::string elements_in_sequence(size_t n) {
  // Only 1 takes the singular; 0 gives "0 elements in sequence".
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

std::string with_elements(std::string_view expecting, size_t n) {
  std::string s(expecting);
  s += n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements";
  return s;
}

}  // namespace zelto::json_msg
