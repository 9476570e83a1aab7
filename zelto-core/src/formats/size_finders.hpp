#pragma once
// Size finders of the common formats. The cascade of the header probe hands
// over to one of these once a format's first bytes matched; each confirms the
// format with further structure, picks the exact extension and finds how long
// the file is and how sure that length is. They never throw: a read error, a
// structure that does not hold or an exhausted limit is "no match".
//
// Sizes are counted from `offset`; `max_size` is the largest size the caller
// accepts for a file starting there.

#include <cstdint>

#include "formats/carve_hit.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// Finders that read the source (at or after `offset` only).

// ZIP and the containers built on it (office documents, OpenDocument, EPUB,
// APK, JAR): sized by the end-of-central-directory record that belongs to the
// archive starting at `offset`, typed by its member names.
CarveAnswer size_zip_family(const ByteSource& src, uint64_t offset, uint64_t max_size);
// ISO base media files (MP4, MOV, 3GP, M4A, HEIC, AVIF): a walk over the
// top-level boxes; also reads the source's size.
CarveAnswer size_iso_bmff(const ByteSource& src, uint64_t offset, uint64_t max_size);
// OLE compound files (legacy Office documents): sized by the highest used
// entry of the allocation table the header lists, typed by stream names.
CarveAnswer size_ole(const ByteSource& src, uint64_t offset, uint64_t max_size);
// MP3 behind an ID3v2 tag: a run of at least 20 MPEG audio frames.
CarveAnswer size_mp3(const ByteSource& src, uint64_t offset, uint64_t max_size);
// PE executables and libraries: the largest end of a section's raw data.
CarveAnswer size_pe(const ByteSource& src, uint64_t offset, uint64_t max_size);

// Finders of formats that declare their length in their first bytes,
// checked against the file's own structure.

// RIFF forms WAVE, WEBP and AVI: the length field of the RIFF chunk, walked
// chunk by chunk.
CarveAnswer size_riff(const ByteSource& src, uint64_t offset, uint64_t max_size);
// Windows bitmaps: the file-size field, checked against the pixel rows the
// info header describes.
CarveAnswer size_bmp(const ByteSource& src, uint64_t offset, uint64_t max_size);
// SQLite databases: page size times page count, checked page by page.
CarveAnswer size_sqlite(const ByteSource& src, uint64_t offset, uint64_t max_size);
// 7z archives: the start header, checked by its CRC-32, and the header at
// the end it points to, checked by its own.
CarveAnswer size_7z(const ByteSource& src, uint64_t offset, uint64_t max_size);

}  // namespace zelto
