#pragma once
// Reads for the partition reader, which never fails: a read error is no data.

#include <cstdint>
#include <optional>
#include <span>

#include "source/byte_source.hpp"

namespace zelto::partition_io {

// Fills as much of `out` as the source holds at `offset`, looping over short
// reads; answers the bytes placed, or nothing when the source reports an error.
inline std::optional<size_t> try_read(const ByteSource& src, uint64_t offset, std::span<uint8_t> out) {
  try {
    return read_full(src, offset, out);
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

}  // namespace zelto::partition_io
