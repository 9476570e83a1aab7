/*
 * The first row accepting the header alone decides: its handler's empty answer leads to no later
 * row.
 */
#include "signatures/more_formats.hpp"

namespace zelto {

CarveAnswer probe_more_formats(const ByteSource& src, uint64_t offset, ByteSpan header, uint64_t max_size) {
  const CascadeRow* row = first_matching(kMoreFormatRows, header);
  if (!row) return std::nullopt;
  return row->handler(src, offset, header, max_size);
}

}  // namespace zelto
