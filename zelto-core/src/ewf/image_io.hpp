#pragma once
// What the image writers share: the stop and progress callables of an image
// job, reading a source that may have bad sectors (unreadable 512-byte pieces
// become zeros and are recorded), writing whole buffers, naming files by
// extension, and the imaging map file left beside every image.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "source/byte_source.hpp"
#include "types/imaging.hpp"

namespace zelto {

// True when the job is to end; cheap, polled before every block or chunk.
using ImageStop = std::function<bool()>;
// (done, total) bytes, after every block or chunk.
using ImageProgress = std::function<void(uint64_t, uint64_t)>;

// Adds [start, start + length) to ascending ranges, extending the last range
// when it ends exactly where this one starts.
void add_bad_range(ByteRanges& ranges, uint64_t start, uint64_t length);

// Drops what of the ranges lies at or after `end`: bad sectors of blocks read
// ahead of a stop, which are not in the image.
void clip_bad_ranges(ByteRanges& ranges, uint64_t end);

// Whether the whole of `out` could be read at `offset` (short reads looped
// over; an end of the source or an error is a failure).
bool read_whole(const ByteSource& src, uint64_t offset, std::span<uint8_t> out);

// Fills `out` from `offset`. When the whole read fails, reads it again in
// 512-byte pieces (counted from `offset`); a piece that fails is zeroed and
// its range added to `bad`. Read errors go no further.
void read_tolerant(const ByteSource& src, uint64_t offset, std::span<uint8_t> out, ByteRanges& bad);

// The extension of a path's file name: the text after its last dot, when the
// name is not ".." and that dot is not the name's first character.
std::optional<std::string_view> file_extension(std::string_view path);
// The path with its extension replaced by `ext` (added when it has none).
std::string with_extension(std::string_view path, std::string_view ext);

// Writes all of `bytes` at an offset, the descriptor's position unchanged,
// looping over short and interrupted writes (write_all of config/user_files
// for writing at the position); a write that takes nothing is "failed to
// write whole buffer". Throws CoreError (I/O).
void pwrite_all(int fd, uint64_t offset, std::span<const uint8_t> bytes);

// The map file of an image: `image_path` with its extension replaced by
// "map.json".
std::string image_map_path(std::string_view image_path);
// Writes the result as the map file beside `image_path`, replacing whatever
// has that name through a temporary file (a link planted there is replaced,
// never written through). Throws CoreError (JSON or I/O).
void write_image_map(std::string_view image_path, const ImageResult& result);

}  // namespace zelto
