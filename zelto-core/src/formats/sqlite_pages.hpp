#pragma once
// The check of a SQLite database's pages against its header, for the size
// finder: whether every page the header counts is reached exactly once by a
// walk of the database's own structures, each b-tree page well formed.

#include <cstdint>

#include "source/byte_source.hpp"

namespace zelto {

enum class SqlitePages : uint8_t {
  Whole,      // every page accounted for
  Bad,        // a page missing, reached twice, or not well formed
  Unchecked,  // more pages than the carving check reads
};

// `header`: the database's first 100 bytes at `offset`. A read error
// throws CoreError.
SqlitePages sqlite_pages_check(const ByteSource& src, uint64_t offset, ByteSpan header, uint64_t page_size,
                               uint64_t pages);

}  // namespace zelto
