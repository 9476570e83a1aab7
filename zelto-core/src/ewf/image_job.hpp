#pragma once
// The image job's writing: a raw copy of a source with its map file, and the
// choice of writer (raw, E01, AFF4) with the final name of the image.

#include <string>

#include "ewf/image_io.hpp"
#include "source/byte_source.hpp"
#include "types/imaging.hpp"

namespace zelto {

// Copies `source` into the new file `destination` in 1 MiB blocks, hashing
// it on the way; unreadable 512-byte pieces are written as zeros and listed.
// Writes the map file beside it. An existing destination is never opened; a
// write failure keeps what was written and writes no map file.
ImageResult write_raw_image(const SourcePtr& source, const std::string& destination, const ImageStop& stop,
                            const ImageProgress& progress);

// Where each format puts its files for the destination the examiner chose:
// the raw image itself, the E01 set's base (its files base.E01, …), the AFF4
// container. The map file is image_map_path of it.
std::string image_base_path(const std::string& destination, const ImageFormat& format);

// Picks the writer by format and settles the name; answers the writer's result.
ImageResult run_image_job(const SourcePtr& source, const std::string& destination, const ImageFormat& format,
                          const ImageStop& stop, const ImageProgress& progress);

// The AFF4 writer as the image job calls it, with the container path settled.
ImageResult write_aff4_for_job(const SourcePtr& source, const std::string& container, const ImageFormat::Aff4& meta,
                               const ImageStop& stop, const ImageProgress& progress);

}  // namespace zelto
