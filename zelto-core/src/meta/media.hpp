#pragma once
// What a found file says about itself, chosen by its extension: photos (their
// EXIF block), PNG, GIF and BMP pictures (their size), MP4 and QuickTime
// videos (recording date, duration, picture size), PDF documents
// (information dictionary, version, pages, encryption), Office Open XML and
// OpenDocument files (their property members, through a small ZIP reader).
//
// Everything is read through the job's source with bounded reads, and
// nothing here fails: what cannot be read is left out, and a read error ends
// that read with the bytes read so far.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/binary.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"
#include "types/result_values.hpp"

namespace zelto {

// The metadata record of one found file; an extension without a reader gives
// an empty kind and no rows.
MediaMetadata extract_metadata(const ByteSource& source, const Found& found);

// At most n bytes of the file from `offset` (n cut to what the file holds
// there). Stops at the first read error or empty read and answers what was
// read, possibly shorter; never throws for the source's sake.
Bytes read_found_range(const ByteSource& source, const Found& found, uint64_t offset, uint64_t n);

// ---- videos (ISO base media files)

struct MediaBox {
  std::string type;  // four bytes as stored
  ByteSpan payload;
};

// The boxes lying one after the other in `bytes` (32-bit sizes only); a size
// below 8 or a box reaching past the bytes ends the list.
std::vector<MediaBox> walk_boxes(ByteSpan bytes);
void read_video_meta(const ByteSource& source, const Found& found, MediaMetadata& metadata);

// ---- PDF

void read_pdf_meta(const ByteSource& source, const Found& found, MediaMetadata& metadata);
// The string value (literal or hexadecimal) of the first occurrence of `key`
// that has one, decoded; none when no occurrence does.
std::optional<std::string> pdf_tokens(std::string_view text, std::string_view key);
// FE FF and UTF-16 big-endian, else Latin-1; answered as UTF-8.
std::string decode_pdf_text(std::string_view bytes);
// The number of up to 8 digits right after the 7 bytes "/Count " at `position`.
std::optional<uint64_t> digits_after_key(std::string_view text, size_t position);

// ---- ZIP containers (office documents)

// Core and application properties of docx, xlsx and pptx files.
void read_office_meta(const ByteSource& source, const Found& found, MediaMetadata& metadata);
// meta.xml of odt, ods and odp files.
void read_opendocument_meta(const ByteSource& source, const Found& found, MediaMetadata& metadata);

struct ZipDirEntry {
  std::string name;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local_offset = 0;
  uint16_t method = 0;
};

// The central directory's entries (at most kMaxZipEntries); none when the
// end record is missing or the directory is too large or lies outside.
std::vector<ZipDirEntry> read_zip_member(const ByteSource& source, const Found& found);
// The first entry named `name`, stored or deflated, as UTF-8 text (invalid
// sequences replaced). Reads and inflates as a bounded stream, at most
// kMaxZipMemberBytes in and out, whatever the directory claims.
std::optional<std::string> inflate_zip_member(const ByteSource& source, const Found& found,
                                              const std::vector<ZipDirEntry>& entries, std::string_view name);
// The content of the first element `tag` (a longer tag never matches), with
// the five named entities replaced; none for an empty element or one that
// is not closed.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag);
// "2021-05-03T14:22:01.123+02:00" -> "2021-05-03T14:22:01"; a 20-byte text
// ending in Z keeps it; anything not shaped like a date is kept unchanged.
std::string trim_iso_date(std::string_view text);

}  // namespace zelto
