#pragma once
// Where the video of a media data box that was never closed stops. A camera
// that stops recording abruptly leaves its mdat box with size 0 ("to the end
// of the file"), which on a disk means to the end of the source: the carved
// file would swallow every file behind it. Its length-prefixed H.264/H.265
// units are followed instead, stepping over interleaved audio chunks, to the
// end of the last unit, and never past the next file header.

#include <cstdint>
#include <optional>

#include "source/byte_source.hpp"

namespace zelto {

// The source offset just past the last unit of the stream whose payload
// starts at payload_start, looking no further than limit; nothing when the
// payload does not begin with H.264 or H.265 units. A read error is thrown.
std::optional<uint64_t> nal_stream_end(const ByteSource& src, uint64_t payload_start, uint64_t limit);

// Whether a sector begins with the header of a file of a common format (a
// box "ftyp", JPEG, PNG, GIF, PDF, ZIP, RIFF, OLE, 7z, SQLite, Matroska, Ogg),
// by magic bytes long enough not to turn up in video data by chance.
bool starts_known_file(ByteSpan head);

}  // namespace zelto
