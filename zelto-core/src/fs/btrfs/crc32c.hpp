#pragma once
// CRC-32C (Castagnoli): the checksum Btrfs writes over its superblock and
// every tree block.

#include <cstdint>

#include "source/binary.hpp"

namespace zelto {

// The reflected CRC with polynomial 0x82F63B78, initial value all ones and
// final inversion, over `data`. The lookup table is built once, on first use,
// and shared by all threads.
uint32_t crc32c(ByteSpan data);

}  // namespace zelto
