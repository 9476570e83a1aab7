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

struct CarveHit {
  // Lower case, no dot; always one of kCarveExtensions (static storage, so a
  // hit can be kept and copied freely).
  std::string_view ext;
  // Length in bytes counted from the probe offset.
  uint64_t size = 0;
  // high: the end was confirmed; medium: the size comes from the format's own
  // structure, its end unconfirmed; low: a bounded estimate.
  Confidence confidence = Confidence::Low;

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
