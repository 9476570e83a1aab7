#pragma once
// Names and times of FAT directory entries: the 8.3 short name, the long name
// spread over the pieces that precede a short entry, and the packed local
// date and time words (taken as UTC).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::fat {

// Bytes of a short name as code page 850 text in UTF-8 (Windows writes short
// names in the machine's OEM code page, 850 in Portuguese and most Western
// European settings), trailing white space removed, lower-cased when
// `lower` is set.
std::string fat_name(ByteSpan bytes, bool lower);

// The name of a 32-byte short entry: base and extension joined by "." (no
// dot without an extension), each lower-cased when its case flag (byte 12:
// 0x08 base, 0x10 extension) says so. A first byte 0xE5 (deleted) reads as
// "_", 0x05 as 0xE5.
std::string short_name(ByteSpan entry);

// One long-name piece: the checksum of the short name it belongs to and its
// 13 UTF-16 units.
struct NamePiece {
  uint8_t checksum = 0;
  std::array<uint16_t, 13> units{};
};
NamePiece name_piece(ByteSpan entry);

// The long name the pieces spell, given in the order they appear in the
// directory (the piece just before the short entry holds the first
// characters). No value when they carry different checksums, when there are
// none, or when the text holds an unpaired surrogate. The text ends at the
// first unit 0x0000 or 0xFFFF.
std::optional<std::string> long_name(const std::vector<NamePiece>& pieces);

// Unix seconds of a date word and a time word; no value when the date is 0,
// its month is not 1 to 12 or its day is 0. Days past the end of the month
// run on into the next one; the time fields are not range-checked.
std::optional<int64_t> fat_time(uint16_t date, uint16_t time);

}  // namespace zelto::fat
