/*
 * Makes JPEG test pictures by producing a PPM, running an external compressor on it and reading
 * the result back. cjpeg_photo and magick_photo share one drawn picture, cjpeg_pattern draws its
 * own, and the ffmpeg functions take a frame from a filter source and go through the fixture
 * cache. The drawn pixels follow from the size and seed by arithmetic, without a random device.
 * Options go into the shell command unquoted, so that one string can carry several arguments.
 */
#include "support/jpeg_photos.hpp"

#include <cctype>
#include <cmath>
#include <vector>

#include "support/tools.hpp"

namespace zelto::test {

namespace {

// The picture of cjpeg_photo, as a PPM file in `dir`.
std::filesystem::path photo_ppm(const std::filesystem::path& dir, int width, int height, int seed) {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // Seeds a xorshift generator. The + 1 matters for seed 0: a zero state would stay zero through
  // every shift and leave the picture without noise.
  uint64_t noise = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seed + 1);
  const double cx = width * (0.3 + 0.05 * (seed % 7)), cy = height * (0.4 + 0.04 * (seed % 5));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 7;
      noise ^= noise << 17;
      const double r = std::hypot(x - cx, y - cy);
      // Each seed its own brightness, contrast and texture, as photos differ.
      const double mean = 60 + (seed * 53) % 130, amp = 25 + (seed * 29) % 60;
      // Rings around the centre, modulated by a wave along x. Seed 0 has mean 60, amplitude 25 and
      // divisors 6 and 20; seed 1 has 113, 54, 13 and 31.
      const double base = mean + amp * std::sin(r / (6.0 + (seed * 7) % 19)) * std::cos((x + seed * 13) / (20.0 + (seed * 11) % 40));
      for (int c = 0; c < 3; ++c) {
        // Each channel takes its own 5 bits of the pixel's random value, which gives noise from
        // -16 to 15.
        const int n = static_cast<int>((noise >> (8 * c)) & 31) - 16;
        // Green and blue also slope from top to bottom, blue twice as steeply: at height 480 the
        // top row gets about -60 and -120, the bottom row about +59 and +119. Red has no slope, so
        // the channels differ.
        const int v = static_cast<int>(base) + n + c * (y - height / 2) / 4 + ((seed * (c + 3)) % 40);
        ppm += static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  const auto in = dir / ("photo" + std::to_string(seed) + ".ppm");
  write_text(in, ppm);
  return in;
}

}  // namespace

Bytes cjpeg_photo(const std::filesystem::path& dir, int width, int height, int seed, const std::string& options) {
  require_tool("cjpeg");
  const auto in = photo_ppm(dir, width, height, seed);
  // File names depend on the seed alone, so a second call with the same seed and folder writes
  // over the first. The bytes are read before returning, so earlier results are unaffected.
  const auto out = dir / ("photo" + std::to_string(seed) + ".jpg");
  run("cjpeg " + options + " -outfile '" + out.string() + "' '" + in.string() + "'");
  return read_file(out);
}

Bytes magick_photo(const std::filesystem::path& dir, int width, int height, int seed, const std::string& options) {
  require_tool("convert");
  const auto in = photo_ppm(dir, width, height, seed);
  // The other stem keeps this JPEG apart from the one cjpeg_photo writes for the same seed.
  const auto out = dir / ("magick" + std::to_string(seed) + ".jpg");
  run("convert '" + in.string() + "' " + options + " '" + out.string() + "'");
  return read_file(out);
}

namespace {

// A frame of `source` with noise, compressed by cjpeg, cached under `name`.
Bytes ffmpeg_frame(const std::string& name, const std::string& source, int width, int height, int noise, int seed,
                   double time, const std::string& options) {
  const std::filesystem::path jpg =
      cached_fixture(name + ".jpg", {"zelto-core/tests/support/jpeg_photos.cpp"},
                     [&](const std::filesystem::path& dir, const std::filesystem::path& out) {
                       require_tool("ffmpeg");
                       require_tool("cjpeg");
                       // ffmpeg's noise picks a new seed each run unless given one.
                       const auto ppm = dir / "frame.ppm";
                       // With -ss after the input, ffmpeg generates the frames before the wanted
                       // time and drops them. At 10 frames a second, time 0.6 gives the frame with
                       // index 6.
                       run("ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + source + "=size=" +
                           std::to_string(width) + "x" + std::to_string(height) +
                           ":rate=10,noise=alls=" + std::to_string(noise) + ":allf=t:all_seed=" +
                           std::to_string(seed) + "' -ss " + std::to_string(time) + " -frames:v 1 -c:v ppm " +
                           shell_quoted(ppm));
                       run("cjpeg " + options + " -outfile " + shell_quoted(out) + " " + shell_quoted(ppm));
                     });
  return read_file(jpg);
}

// Makes options usable in a file name: "-quality 90" becomes "_quality_90".
std::string name_part(const std::string& options) {
  std::string out;
  for (const char c : options) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

}  // namespace

Bytes ffmpeg_photo(const std::string& source, int width, int height, int seed, const std::string& options) {
  // Noise and time are left out of the name because both follow from the seed: seed 9 gives noise
  // 10 and time 0.6.
  const std::string name = "ffmpeg-" + source + "-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                           std::to_string(seed) + "-" + name_part(options);
  return ffmpeg_frame(name, source, width, height, 10 + seed % 9, seed, 0.3 * (seed % 7), options);
}

Bytes ffmpeg_photo_at(const std::string& source, int width, int height, int noise, int seed, double time,
                      const std::string& options) {
  // The cache name must carry whatever changes the picture, so noise and time join it here. Their
  // "-n" and "-t" marks also set these names apart from those of ffmpeg_photo.
  const std::string name = "ffmpeg-" + source + "-" + std::to_string(width) + "x" + std::to_string(height) + "-n" +
                           std::to_string(noise) + "-" + std::to_string(seed) + "-t" +
                           name_part(std::to_string(time)) + "-" + name_part(options);
  return ffmpeg_frame(name, source, width, height, noise, seed, time, options);
}

Bytes cjpeg_pattern(const std::filesystem::path& dir, int width, int height, int seed, Pattern pattern,
                    const std::string& options) {
  require_tool("cjpeg");
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  uint64_t noise = 0xD1B54A32D192ED03ull * static_cast<uint64_t>(seed + 1);
  const auto next = [&noise] {
    noise ^= noise << 13;
    noise ^= noise >> 7;
    noise ^= noise << 17;
    return noise;
  };
  // Bars: seven in the upper two thirds, four others below, each its own colour.
  static constexpr int kLevels[11][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                         {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 40, 90},
                                         {235, 235, 235}, {60, 16, 120},  {16, 16, 16}};
  std::vector<uint8_t> cells;
  // Cells are 2x2 pixels, rounded up so that an odd last column or row has one too: width 5 needs
  // 3 cells, as x = 4 falls in cell 2.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  // The cells are drawn from the same generator before any pixel noise, so changing their number
  // changes the noise as well.
  if (pattern == Pattern::Cells)
    for (int i = 0; i < cw * ch; ++i) cells.push_back(static_cast<uint8_t>(next() & 1));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint64_t n = next();
      for (int c = 0; c < 3; ++c) {
        int v = 0;
        if (pattern == Pattern::Bars) {
          const int shift = (seed * 37) % width;
          // At width 70 and shift 0, x = 35 falls in bar 3 of the upper part and in bar 9 of the
          // lower, whose colours start at index 7.
          const int bar = y < height * 2 / 3 ? ((x + shift) % width) * 7 / width : 7 + ((x + shift) % width) * 4 / width;
          // The seed rotates the channels: with seed 1 the second bar's 235, 235, 16 becomes 235,
          // 16, 235.
          v = kLevels[bar][(c + seed) % 3];
        } else {
          v = cells[static_cast<size_t>((y / 2) * cw + x / 2)] ? 220 - 10 * c : 30 + 10 * c;
        }
        v += static_cast<int>((n >> (8 * c)) & 31) - 16;
        ppm += static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  const std::string stem = std::string(pattern == Pattern::Bars ? "bars" : "cells") + std::to_string(seed);
  const auto in = dir / (stem + ".ppm");
  const auto out = dir / (stem + ".jpg");
  write_text(in, ppm);
  run("cjpeg " + options + " -outfile '" + out.string() + "' '" + in.string() + "'");
  return read_file(out);
}

}  // namespace zelto::test
