#pragma once
// LZFSE streams, as some disk-image chunks store their data.
//
// A stream is a run of blocks, each starting with a four-byte magic:
// "bvx-" holds its bytes as they are, "bvxn" is an LZVN block (byte-coded
// LZ77), "bvx2" an LZ77 block whose literals and match triples are coded
// with finite-state entropy tables carried in its compressed header, and
// "bvx$" ends the stream. Matches may reach back into earlier blocks.
//
// Every size and count a header names is checked against the input left and
// against the format's own caps before it is used; nothing is allocated
// from a header's word.

#include <cstddef>
#include <span>

#include "source/binary.hpp"

namespace zelto {

// Decodes `in` into `out`. Answers the bytes written: those of the whole
// stream when its end block comes first, out.size() when `out` fills first
// (the rest of the stream is then not read). Throws CoreError (I/O, invalid
// data) with the decoder's text when the stream is damaged or runs out of
// input before its end block while `out` still has room.
size_t lzfse_decode(ByteSpan in, std::span<uint8_t> out);

}  // namespace zelto
