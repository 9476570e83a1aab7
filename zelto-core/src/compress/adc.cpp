/*
 * Expands an ADC stream in one forward pass, with the output written so far serving as the window
 * that copies read from.
 */
#include "compress/adc.hpp"

#include <algorithm>
#include <cstring>

namespace zelto {

size_t adc_decode(ByteSpan in, std::span<uint8_t> out) {
  const uint8_t* ip = in.data();
  const uint8_t* const ie = ip + in.size();
  uint8_t* const ob = out.data();
  const size_t cap = out.size();
  size_t op = 0;
  while (ip != ie && op < cap) {
    const uint8_t b = *ip++;
    const size_t left = static_cast<size_t>(ie - ip);
    if (b & 0x80) {
      const size_t n = (b & 0x7Fu) + 1;
      if (n > left) throw CoreError::invalid_data(kAdcTruncatedText);
      // Only the write is cut to the room left; the whole run must still be present in the input.
      const size_t take = std::min(n, cap - op);
      std::memcpy(ob + op, ip, take);
      ip += n;
      op += take;
      continue;
    }
    size_t count = 0, distance = 0;
    if (b & 0x40) {
      if (left < 2) throw CoreError::invalid_data(kAdcTruncatedText);
      count = (b & 0x3Fu) + 4;
      distance = (size_t{ip[0]} << 8) | ip[1];
      ip += 2;
    } else {
      if (left < 1) throw CoreError::invalid_data(kAdcTruncatedText);
      count = (b >> 2) + 3;
      // Bytes 0x05 0x02 give count 4 and distance 258, so the copy starts 259 bytes back.
      distance = (size_t{b & 3u} << 8) | ip[0];
      ip += 1;
    }
    // Distance 0 means the last byte written, so this also rejects a copy while the output is
    // empty.
    if (distance >= op) throw CoreError::invalid_data(kAdcBadReferenceText);
    const size_t take = std::min(count, cap - op);
    const uint8_t* from = ob + (op - distance - 1);
    // Byte by byte: a copy may read what it has just written.
    for (size_t i = 0; i < take; ++i) ob[op + i] = from[i];
    op += take;
  }
  return op;
}

}  // namespace zelto
