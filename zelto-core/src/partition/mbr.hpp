#pragma once
// MBR partition tables: the four primary entries of sector 0 and the chain of
// extended boot records behind an extended partition.

#include <cstdint>

#include "partition/table.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// The partitions of the MBR in `sector0` (512 bytes carrying 55 AA) on a
// source of `size` bytes: primaries in entry order, then the logical
// partitions of the extended chain in chain order. Partitions are unprobed
// (fs unknown). Never fails: damage ends the walk with a warning.
TableRead read_mbr(const ByteSource& src, ByteSpan sector0, uint64_t size);

// Whether an entry's type byte marks an extended partition (CHS, LBA, Linux).
constexpr bool is_extended_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

}  // namespace zelto

namespace zelto {

// Whether one of the four primary entries is a GPT's protective entry (type EE).
bool has_protective_entry(ByteSpan sector0);

}  // namespace zelto
