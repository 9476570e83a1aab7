#pragma once
// The byte layout of Expert Witness segment files, shared by the image reader
// and the E01 writer: signatures, section descriptors, the volume record, chunk
// tables, and how the files of one set are named.
//
// E01 files start with a 13-byte header and chain 76-byte section descriptors
// forwards, each followed by its data. Ex01 files start with a 32-byte header
// and chain 64-byte descriptors backwards from the end of the file, each
// preceded by its data. All integers are little-endian.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::ewf {

// "EVF", tab, CR, LF, FF, 00: an E01 segment file.
inline constexpr uint8_t kE01Signature[8] = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
// "EVF2", CR, LF, 81, 00: an Ex01 segment file.
inline constexpr uint8_t kEx01Signature[8] = {0x45, 0x56, 0x46, 0x32, 0x0D, 0x0A, 0x81, 0x00};

// E01: file header, section descriptor, their offsets.
inline constexpr uint64_t kE01FileHeader = 13;
inline constexpr uint64_t kE01Descriptor = 76;
inline constexpr uint64_t kE01DescNext = 16;   // u64: next descriptor in this file
inline constexpr uint64_t kE01DescSize = 24;   // u64: 76 + data bytes
inline constexpr uint64_t kE01DescChecksum = 72;
// The volume record ("volume" or "disk" section data).
inline constexpr uint64_t kVolumeRecord = 1052;
inline constexpr uint64_t kVolChunkCount = 4;        // u32
inline constexpr uint64_t kVolSectorsPerChunk = 8;   // u32
inline constexpr uint64_t kVolBytesPerSector = 12;   // u32
inline constexpr uint64_t kVolSectorCount = 16;      // u64
inline constexpr uint64_t kVolCompression = 52;      // u8
inline constexpr uint64_t kVolSectorsPerChunk2 = 56; // u32
// The chunk table ("table", "table2" data): 24-byte head, 4 bytes per entry,
// then the Adler-32 of the entries.
inline constexpr uint64_t kTableHead = 24;
inline constexpr uint64_t kTableCount = 0;   // u32
inline constexpr uint64_t kTableBase = 8;    // u64
inline constexpr uint32_t kTableCompressed = 0x80000000u;
inline constexpr uint32_t kTableOffsetMask = 0x7FFFFFFFu;

// Ex01: file header, section descriptor, sector table.
inline constexpr uint64_t kEx01FileHeader = 32;
inline constexpr uint64_t kEx01Compression = 10;  // u16: 2 = bzip2, else zlib
inline constexpr uint64_t kEx01Descriptor = 64;
inline constexpr uint64_t kEx01DescPrevious = 8;  // u64
inline constexpr uint64_t kEx01DescDataSize = 16; // u64
inline constexpr uint32_t kEx01DeviceInfo = 1;
inline constexpr uint32_t kEx01CaseData = 2;
inline constexpr uint32_t kEx01SectorTable = 4;
inline constexpr uint64_t kEx01TableHead = 32;
inline constexpr uint64_t kEx01TableEntry = 16;
inline constexpr uint32_t kEx01ChunkCompressed = 1;
inline constexpr uint32_t kEx01ChunkChecksum = 2;
inline constexpr uint32_t kEx01ChunkPattern = 4;

// Adler-32 (start value 1), as every checksum of the format.
uint32_t adler32(const uint8_t* data, size_t len, uint32_t start = 1);

// The extension that follows a three-byte E01 extension: E01 … E99, EAA … EZZ,
// FAA … ZZZ, lower case kept when the first byte is not an upper-case letter.
// No value after ZZZ, for another length, or for bytes that are not ASCII.
std::optional<std::string> ewf_segment_extension(std::string_view ext);

// The extension that follows a four-byte Ex01 extension: Ex01 … Ex99, the
// first two letters keeping their case. No value after 99 or for anything else.
std::optional<std::string> ex01_segment_extension(std::string_view ext);

// The case texts of an E01 set are written twice: "header" in an 8-bit code
// page (Windows-1252, which the oldest readers take), "header2" in UTF-16LE
// with a byte-order mark (what newer readers take first). Characters that
// Windows-1252 lacks become "?" there; ill-formed UTF-8 becomes U+FFFD.
std::string header_cp1252(std::string_view utf8);
std::string header_utf16(std::string_view utf8);
// And back to UTF-8: Windows-1252 bytes (undefined ones as U+FFFD); UTF-16LE
// with or without a byte-order mark (lone surrogates as U+FFFD).
std::string cp1252_to_utf8(std::string_view bytes);
std::string utf16_header_to_utf8(std::string_view bytes);
// The values of a header text (lines ending in LF or CR LF: the third holds
// tab-separated keys, the fourth the values in the same order), by key.
std::vector<std::pair<std::string, std::string>> header_values(std::string_view text);

// The next file of a set after `path`: its extension replaced by its
// successor. No value when the name has no extension or it has no successor.
std::optional<std::string> next_segment_path(const std::string& path);

}  // namespace zelto::ewf
