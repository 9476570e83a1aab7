#pragma once
// ADC (Apple Data Compression), the LZ77 coding of some disk-image chunks.
//
// A stream is a run of codes, each starting with a control byte: bit 7 set
// is a literal run of (b & 0x7F) + 1 bytes that follow; 0x40..0x7F is a
// three-byte copy of (b & 0x3F) + 4 bytes at a big-endian 16-bit distance;
// below 0x40 a two-byte copy of (b >> 2) + 3 bytes at a 10-bit distance.
// A copy starts `distance + 1` bytes back and may overlap what it writes.
// The stream has no end marker: it ends where its input ends.

#include <cstddef>
#include <span>

#include "source/binary.hpp"

namespace zelto {

inline constexpr const char* kAdcTruncatedText = "chunk ADC truncado";
inline constexpr const char* kAdcBadReferenceText = "referência ADC inválida";

// Decodes `in` into `out` while input is left and `out` is not full (a code
// that would run past the end of `out` is cut there). Answers the bytes
// written. Throws CoreError (I/O, invalid data): kAdcTruncatedText when a
// code runs past the end of the input, kAdcBadReferenceText when a copy
// reaches before the first output byte.
size_t adc_decode(ByteSpan in, std::span<uint8_t> out);

}  // namespace zelto
