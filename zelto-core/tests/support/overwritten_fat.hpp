#pragma once
// A FAT32 volume (512-byte clusters) made with mtools as a user's machine
// would leave it, in folder FOTOS, all deleted: INTACTA.JPG and FIGURA.PNG
// whole; NOTA.TXT; SOBRE.JPG, deleted last, whose clusters from the fifth on
// another photo (OUTRA.JPG, written in the root with the allocator's
// next-free hint pointing there, as a driver that remembered it leaves it)
// was written over and deleted in turn, its directory entry then taken by
// LEIA.TXT: no entry names those clusters any more, the table marks them
// free, and SOBRE.JPG's first 2 KiB still hold its own header.

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelto::test {

inline constexpr uint64_t kOverwrittenFatKeptClusters = 4;

// Made once and cached with the fixtures.
std::filesystem::path overwritten_photo_fat();

}  // namespace zelto::test
