#pragma once
// Writing a whole source into a new AFF4 volume: one image stream of
// Snappy-compressed chunks grouped in bevies, the metadata text, and the
// imaging map file beside the volume. The image job calls it on its thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "source/byte_source.hpp"
#include "types/imaging.hpp"

namespace zelto {

struct Aff4Options {
  std::string case_number;
  std::string examiner;
  std::string notes;
  std::string evidence_number;
  uint32_t chunk_size = 32768;  // bytes per chunk; 1 byte to 64 MiB
};

// Copies the source into a new volume at `destination` (it must not exist),
// hashing MD5, SHA-1 and SHA-256 in the same pass. Unreadable 512-byte pieces
// are written as zeros and listed in bad_ranges. `stop` is asked before every
// chunk; `progress(done, total)` is told after each. A stopped run keeps a
// complete volume of the bytes imaged, and its metadata states those bytes.
// Then writes destination with the extension "map.json" holding the result.
// Throws CoreError: the destination cannot be created ("não foi possível
// criar {}: {} (o arquivo não pode existir)"), "AFF4/ZIP: {}", or the I/O
// error of a failed write; in those cases the destination is deleted. A map
// file that cannot be written fails the call but keeps the volume.
ImageResult write_aff4_image(const SourcePtr& source, const std::filesystem::path& destination,
                             const Aff4Options& options, const std::function<bool()>& stop,
                             const std::function<void(uint64_t done, uint64_t total)>& progress);

// A fresh version-4 UUID, 8-4-4-4-12 lower-case hexadecimal, without
// "aff4://". The random bytes come from `random_device`; when none can be read
// they are made from the clock and the process id.
std::string random_urn(const char* random_device = "/dev/urandom");

// The current UTC time as 2026-03-07T09:05:01.000Z, and the same for given
// seconds since the Unix epoch (before it counts as 0).
std::string aff4_time_text();
std::string aff4_time_text(int64_t seconds);

}  // namespace zelto
