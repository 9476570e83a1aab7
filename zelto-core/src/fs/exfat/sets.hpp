#pragma once
// Directory entry sets of exFAT: a file entry and its secondaries (the
// stream extension and the name entries), read from a directory's bytes or
// from a free cluster that once held a directory, and the two checks that
// tell a set still whole from bytes that only look like one: the set
// checksum its file entry carries and the name hash its stream carries
// (computed over the name up-cased by the volume's own table).
//
// A deleted set differs from the live one it was only by the in-use bit of
// each entry's type, which the checksum was computed with, so the bit is set
// again before checking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::exfat {

inline constexpr size_t kEntry = 32;
inline constexpr uint8_t kEndOfDir = 0x00;
inline constexpr uint8_t kInUse = 0x80;
inline constexpr uint8_t kBitmap = 0x81;
inline constexpr uint8_t kUpcase = 0x82;
inline constexpr uint8_t kFileLive = 0x85;
inline constexpr uint8_t kFileDeleted = 0x05;
inline constexpr uint8_t kStream = 0x40;  // with the in-use bit cleared
inline constexpr uint8_t kName = 0x41;
inline constexpr uint8_t kAttrDir = 0x10;
inline constexpr uint8_t kNoFatChain = 0x02;
// The secondary entries of one set examined: a file, its stream and 17 name
// entries (255 characters) is the largest set there is.
inline constexpr unsigned kMaxSecondaries = 19;
// Name characters one name entry holds.
inline constexpr size_t kUnitsPerName = 15;

// Whether an entry type is a file entry, live or deleted.
inline bool file_entry(uint8_t type) { return type == kFileLive || type == kFileDeleted; }
// Whether an entry type is a secondary one (stream, name, vendor), in use or
// not: bit 6 of the type.
inline bool secondary_entry(uint8_t type) { return (type & 0x40) != 0; }

// What one set says, as far as the bytes given hold it.
struct EntrySet {
  bool live = false;  // the file entry's in-use bit
  bool dir = false;
  uint8_t secondaries = 0;  // SecondaryCount
  uint32_t created = 0, modified = 0, accessed = 0;  // packed timestamps
  uint8_t created_10ms = 0, modified_10ms = 0;       // hundredths past the even second
  bool has_stream = false;
  bool no_chain = false;
  uint8_t name_length = 0;  // UTF-16 units
  uint32_t first = 0;
  uint64_t length = 0;
  std::vector<uint16_t> units;  // of the name entries, all of them
};

// The set whose file entry begins `bytes`; the bytes may end before the set
// does (a set cut where a directory's known clusters end). Of the first
// min(SecondaryCount, 19) secondaries held, the last stream entry is the
// stream and the name entries give the units.
EntrySet parse_set(ByteSpan bytes);

// The name: the first NameLength units decoded as UTF-16 (a pair split over
// two name entries joins; an unpaired surrogate is U+FFFD), up to a unit 0,
// which no name holds.
std::string set_name(const EntrySet& set);
// Whether the name entries held cover NameLength.
inline bool name_whole(const EntrySet& set) { return set.units.size() >= set.name_length; }

// The volume's up-case table (the 0x82 entry of the root), which the name
// hash is computed with.
class Upcase {
 public:
  // The table as stored: units, a 0xFFFF unit followed by a count standing
  // for that many characters that map to themselves. No value when the
  // bytes do not add up to their checksum.
  static std::optional<Upcase> parse(ByteSpan table, uint32_t checksum);
  uint16_t operator()(uint16_t unit) const { return unit < map_.size() ? map_[unit] : unit; }

 private:
  std::vector<uint16_t> map_;
};

// The name hash of the first `count` units, up-cased by the table; `from`
// is the hash of the units before them, when the name goes on from others.
uint16_t name_hash(const std::vector<uint16_t>& units, size_t count, const Upcase& upcase, uint16_t from = 0);

// Whether `bytes` is one whole set (SecondaryCount + 1 entries exactly) that
// holds together: every entry with the file entry's in-use state, the
// stream right after the file entry, the name entries NameLength needs
// right after it (their units all non-zero up to NameLength), only
// secondaries after those, the set checksum, and, when the table is given,
// the name hash.
bool set_holds(ByteSpan bytes, const Upcase* upcase);

}  // namespace zelto::exfat
