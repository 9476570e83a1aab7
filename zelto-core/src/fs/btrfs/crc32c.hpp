#pragma once
// CRC-32C (Castagnoli): the checksum Btrfs writes over its superblock and
// every tree block.

#include <cstdint>

#include "source/binary.hpp"

namespace zelto {

// The reflected CRC with polynomial 0x82F63B78, initial value all ones and
// final inversion, over `data`. The lookup table is built once, on first use,
// and shared by all threads.
// Uses the processor's CRC-32C instruction where it has one.
uint32_t crc32c(ByteSpan data);
// The same from the table alone, whatever the processor (what the fast form
// is checked against).
uint32_t crc32c_portable(ByteSpan data);
// The CRC register carried on over `data` from `state`, with neither the
// initial value nor the final inversion: ext4 chains its checksums so,
// seeding each with the volume's and with the number of what it covers.
uint32_t crc32c_extend(uint32_t state, ByteSpan data);

}  // namespace zelto
