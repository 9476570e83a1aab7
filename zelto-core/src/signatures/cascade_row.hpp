#pragma once
// One row of a probe cascade: a cheap test on the header bytes the caller
// already holds, and the handler that sizes the file once the test holds.
//
// Every row also declares each byte that a header can begin with for its test
// to hold. A row matches only when the header's first byte is one of them, so
// the table of possible first bytes built from the rows (carve_first_bytes)
// cannot disagree with what the probe answers.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "formats/carve_hit.hpp"
#include "source/byte_source.hpp"

namespace zelto {

struct CascadeRow {
  using Test = bool (*)(ByteSpan header);
  using Handler = CarveAnswer (*)(const ByteSource& src, uint64_t offset, ByteSpan header, uint64_t max_size);

  std::string_view format;       // names the row in messages
  std::string_view first_bytes;  // every first byte the test can accept
  Test test;                     // looks only at the header (at least 12 bytes)
  Handler handler;               // its answer is final, no match included

  constexpr bool matches(ByteSpan header) const {
    return !header.empty() && first_bytes.find(static_cast<char>(header[0])) != std::string_view::npos &&
           test(header);
  }
};

// The first row of `rows` that matches, or nullptr.
constexpr const CascadeRow* first_matching(std::span<const CascadeRow> rows, ByteSpan header) {
  for (const auto& row : rows)
    if (row.matches(header)) return &row;
  return nullptr;
}

// Adds the first bytes of `rows` to a 256-entry table.
constexpr void mark_first_bytes(std::array<bool, 256>& table, std::span<const CascadeRow> rows) {
  for (const auto& row : rows)
    for (char c : row.first_bytes) table[static_cast<uint8_t>(c)] = true;
}

}  // namespace zelto
