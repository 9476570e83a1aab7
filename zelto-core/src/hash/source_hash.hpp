#pragma once
// The three digests of a whole source in one forward pass: the hashing job's
// work, and the floor it is measured against (one MD5 stream).

#include <cstdint>
#include <functional>
#include <optional>

#include "hash/multi_hasher.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// Reads `source` from its start in blocks of `block` bytes (the last may be
// shorter), a few blocks ahead, and feeds each to MD5, SHA-1 and SHA-256,
// each digest on a thread of its own when cores allow. `stop` is asked on the
// calling thread before every block; `progress(done)` is told there after
// every block with the bytes up to its end. Answers the digests, or nothing
// when the stop ended the pass. A read that fails, or meets the end of the
// source before its size, is thrown again (CoreError, "fim da origem" for
// the end) once progress has told every block before it.
std::optional<HashDigests> hash_whole_source(const ByteSource& source, size_t block,
                                             const std::function<bool()>& stop,
                                             const std::function<void(uint64_t done)>& progress);

}  // namespace zelto
