#pragma once
// Decompression of one packed piece of a found file: stored bytes that a file
// system compressed as a zlib stream, a Zstandard frame or a Btrfs LZO
// container, with the decompressed length the file system records.
//
// Every length here comes from a disk. A decompressed length above
// limits::kMaxPackedPiece, or a window that does not lie inside the piece, is
// damage: it fails like unreadable data instead of sizing an allocation.
// Failures throw the I/O invalid-data CoreError
// "extensão comprimida ilegível ({codec name})".

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error/core_error.hpp"
#include "source/binary.hpp"
#include "types/enums.hpp"

namespace zelto {

// "zlib", "zstd" or "lzo" (the decimal code for a value outside the three).
std::string codec_name(Codec codec);

// How much of a piece's stored bytes a caller holds: all of them, or only
// those before the end of the source (the piece lies partly past it). From
// cut stored bytes, a stream that runs out of input ends there and its
// missing bytes read as zeros; from whole ones, running out is damage.
enum class StoredBytes : uint8_t { Whole, Cut };

// The error of a piece that cannot be decompressed.
CoreError unreadable_piece(Codec codec);

// The whole piece: exactly ram_len bytes. zlib and zstd streams are decoded
// to their end, so damage anywhere (their checksums included) fails; bytes
// past ram_len are dropped, bytes missing at the end read as zeros. A stream
// that would inflate past the largest packed piece fails. LZO containers stop
// once ram_len bytes exist, as the container's own rule says.
Bytes inflate_packed(Codec codec, ByteSpan stored, uint64_t ram_len);

// The whole stream, as many bytes as it holds (fewer or more than the
// recorded `expected` length): memory is reserved for at most the largest
// packed piece and grows only as output comes. No value when the stream is
// damaged, ends early, or inflates past the largest packed piece (an
// `expected` past it counts as that cap). For data whose recorded length
// cannot be trusted to size a buffer (Btrfs inline extents).
std::optional<Bytes> inflate_packed_stream(Codec codec, ByteSpan stored, uint64_t expected);

// At most max_out bytes from the start of the piece: decoding stops as soon
// as they exist, so what the stream holds after them (a trailing checksum
// included) is not read. The answer is shorter when the stream ends first.
Bytes inflate_packed_prefix(Codec codec, ByteSpan stored, uint64_t max_out);

// Exactly len bytes from position skip of a piece of ram_len decompressed
// bytes, missing bytes as zeros. Only the first skip + len bytes are decoded
// (as inflate_packed_prefix does); the bytes before skip are not kept.
// Fails when skip + len does not fit in ram_len.
Bytes inflate_packed_window(Codec codec, ByteSpan stored, uint64_t ram_len, uint64_t skip, uint64_t len,
                            StoredBytes kind = StoredBytes::Whole);

// The window form decoding straight into the caller's buffer: fills all of
// `out` with the bytes from position skip (len = out.size()).
void inflate_packed_into(Codec codec, ByteSpan stored, uint64_t ram_len, uint64_t skip, std::span<uint8_t> out,
                         StoredBytes kind = StoredBytes::Whole);

}  // namespace zelto
