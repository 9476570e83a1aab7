#pragma once
// The header probe: at one byte offset of a source, decides whether a file of
// a known format begins there, which extension it gets, how many bytes it
// spans and how sure that length is. It is the one entry point of carving: the
// scan's carving loop calls it at sector starts, and file-system readers call
// it to type and size the content of deleted files.

#include <array>
#include <cstdint>

#include "formats/carve_hit.hpp"
#include "signatures/cascade.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// Header bytes the carving loop hands over from its read window.
inline constexpr size_t kProbeHeaderBytes = 128;
// A shorter header gives no match without any read.
inline constexpr size_t kMinProbeHeaderBytes = 12;

// `header` holds the bytes the caller already has from `offset` on (normally
// 128); `max_size` is the largest size the caller accepts for a file starting
// there. The cascades' rows are tried in order on the header alone; only the
// handler of the row that matched reads the source. Never throws.
CarveAnswer probe_signature(const ByteSource& src, uint64_t offset, ByteSpan header, uint64_t max_size);

// The carving loop's prefilter: false when no header beginning with this byte
// can match, so the sector need not be probed. Derived from the cascades'
// rows, so skipping such sectors never loses a file the probe would find.
constexpr bool can_begin_match(uint8_t first_byte) { return kCarveFirstBytes[first_byte]; }

}  // namespace zelto
