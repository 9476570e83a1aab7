#pragma once
// GPT partition tables: the header at LBA 1, else its backup in the last
// sector, and the entry array it points to.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source/byte_source.hpp"
#include "types/layout.hpp"

namespace zelto {

struct GptRead {
  // A sector beginning "EFI PART" was found at LBA 1 or in the last sector.
  bool header_seen = false;
  // The partitions of a usable table, in entry order, unprobed (fs unknown);
  // nothing when no header was found or the table could not be used.
  std::optional<std::vector<PartInfo>> partitions;
  std::vector<std::string> warnings;
};

// Reads the GPT of a source of `size` bytes. Never fails.
GptRead read_gpt(const ByteSource& src, uint64_t size);

// The name shown for a partition type GUID (16 bytes as stored): a known
// name, or "GPT" for any other.
std::string gpt_type_name(ByteSpan type_guid);

// A GPT partition name: UTF-16LE units, at most 36, up to the first zero
// unit, each invalid unit replaced by U+FFFD.
std::string gpt_name(ByteSpan units);

}  // namespace zelto
