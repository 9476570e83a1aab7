#pragma once
// The bytes of a found file as recovery reads them: up to its size, shorter
// where its data ends early.

#include "recover/read_found.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"

namespace zelto::test {

inline Bytes found_bytes(const ByteSource& source, const Found& file) {
  return read_range(FoundFileSource(source, file), 0, file.size);
}

}  // namespace zelto::test
