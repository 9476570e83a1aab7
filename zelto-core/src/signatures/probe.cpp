/*
 * Rejects on the header alone where it can, then lets one matching handler size the file under
 * carve::guarded.
 */
#include "signatures/probe.hpp"

#include "formats/carve_read.hpp"

namespace zelto {

CarveAnswer probe_signature(const ByteSource& src, uint64_t offset, ByteSpan header, uint64_t max_size) {
  // Length goes first, since header[0] needs a byte.
  if (header.size() < kMinProbeHeaderBytes || !can_begin_match(header[0])) return std::nullopt;
  const CascadeRow* row = first_matching(kProbeRows, header);
  return carve::guarded([&] {
    return row ? row->handler(src, offset, header, max_size) : probe_more_formats(src, offset, header, max_size);
  });
}

}  // namespace zelto
