#pragma once
// GUIDs as partition tables and volume headers store them: the first three
// groups little-endian, the last two as written ("mixed-endian").

#include <array>
#include <cstdint>
#include <string_view>

namespace zelto {

using GuidBytes = std::array<uint8_t, 16>;

namespace guid_detail {
constexpr uint8_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  throw "not a hexadecimal digit";  // only ever evaluated at compile time
}
}  // namespace guid_detail

// The 16 on-disk bytes of a GUID written "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
// Meant for constants: a malformed text does not compile.
consteval GuidBytes guid_bytes(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    throw "malformed GUID text";
  }
  std::array<uint8_t, 16> in{};  // the bytes in written order
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    in[n++] = static_cast<uint8_t>(guid_detail::hex_digit(text[i]) << 4 | guid_detail::hex_digit(text[i + 1]));
    i += 2;
  }
  constexpr std::array<size_t, 16> order = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  GuidBytes out{};
  for (size_t i = 0; i < 16; ++i) out[i] = in[order[i]];
  return out;
}

}  // namespace zelto
