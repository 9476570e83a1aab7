/*
 * Checks how FAT directory entries turn into text and times: 8.3 names from code page 850 to
 * UTF-8, long names joined from pieces, and packed date and time fields to seconds. Each test runs
 * a table of cases through one decoder, with a trace naming the failing row. Short names are laid
 * into a blank 32-byte entry by hand, while long names come from the builder's entries, some
 * damaged after parsing. No volume is scanned here.
 */
#include "fs/fat/names.hpp"

#include <gtest/gtest.h>

#include "support/fat_builder.hpp"

namespace zelto::fat {
namespace {

using test::FatBuilder;

// Character and hex constants mix freely in the braces as long as each fits a byte; a larger
// constant would not compile.
Bytes raw(std::initializer_list<uint8_t> b) { return Bytes(b); }

TEST(FatNames, ShortNames) {
  struct Case {
    std::string name;
    Bytes base_ext;  // 11 bytes
    // Goes into byte 12 of the entry: 0x08 lowers the base, 0x10 the extension, 0x18 both.
    uint8_t flags;
    std::string want;
  };
  // One expected name is split as "\xC3\x95" "BC" because a hex escape swallows every hex digit
  // after it: joined, B and C would become part of the escape.
  const std::vector<Case> cases = {
      {"deleted first byte", raw({0xE5, 0x4F, 0x54, 0x4F, 0x20, 0x20, 0x20, 0x20, 0x4A, 0x50, 0x47}), 0, "_OTO.JPG"},
      {"lower-case base", raw({'D', 'O', 'C', 'S', ' ', ' ', ' ', ' ', ' ', ' ', ' '}), 0x08, "docs"},
      {"lower-case extension only", raw({'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'}), 0x10, "README.txt"},
      {"both lower", raw({'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'}), 0x18, "readme.txt"},
      // 0xE5 is Õ in code page 850.
      {"0x05 stands for 0xE5", raw({0x05, 'B', 'C', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}), 0, "\xC3\x95" "BC"},
      // Code page 850: 0xC7 Ã, 0x80 Ç, 0xC9 a box corner (no case), 0x9E ×
      // (no case), 0xD7 Î.
      {"code page 850 letters, lowered", raw({'P', 0xC7, 'O', 0x80, 0xC9, ' ', ' ', ' ', 0x9E, 0xD7, ' '}), 0x18,
       "p\xC3\xA3o\xC3\xA7\xE2\x95\x94.\xC3\x97\xC3\xAE"},
      {"code page 850 letters kept upper", raw({'P', 0xC7, 'O', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T'}), 0,
       "P\xC3\x83O.TXT"},
      {"no extension, no dot", raw({'M', 'A', 'K', 'E', 'F', 'I', 'L', 'E', ' ', ' ', ' '}), 0, "MAKEFILE"},
      // 0xFF is the no-break space; 0xA0 and 0x85 are á and à.
      {"trailing white space", raw({'A', 0xA0, 0x85, 0xFF, 0x09, ' ', ' ', ' ', 'B', 0xFF, ' '}), 0,
       "A\xC3\xA1\xC3\xA0.B"},
      {"inner space kept", raw({'A', ' ', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}), 0, "A B"},
      {"lower-case flag on digits and symbols", raw({'1', '_', '$', ' ', ' ', ' ', ' ', ' ', 'Z', ' ', ' '}), 0x18, "1_$.z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes e(32, 0);
    std::copy(c.base_ext.begin(), c.base_ext.end(), e.begin());
    e[12] = c.flags;
    EXPECT_EQ(short_name(e), c.want);
  }
}

TEST(FatNames, LongNames) {
  // Taken over the 11 padded bytes of the short name, without a dot. long_name sees only the
  // pieces, so these cases test that they agree with each other, not with a short entry.
  const uint8_t sum = FatBuilder::checksum("RELATO~1TXT");
  auto pieces_of = [](const std::vector<Bytes>& entries) {
    std::vector<NamePiece> p;
    for (const Bytes& e : entries) p.push_back(name_piece(e));
    return p;
  };
  struct Case {
    std::string name;
    std::vector<NamePiece> pieces;
    // Empty when the pieces give no usable name; a scan then falls back to the short name.
    std::optional<std::string> want;
  };
  // 38 units at 13 a piece make three pieces, so the change below hits the middle one.
  auto mixed = pieces_of(FatBuilder::long_entries("a-name-of-more-than-thirteen-units.txt", sum));
  mixed[1].checksum = static_cast<uint8_t>(sum + 1);
  auto lone_high = pieces_of(FatBuilder::long_entries("ab", sum));
  lone_high[0].units[1] = 0xD800;  // then the terminator
  // The low surrogate comes first and is followed by a plain 'b', so nothing pairs with it.
  auto lone_low = pieces_of(FatBuilder::long_entries("ab", sum));
  lone_low[0].units[0] = 0xDC00;
  // The mark replaces 'd', so "ef" after it must be dropped too.
  auto ffff_cut = pieces_of(FatBuilder::long_entries("abcdef", sum));
  ffff_cut[0].units[3] = 0xFFFF;
  const std::vector<Case> cases = {
      {"accented, two pieces", pieces_of(FatBuilder::long_entries("relatório_ção.txt", sum)), "relatório_ção.txt"},
      {"exactly thirteen units, no terminator", pieces_of(FatBuilder::long_entries("abcdefghijklm", sum)),
       "abcdefghijklm"},
      {"pieces of deleted entries", pieces_of(FatBuilder::long_entries("apagado.jpg", sum, true)), "apagado.jpg"},
      {"a character above U+FFFF", pieces_of(FatBuilder::long_entries("x\xF0\x9F\x98\x80y", sum)),
       "x\xF0\x9F\x98\x80y"},
      {"checksums differ", mixed, std::nullopt},
      {"unpaired high surrogate", lone_high, std::nullopt},
      {"unpaired low surrogate", lone_low, std::nullopt},
      {"0xFFFF ends the text", ffff_cut, "abc"},
      {"no pieces", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(long_name(c.pieces), c.want);
  }
}

TEST(FatNames, Times) {
  struct Case {
    std::string name;
    uint16_t date, time;
    // Seconds since 1970 with no time zone applied; empty when the month or day cannot be used.
    std::optional<int64_t> want;
  };
  // Dates pack as (year - 1980) << 9 | month << 5 | day, so 44 is 2024. Seconds are stored halved:
  // 0xFFFF holds 31, read as 62.
  const std::vector<Case> cases = {
      {"zero date", 0, FatBuilder::time(12, 0, 0), std::nullopt},
      {"month 0", static_cast<uint16_t>((44 << 9) | (0 << 5) | 5), 0, std::nullopt},
      {"month 13", static_cast<uint16_t>((44 << 9) | (13 << 5) | 5), 0, std::nullopt},
      {"day 0", static_cast<uint16_t>((44 << 9) | (2 << 5) | 0), 0, std::nullopt},
      {"1980-01-01 00:00:00", FatBuilder::date(1980, 1, 1), 0, 315532800},
      {"2024-02-29 13:45:58", FatBuilder::date(2024, 2, 29), FatBuilder::time(13, 45, 58), 1709214358},
      {"2024-02-30 runs on to 2024-03-01", FatBuilder::date(2024, 2, 30), 0, 1709251200},
      {"2023-02-31 runs on to 2023-03-03", FatBuilder::date(2023, 2, 31), 0, 1677801600},
      {"2107-12-31, the last year", FatBuilder::date(2107, 12, 31), 0, 4354732800},
      // Hours, minutes and seconds are taken as they are: 31:63:62.
      {"time fields unchecked", FatBuilder::date(2000, 1, 1), 0xFFFF, 946684800 + 31 * 3600 + 63 * 60 + 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fat_time(c.date, c.time), c.want);
  }
}

}  // namespace
}  // namespace zelto::fat
