#pragma once
// The second cascade: further formats, tried in their own order when no row
// of the probe's own cascade matched. Its rows add their first bytes to the
// probe's table of possible first bytes.

#include <array>

#include "signatures/cascade_row.hpp"

namespace zelto {

inline constexpr std::array<CascadeRow, 0> kMoreFormatRows{};

// Same inputs and contract as probe_signature; the header holds at least 12
// bytes.
CarveAnswer probe_more_formats(const ByteSource& src, uint64_t offset, ByteSpan header, uint64_t max_size);

}  // namespace zelto
