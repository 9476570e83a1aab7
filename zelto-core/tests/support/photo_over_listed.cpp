#include "support/photo_over_listed.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/jpeg_photos.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace {

constexpr uint64_t kListedSize = 3'000'000;
constexpr uint64_t kMiddleAt = 367 * 4096;  // a cluster (block) start near the middle

// The two photos, made again the same way each time (cjpeg is deterministic).
void make_photos(const std::filesystem::path& dir, Bytes& first, Bytes& middle) {
  first = cjpeg_photo(dir, 640, 480, 21, "-quality 92");
  middle = cjpeg_photo(dir, 480, 360, 22, "-quality 88");
}

}  // namespace

PhotoOverListed photo_over_listed(const std::string& kind) {
  if (kind != "fat16" && kind != "ext4") throw std::invalid_argument(kind);
  PhotoOverListed out;
  out.listed_size = kListedSize;
  out.middle_at = kMiddleAt;
  out.image = cached_fixture(
      "photo-over-listed-" + kind + ".img",
      {"zelto-core/tests/support/photo_over_listed.cpp", "zelto-core/tests/support/jpeg_photos.cpp"},
      [&kind](const std::filesystem::path& dir, const std::filesystem::path& img) {
        const std::string q = shell_quoted(img);
        // What FOTO.JPG held before: bytes no format starts with.
        Bytes original = random_bytes(kListedSize, 92);
        original[0] = 0x11;
        if (kind == "fat16") {
          for (const char* tool : {"mkfs.fat", "mcopy", "mdel"}) require_tool(tool);
          write_file(dir / "foto.jpg", original);
          run("truncate -s 16M " + q + " && mkfs.fat -F 16 -s 8 -S 512 -i 0F16F00D -n ZELTO " + q + " >/dev/null");
          run("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -i " + q + " " + shell_quoted(dir / "foto.jpg") +
              " ::FOTO.JPG && MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mdel -i " + q + " ::FOTO.JPG");
        } else {
          for (const char* tool : {"mke2fs", "debugfs"}) require_tool(tool);
          std::filesystem::create_directories(dir / "src");
          write_file(dir / "src" / "FOTO.JPG", original);
          run("mke2fs -q -t ext4 -b 4096 -E root_owner=0:0 -d " + shell_quoted(dir / "src") + " -F " + q +
              " 16M 2>&1");
          run("debugfs -w -R 'rm /FOTO.JPG' " + q + " 2>&1");
        }
        // Where the file's bytes lie: a fresh volume gives it one run.
        Bytes disk = read_file(img);
        const auto head = std::search(disk.begin(), disk.end(), original.begin(), original.begin() + 4096);
        if (head == disk.end() || disk.end() - head < static_cast<std::ptrdiff_t>(kListedSize) ||
            !std::equal(original.begin(), original.end(), head))
          throw std::runtime_error("FOTO.JPG does not lie in one run on " + img.string());
        const auto at = static_cast<size_t>(head - disk.begin());
        Bytes first, middle;
        make_photos(dir, first, middle);
        std::copy(first.begin(), first.end(), disk.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy(middle.begin(), middle.end(), disk.begin() + static_cast<std::ptrdiff_t>(at + kMiddleAt));
        write_file(img, disk);
      });
  const TempDir tmp;
  make_photos(tmp.path(), out.first, out.middle);
  return out;
}

}  // namespace zelto::test
