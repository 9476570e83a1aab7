#include "support/jpeg_photos.hpp"

#include <cmath>

#include "support/tools.hpp"

namespace zelto::test {

Bytes cjpeg_photo(const std::filesystem::path& dir, int width, int height, int seed, const std::string& options) {
  require_tool("cjpeg");
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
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
      const double base = mean + amp * std::sin(r / (6.0 + (seed * 7) % 19)) * std::cos((x + seed * 13) / (20.0 + (seed * 11) % 40));
      for (int c = 0; c < 3; ++c) {
        const int n = static_cast<int>((noise >> (8 * c)) & 31) - 16;
        const int v = static_cast<int>(base) + n + c * (y - height / 2) / 4 + ((seed * (c + 3)) % 40);
        ppm += static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  const auto in = dir / ("photo" + std::to_string(seed) + ".ppm");
  const auto out = dir / ("photo" + std::to_string(seed) + ".jpg");
  write_text(in, ppm);
  run("cjpeg " + options + " -outfile '" + out.string() + "' '" + in.string() + "'");
  return read_file(out);
}

}  // namespace zelto::test
