#include "support/scan_images.hpp"

#include <cstdio>
#include <fstream>

#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {

using test::MiB;

// $1 image. Run in the folder holding the files it copies and plants.
constexpr const char* kScript = R"SH(set -e
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
img=$1
rm -f "$img"; truncate -s 48M "$img"
echo 'start=2048, size=81920, type=c' | sfdisk -q "$img"
mkfs.fat -F 32 -s 1 -S 512 --offset 2048 -n ZELTOSCAN "$img" 40960 >/dev/null
vol="$img@@1M"
mmd -i "$vol" ::fotos ::docs
mcopy -i "$vol" live.txt ::LEIAME.TXT
mcopy -i "$vol" live.jpg "::fotos/viva.jpg"
mcopy -i "$vol" del.jpg "::fotos/férias apagada.jpg"
mcopy -i "$vol" del.pdf "::docs/relatório apagado.pdf"
mcopy -i "$vol" del.bin "::docs/dados antigos.bin"
mdel -i "$vol" "::fotos/férias apagada.jpg" "::docs/relatório apagado.pdf" "::docs/dados antigos.bin"
dd if=carve.jpg of="$img" bs=512 seek=$((21*2048)) conv=notrunc status=none
dd if=carve.png of="$img" bs=512 seek=$((25*2048+8)) conv=notrunc status=none
dd if=carve.pdf of="$img" bs=512 seek=$((29*2048+3)) conv=notrunc status=none
dd if=gap.png of="$img" bs=512 seek=$((44*2048)) conv=notrunc status=none
)SH";

struct Planted {
  const char* file;
  const char* ext;
  uint64_t offset;  // 0: deleted through the file system
};
const Planted kDeleted[] = {{"del.jpg", "jpg", 0}, {"del.pdf", "pdf", 0}, {"del.bin", "bin", 0}};
const Planted kCarved[] = {
    {"carve.jpg", "jpg", 21 * MiB},
    {"carve.png", "png", 25 * MiB + 8 * 512},
    {"carve.pdf", "pdf", 29 * MiB + 3 * 512},
    {"gap.png", "png", 44 * MiB},
};

void make_contents(const fs::path& dir) {
  const std::string text = "Zeltó: arquivo de teste que continua no volume.\n";
  write_file(dir / "live.txt", Bytes(text.begin(), text.end()));
  write_file(dir / "live.jpg", cjpeg_image(dir, 96, 64, 1));
  write_file(dir / "del.jpg", cjpeg_image(dir, 160, 120, 2));
  write_file(dir / "del.pdf", handmade_pdf("Relatorio apagado do volume FAT"));
  write_file(dir / "del.bin", random_bytes(3000, 7));
  write_file(dir / "carve.jpg", cjpeg_image(dir, 200, 150, 3));
  write_file(dir / "carve.png", ffmpeg_png(dir, 64, 48, "testsrc"));
  write_file(dir / "carve.pdf", handmade_pdf("Documento gravado no espaco livre"));
  write_file(dir / "gap.png", ffmpeg_png(dir, 40, 30, "rgbtestsrc"));
}

}  // namespace

Bytes handmade_pdf(const std::string& text) {
  const std::string stream = "BT /F1 18 Tf 40 700 Td (" + text + ") Tj ET\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string s = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(s.size());
    s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = s.size();
  s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    s += line;
  }
  s += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  return Bytes(s.begin(), s.end());
}

Bytes cjpeg_image(const fs::path& dir, int width, int height, int seed) {
  require_tool("cjpeg");
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      ppm += static_cast<char>((x * 255 / width + seed * 40) & 0xFF);
      ppm += static_cast<char>((y * 255 / height + seed * 70) & 0xFF);
      ppm += static_cast<char>(((x ^ y) * seed) & 0xFF);
    }
  const fs::path in = dir / ("pattern-" + std::to_string(seed) + ".ppm");
  const fs::path out = dir / ("pattern-" + std::to_string(seed) + ".jpg");
  write_file(in, Bytes(ppm.begin(), ppm.end()));
  run("cjpeg -quality 85 -outfile '" + out.string() + "' '" + in.string() + "'");
  return read_file(out);
}

Bytes ffmpeg_png(const fs::path& dir, int width, int height, const std::string& pattern) {
  require_tool("ffmpeg");
  const fs::path out = dir / (pattern + "-" + std::to_string(width) + ".png");
  run("ffmpeg -nostdin -loglevel error -y -f lavfi -i " + pattern + "=size=" + std::to_string(width) + "x" +
      std::to_string(height) + " -frames:v 1 -bitexact '" + out.string() + "'");
  return read_file(out);
}

ScanImage fat32_scan_image() {
  // A folder: the image and the files planted in it. The script and the
  // contents live in this file: editing it makes the folder again.
  const fs::path folder = cached_fixture("scan-fat32", {"zelto-core/tests/support/scan_images.cpp"},
                                         [](const fs::path& dir, const fs::path& out) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mdel", "mmd"}) require_tool(tool);
    make_contents(dir);
    write_file(dir / "make.sh", ByteSpan(reinterpret_cast<const uint8_t*>(kScript), std::char_traits<char>::length(kScript)));
    run("cd '" + dir.string() + "' && bash make.sh disk.img");
    fs::create_directories(out);
    for (const char* f : {"disk.img", "del.jpg", "del.pdf", "del.bin", "carve.jpg", "carve.png", "carve.pdf", "gap.png"})
      fs::rename(dir / f, out / f);
  });
  const fs::path img = folder / "disk.img";
  ScanImage image;
  image.path = img;
  image.size = fs::file_size(img);
  image.part_start = MiB;
  for (const Planted& p : kDeleted) image.deleted.push_back({p.ext, read_file(folder / p.file), 0});
  for (const Planted& p : kCarved) image.carved.push_back({p.ext, read_file(folder / p.file), p.offset});
  return image;
}

}  // namespace zelto::test
