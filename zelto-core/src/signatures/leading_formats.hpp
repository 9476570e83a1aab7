#pragma once
// The four formats the probe sizes by itself, tried first because they are the
// most common finds: JPEG, PNG, GIF and PDF. Same contract as the size finders:
// never throw, read only at or after `offset`, sizes counted from it.

#include <cstdint>

#include "formats/carve_hit.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// JPEG: a marker walk over the first 64 KiB up to the start of scan, then a
// search of the entropy-coded data for the end-of-image marker.
CarveAnswer size_jpeg(const ByteSource& src, uint64_t offset, uint64_t max_size);
// PNG: a walk over the chunk heads up to IEND.
CarveAnswer size_png(const ByteSource& src, uint64_t offset, uint64_t max_size);
// GIF: a walk over the blocks up to the trailer.
CarveAnswer size_gif(const ByteSource& src, uint64_t offset, uint64_t max_size);
// PDF: the last "%%EOF" of a chain of incremental updates.
CarveAnswer size_pdf(const ByteSource& src, uint64_t offset, uint64_t max_size);

}  // namespace zelto
