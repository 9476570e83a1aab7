#pragma once
// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::base64 {

// Appends the text of `bytes`, padded with "=" to a multiple of 4 characters.
void encode(std::span<const uint8_t> bytes, std::string& out);
std::string encode(std::span<const uint8_t> bytes);
// Writes the text at `dst`, which has room for (n + 2) / 3 * 4 bytes; answers
// the end.
char* encode(std::span<const uint8_t> bytes, char* dst);

// Lenient decoding: every character outside the alphabet ("=", line breaks,
// blanks, anything else) is skipped; the 6-bit groups are joined in order and
// each complete 8 bits give a byte; fewer than 8 bits left at the end are
// dropped. Never fails: padded and unpadded text give the same bytes.
void decode_lenient(std::string_view text, std::vector<uint8_t>& out);
std::vector<uint8_t> decode_lenient(std::string_view text);

// Strict decoding: the characters in `skipped` (line breaks and "=", for
// example) are passed over wherever they stand, and any other character
// outside the alphabet makes the text invalid (no value).
std::optional<std::vector<uint8_t>> decode_skipping(std::string_view text, std::string_view skipped);

}  // namespace zelto::base64
