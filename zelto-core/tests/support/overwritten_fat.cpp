/*
 * Builds a cached FAT32 image in which a deleted photo has been partly overwritten by a second
 * one. The C++ side generates the contents in a work folder, and the shell script there formats
 * the image, copies the files in, deletes them and steers the allocator. The script checks the
 * cluster where the second photo landed and, under set -e, stops if it is not the intended one.
 */
#include "support/overwritten_fat.hpp"

#include "support/jpeg_photos.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace {

// Run in a folder holding the contents; $1 the image, $2 the clusters of
// SOBRE.JPG the later photo leaves.
constexpr const char* kScript = R"SH(set -e
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
img=$1; kept=$2
rm -f "$img"; truncate -s 34M "$img"
mkfs.fat -F 32 -s 1 -S 512 -i 5A17F00D -n ZELTO "$img" >/dev/null
mmd -i "$img" ::FOTOS
mcopy -i "$img" intacta.jpg ::FOTOS/INTACTA.JPG
mcopy -i "$img" figura.png ::FOTOS/FIGURA.PNG
mcopy -i "$img" nota.txt ::FOTOS/NOTA.TXT
mcopy -i "$img" sobre.jpg ::FOTOS/SOBRE.JPG
first=$(mshowfat -i "$img" ::FOTOS/SOBRE.JPG | sed -n 's/.*<\([0-9]*\)-.*/\1/p')
[ -n "$first" ]
mdel -i "$img" ::FOTOS/INTACTA.JPG ::FOTOS/FIGURA.PNG ::FOTOS/NOTA.TXT ::FOTOS/SOBRE.JPG
# FSInfo's next-free hint (the last cluster given): the next file starts
# right after it.
h=$((first + kept - 1))
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((h & 255)) $((h >> 8 & 255)) $((h >> 16 & 255)) $((h >> 24 & 255)))" |
  dd of="$img" bs=1 seek=1004 conv=notrunc status=none
mcopy -i "$img" outra.jpg ::OUTRA.JPG
[ "$(mshowfat -i "$img" ::OUTRA.JPG | sed -n 's/.*<\([0-9]*\)-.*/\1/p')" = $((first + kept)) ]
mdel -i "$img" ::OUTRA.JPG
mcopy -i "$img" leia.txt ::LEIA.TXT
)SH";

}  // namespace

std::filesystem::path overwritten_photo_fat() {
  return cached_fixture(
      "fat32-overwritten-photo.img",
      {"zelto-core/tests/support/overwritten_fat.cpp", "zelto-core/tests/support/jpeg_photos.cpp"},
      [](const std::filesystem::path& dir, const std::filesystem::path& img) {
        for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd", "mshowfat", "ffmpeg", "cjpeg"}) require_tool(tool);
        write_file(dir / "intacta.jpg", cjpeg_photo(dir, 320, 240, 11, "-quality 90"));
        write_file(dir / "sobre.jpg", cjpeg_photo(dir, 256, 192, 12, "-quality 90"));
        write_file(dir / "outra.jpg", cjpeg_photo(dir, 320, 240, 13, "-quality 85"));
        run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=1 -frames:v 1 " +
            shell_quoted(dir / "figura.png"));
        std::string text;
        // The 60 lines come to 1910 bytes, since the accented letter takes two in UTF-8, so the
        // note spans four 512-byte clusters.
        for (int i = 0; i < 60; ++i) text += "linha " + std::to_string(i) + " do relatório de campo\n";
        write_text(dir / "nota.txt", text);
        write_text(dir / "leia.txt", "leia-me\n");
        write_text(dir / "make.sh", kScript);
        // The script uses bare file names, so it has to run inside dir; a relative img would be
        // resolved there too. With 4 clusters kept and SOBRE.JPG starting at cluster 100, the hint
        // is set to 103 and the later photo must start at 104, leaving 4 * 512 = 2048 bytes.
        run("cd " + shell_quoted(dir) + " && bash make.sh " + shell_quoted(img) + " " +
            std::to_string(kOverwrittenFatKeptClusters));
      });
}

}  // namespace zelto::test
