#pragma once
// Photo-like JPEGs made by cjpeg for the JPEG scanner and reassembly tests:
// smooth shapes with noise, so that their entropy-coded data looks like a
// camera's (a few hundred distinct byte pairs per block, no long runs).

#include <filesystem>
#include <string>

#include "source/binary.hpp"

namespace zelto::test {

// A width x height picture from `seed`, compressed by cjpeg with `options`
// (for example "-quality 90 -sample 2x2"); "-grayscale" makes a grey one.
Bytes cjpeg_photo(const std::filesystem::path& dir, int width, int height, int seed, const std::string& options);
// The same picture compressed by ImageMagick's convert with `options` (for
// example "-interlace JPEG -quality 85" for a progressive one).
Bytes magick_photo(const std::filesystem::path& dir, int width, int height, int seed, const std::string& options);

// A frame of one of ffmpeg's test sources ("testsrc2", "mandelbrot",
// "smptehdbars"…) with noise from `seed`, width x height, compressed by
// cjpeg with `options`: charts, bars, digits and fractals, as photos and
// graphics hold them. Made once and cached with the fixtures.
Bytes ffmpeg_photo(const std::string& source, int width, int height, int seed, const std::string& options);
// The same with the noise's strength (0-100) and the frame's time given.
Bytes ffmpeg_photo_at(const std::string& source, int width, int height, int noise, int seed, double time,
                      const std::string& options);

// Pictures with hard edges, as test charts and graphics are: colour bars
// (sharp steps between flat areas), or a field of small black and white
// cells (every tile edge as hard as any other). Both with noise.
enum class Pattern { Bars, Cells };
Bytes cjpeg_pattern(const std::filesystem::path& dir, int width, int height, int seed, Pattern pattern,
                    const std::string& options);

}  // namespace zelto::test
