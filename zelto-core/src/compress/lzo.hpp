#pragma once
// LZO1X decompression and the container Btrfs wraps around it.
//
// Btrfs stores LZO-compressed file data as a u32 total length followed by
// segments, each a u32 length and one LZO1X stream that inflates to at most
// one 4096-byte page. Both operations answer no value on failure: the data is
// damaged and callers word their own message. Neither ever reads outside the
// given bytes nor produces more than the caller's length plus 4096 bytes.

#include <cstdint>
#include <optional>

#include "source/binary.hpp"

namespace zelto {

// Slack an LZO1X stream may decode past the length its caller expects. The
// last page of a Btrfs extent can legitimately inflate beyond the file's end.
inline constexpr uint64_t kLzoSlack = 4096;

// Decodes one LZO1X stream (as written by the LZO1X compressors) that the
// caller expects to inflate to at most `bound` bytes. Fails when the stream
// ends without its end-of-stream instruction, reads past its end, refers
// before the first output byte, or produces more than bound + kLzoSlack bytes.
// Bytes after the end-of-stream instruction are ignored. A bound above the
// largest packed piece is a damaged length and fails too.
std::optional<Bytes> lzo1x_decompress(ByteSpan stream, uint64_t bound);

// Decodes a Btrfs LZO container: `stored` is what was read of the extent (its
// on-disk length, or less when the source ended), `expected` the length the
// file system records for the decompressed data. Decoding stops once
// `expected` bytes exist or the headers run out, so the result may be shorter
// than expected, or up to kLzoSlack longer (the last segment is kept whole).
// Fails for fewer than 4 stored bytes, a segment running past the stored
// bytes, a segment that does not decode or inflates past one page (whatever
// `expected` is, so a shorter read decodes a prefix of a longer one), or an
// expected length above the largest packed piece (a damaged length must not
// drive the decoder).
// With `stored_cut` the stored bytes are known to end early (the source
// ended inside the extent): fewer than 4 of them, or a segment running past
// them, ends decoding with what the earlier segments gave instead.
std::optional<Bytes> btrfs_lzo_decode(ByteSpan stored, uint64_t expected, bool stored_cut = false);

}  // namespace zelto
