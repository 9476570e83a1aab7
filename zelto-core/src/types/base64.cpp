/*
 * Converts bytes to base64 text and back. The encoders end in the pointer version, which writes
 * into room its caller has sized; the decoders share decode_into and differ in how they treat
 * characters outside the alphabet. The decoding table is built from the encoding alphabet, so the
 * two cannot drift apart.
 */
#include "types/base64.hpp"

#include <array>

namespace zelto::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  // -1 marks characters outside the alphabet, "=" among them.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

char* encode(std::span<const uint8_t> bytes, char* d) {
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indices: "Man" gives 19, 22, 5, 46, so "TWFu".
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = kAlphabet[(v >> 6) & 63];
    *d++ = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // The missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest != 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *d++ = '=';
  }
  return d;
}

void encode(std::span<const uint8_t> bytes, std::string& out) {
  const size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  // The pointer is taken after the resize, which may move the text.
  encode(bytes, out.data() + at);
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string s;
  encode(bytes, s);
  return s;
}

namespace {

// Joins the 6-bit groups of the alphabet's characters in order, each
// complete 8 bits a byte; fewer than 8 bits left at the end are dropped.
// `other(ch)` decides a character outside the alphabet: true passes over it,
// false makes the text invalid (answers false).
template <class Other>
bool decode_into(std::string_view text, std::vector<uint8_t>& out, Other other) {
  out.reserve(out.size() + text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    // char may be signed, so without the cast bytes above 127 would give a wrong index.
    const int8_t v = kValues[static_cast<unsigned char>(ch)];
    if (v < 0) {
      if (other(ch)) continue;
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Clears the bits already written out; 4, 2, then 0 remain in turn, so acc never holds more
      // than 12.
      acc &= (1u << bits) - 1;
    }
  }
  return true;
}

}  // namespace

void decode_lenient(std::string_view text, std::vector<uint8_t>& out) {
  // decode_into appends, so earlier content has to go first.
  out.clear();
  decode_into(text, out, [](char) { return true; });
}

std::vector<uint8_t> decode_lenient(std::string_view text) {
  std::vector<uint8_t> out;
  decode_lenient(text, out);
  return out;
}

std::optional<std::vector<uint8_t>> decode_skipping(std::string_view text, std::string_view skipped) {
  std::vector<uint8_t> out;
  if (!decode_into(text, out, [skipped](char ch) { return skipped.find(ch) != std::string_view::npos; }))
    return std::nullopt;
  return out;
}

}  // namespace zelto::base64
