#pragma once
// The answer of the header probe and of every size finder at one offset: which
// format starts there, how many bytes it spans and how sure that length is.
// "No match" is an empty optional.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "types/enums.hpp"

namespace zelto {

// What a file may hold at its own sector starts as a part of itself: a hit
// of such a kind inside a file whose structure was checked to its end is
// that file's, not a file of its own.
enum class Embeds : uint8_t {
  Nothing,
  Jpeg,      // EXIF thumbnails, MJPEG frames, cover art
  Pictures,  // JPEG, PNG, GIF, BMP and TIFF pictures (documents, programs)
  Compressed,  // gzip, bzip2 and zstd streams (a Debian package's members)
  // Archive members stored as they are; or every byte was checked (by a
  // checksum or a decoder), so no other file can lie inside.
  Anything,
  // A run of units that each begin as the format itself does (transport
  // packets), every one of them checked up to the file's size: a hit of the
  // same format inside is one of its own units, whether or not its end was
  // confirmed.
  OwnUnits,
};

// Whether a file that embeds `what` may hold a file carved as `ext`.
constexpr bool embeds(Embeds what, std::string_view ext) {
  switch (what) {
    case Embeds::Nothing: return false;
    case Embeds::Jpeg: return ext == "jpg";
    case Embeds::Pictures:
      return ext == "jpg" || ext == "png" || ext == "gif" || ext == "bmp" || ext == "tif";
    case Embeds::Compressed: return ext == "gz" || ext == "bz2" || ext == "zst";
    case Embeds::Anything: return true;
    case Embeds::OwnUnits: return false;
  }
  return false;
}

struct CarveHit {
  CarveHit() = default;
  constexpr CarveHit(std::string_view e, uint64_t s, Confidence c, std::string_view n = {},
                     Embeds what = Embeds::Nothing)
      : ext(e), size(s), confidence(c), note(n), embeds(what) {}

  // Lower case, no dot; always one of kCarveExtensions (static storage, so a
  // hit can be kept and copied freely).
  std::string_view ext;
  // Length in bytes counted from the probe offset.
  uint64_t size = 0;
  // high: the file's own structure was checked to its end; medium: the size
  // comes from the format's own structure, which holds nothing to check it
  // by; low: a bounded estimate, or a check that failed inside the file.
  Confidence confidence = Confidence::Low;
  // Why the size is not sure, for the examiner (a fixed text, static
  // storage); empty when there is nothing to say.
  std::string_view note;
  // What the file holds as parts of itself; meaningful once checked whole.
  Embeds embeds = Embeds::Nothing;

  bool operator==(const CarveHit&) const = default;
};

using CarveAnswer = std::optional<CarveHit>;

// Every extension a carved file can get, in the order the cascade can produce
// them. The extension decides the found file's category elsewhere, so these
// texts are exact.
inline constexpr std::array<std::string_view, 60> kCarveExtensions = {
    "jpg",  "png",  "gif",  "pdf",                                                              //
    "docx", "xlsx", "pptx", "odt",  "ods",  "odp", "epub", "apk",    "jar", "zip", "3gp",       //
    "m4a",  "m4v",  "mov",  "avif", "heic", "mp4", "wav",  "webp",   "avi", "bmp", "sqlite",    //
    "7z",   "doc",  "xls",  "ppt",  "ole",  "mp3", "exe",  "dll",                               //
    "gz",   "bz2",  "mkv",  "webm", "ogg",  "rar", "elf",  "tif",    "cr2", "ico", "dat",       //
    "evtx", "ts",   "cab",  "deb",  "swf",  "wmv", "pst",  "flv",    "jp2", "rtf", "mid",       //
    "aif",  "zst",  "pcap", "pcapng"};

}  // namespace zelto
