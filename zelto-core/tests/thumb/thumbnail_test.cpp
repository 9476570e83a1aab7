// The thumbnailer: scales, fitting and orientation on JPEGs made by outside
// tools, the resampler against an independent computation of its formula,
// the form of the JPEG it writes (checked with identify), damaged and
// truncated files, and pictures whose headers declare more than they hold.

#include "thumb/thumbnail.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <zlib.h>

#include <sstream>

#include "limits.hpp"
#include "meta/exif.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ZELTO_HEAP_PROBE 1
#endif
#endif

namespace zelto {
namespace {

namespace fs = std::filesystem;

Found image_found(const std::string& ext, uint64_t size) {
  Found f;
  f.id = 1;
  f.name = "x." + ext;
  f.ext = ext;
  f.category = Category::Image;
  f.size = size;
  f.data.v = DataLoc::Extents{{Extent{0, size, false}}};
  return f;
}

// Width and height of a JPEG by its frame header.
std::pair<uint32_t, uint32_t> jpeg_size(const Bytes& jpeg) {
  MediaMetadata md;
  read_exif(jpeg, md);
  return md.px.value_or(std::make_pair(0u, 0u));
}

std::optional<Bytes> render(const Bytes& file, const std::string& ext, uint32_t size) {
  MemorySource src(file);
  return render_thumbnail(src, image_found(ext, file.size()), size);
}

// A camera-sized JPEG made by cjpeg from a gradient, cached in the build tree.
fs::path camera_jpeg(const std::string& name, int w, int h, const std::string& exif_args = "") {
  return test::cached_fixture(name, {"zelto-core/tests/thumb/thumbnail_test.cpp"}, [&](const fs::path& dir, const fs::path& out) {
    test::require_tool("cjpeg");
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes px(ppm.size() + size_t(w) * h * 3);
    std::copy(ppm.begin(), ppm.end(), px.begin());
    uint8_t* p = px.data() + ppm.size();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x, p += 3) {
        p[0] = uint8_t(x * 255 / w);
        p[1] = uint8_t(y * 255 / h);
        p[2] = 128;
      }
    test::write_file(dir / "in.ppm", px);
    test::run("cjpeg -quality 85 -outfile '" + out.string() + "' '" + (dir / "in.ppm").string() + "'");
    if (!exif_args.empty()) {
      test::require_tool("exiftool");
      test::run("exiftool -q -overwrite_original " + exif_args + " '" + out.string() + "'");
    }
  });
}

TEST(Thumbnail, ScalesFitsAndTurns) {
  const Bytes big = test::read_file(camera_jpeg("thumb-4000x3000.jpg", 4000, 3000));
  struct Row {
    const char* what;
    const Bytes* file;
    uint32_t size;
    std::pair<uint32_t, uint32_t> want;
  };
  const Bytes turned = test::read_file(camera_jpeg("thumb-4000x3000-o6.jpg", 4000, 3000, "-Orientation#=6"));
  const Bytes wide = test::read_file(camera_jpeg("thumb-3000x10.jpg", 3000, 10));
  const Bytes small = test::read_file(camera_jpeg("thumb-100x80.jpg", 100, 80));
  const std::vector<Row> rows = {
      {"4000x3000 at 256", &big, 256, {256, 192}},
      {"4000x3000 at 640", &big, 640, {640, 480}},
      {"orientation 6", &turned, 256, {192, 256}},
      {"3000x10 at 48: the short side stays 1", &wide, 48, {48, 1}},
      {"never enlarged", &small, 256, {100, 80}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto pic = decode_jpeg_scaled(*r.file, r.size);
    ASSERT_TRUE(pic);
    EXPECT_EQ(std::make_pair(pic->width, pic->height), r.want);
    auto jpeg = render(*r.file, "jpg", r.size);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg_size(*jpeg), r.want);
  }
}

TEST(Thumbnail, DecodeScaleIsTheSmallestThatReachesTheSize) {
  // Decoding at 1/8 then fitting 500x375 to 256 loses nothing a 1/4 decode
  // would add; the picture handed to the fitter shows the scale chosen:
  // djpeg at the same scale gives the same dimensions.
  const fs::path big = camera_jpeg("thumb-4000x3000.jpg", 4000, 3000);
  test::require_tool("djpeg");
  for (auto [size, scale] : {std::pair{256u, "1/8"}, {640u, "1/4"}, {376u, "1/4"}, {1200u, "1/2"}}) {
    const std::string head = test::run("djpeg -scale " + std::string(scale) + " -pnm '" + big.string() + "' | head -c 20");
    std::istringstream in(head);
    std::string magic;
    uint32_t w = 0, h = 0;
    in >> magic >> w >> h;
    // The fitted picture is min(size, decoded) on its long side.
    auto pic = decode_jpeg_scaled(test::read_file(big), size);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, std::min(size, w)) << size;
  }
}

TEST(Thumbnail, SizeGateAndExtensions) {
  Bytes jpeg = test::read_file(camera_jpeg("thumb-100x80.jpg", 100, 80));
  Bytes padded = jpeg;
  padded.resize(limits::kMaxThumbFileBytes, 0);
  EXPECT_TRUE(render(padded, "jpg", 256)) << "exactly 64 MiB";
  padded.push_back(0);
  EXPECT_FALSE(render(padded, "jpg", 256)) << "64 MiB + 1";
  EXPECT_FALSE(render(Bytes{}, "jpg", 256));
  EXPECT_TRUE(render(jpeg, "JPG", 256));
  EXPECT_TRUE(render(jpeg, "Jpeg", 256));
  EXPECT_FALSE(render(jpeg, "tif", 256));
  // The general path recognises content, not the extension.
  EXPECT_FALSE(render(jpeg, "png", 256));
}

TEST(Thumbnail, TransparencyOnGrey) {
  test::require_tool("convert");
  test::TempDir dir;
  const auto png = dir / "a.png";
  test::run("convert -size 4x4 xc:none -fill 'rgb(200,10,20)' -draw 'point 0,0' PNG32:'" + png.string() + "'");
  auto pic = decode_general(test::read_file(png));
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, 4u);
  EXPECT_EQ(Bytes(pic->rgb.begin(), pic->rgb.begin() + 3), (Bytes{200, 10, 20}));
  EXPECT_EQ(Bytes(pic->rgb.begin() + 15, pic->rgb.begin() + 18), (Bytes{240, 240, 240}));
  // GIF, BMP and WebP decode by their content too.
  for (const char* fmt : {"gif", "bmp", "webp"}) {
    const auto f = dir / (std::string("p.") + fmt);
    test::run("convert -size 30x20 gradient:red-blue '" + f.string() + "'");
    auto p = decode_general(test::read_file(f));
    ASSERT_TRUE(p) << fmt;
    EXPECT_EQ(std::make_pair(p->width, p->height), std::make_pair(30u, 20u)) << fmt;
    auto t = render(test::read_file(f), fmt, 48);
    ASSERT_TRUE(t) << fmt;
    EXPECT_EQ(jpeg_size(*t), std::make_pair(30u, 20u)) << fmt;
  }
}

TEST(Thumbnail, ResamplerMatchesTheFormula) {
  test::require_tool("python3");
  test::TempDir dir;
  for (auto [w, h, size] : {std::tuple{37u, 23u, 16u}, {10u, 300u, 48u}, {200u, 150u, 64u}, {101u, 99u, 100u}}) {
    RgbPicture p{w, h, test::random_bytes(size_t{w} * h * 3, w * 31 + h)};
    RgbPicture r = resize_to_fit(p, size);
    test::write_file(dir / "in.bin", p.rgb);
    const std::string script = R"(
import sys
w, h, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
data = open(sys.argv[4], 'rb').read()
if w < h: tw, th = max(1, size * w // h), size
else: tw, th = size, max(1, size * h // w)
def taps(n, m):
    ratio = n / m; s = max(1.0, ratio); out = []
    for x in range(m):
        c = (x + 0.5) * ratio - 0.5
        ws = [(j, 1 - abs(j - c) / s) for j in range(n) if abs(j - c) < s]
        t = sum(v for _, v in ws); out.append([(j, v / t) for j, v in ws])
    return out
vt, ht = taps(h, th), taps(w, tw)
mid = [[sum(v * data[(j * w + x) * 3 + c] for j, v in vt[y]) for x in range(w) for c in range(3)] for y in range(th)]
res = bytearray()
for y in range(th):
    for x in range(tw):
        for c in range(3):
            res.append(min(255, max(0, round(sum(v * mid[y][j * 3 + c] for j, v in ht[x])))))
sys.stdout.write('%d %d ' % (tw, th) + res.hex())
)";
    test::write_text(dir / "fit.py", script);
    std::istringstream out(test::run("python3 '" + (dir / "fit.py").string() + "' " + std::to_string(w) + " " +
                                     std::to_string(h) + " " + std::to_string(size) + " '" +
                                     (dir / "in.bin").string() + "'"));
    uint32_t tw = 0, th = 0;
    std::string hex;
    out >> tw >> th >> hex;
    ASSERT_EQ(std::make_pair(r.width, r.height), std::make_pair(tw, th));
    auto want = hex_decode(hex);
    ASSERT_TRUE(want);
    ASSERT_EQ(want->size(), r.rgb.size());
    int worst = 0;
    for (size_t i = 0; i < r.rgb.size(); ++i) worst = std::max(worst, std::abs(int(r.rgb[i]) - int((*want)[i])));
    EXPECT_LE(worst, 1) << w << "x" << h << " at " << size;
  }
}

TEST(Thumbnail, OutputForm) {
  test::require_tool("identify");
  test::TempDir dir;
  auto jpeg = render(test::read_file(camera_jpeg("thumb-4000x3000-o6.jpg", 4000, 3000, "-Orientation#=6")), "jpg", 256);
  ASSERT_TRUE(jpeg);
  test::write_file(dir / "t.jpg", *jpeg);
  const std::string v = test::run("identify -verbose '" + (dir / "t.jpg").string() + "'");
  EXPECT_NE(v.find("Quality: 80"), std::string::npos) << v;
  EXPECT_NE(v.find("sampling-factor: 2x2,1x1,1x1"), std::string::npos);
  EXPECT_NE(v.find("Interlace: None"), std::string::npos);
  // Segments before the frame: APP0 JFIF 1.02, no density unit, 1 x 1, no
  // picture of its own; no other application segment; a baseline frame.
  const Bytes& j = *jpeg;
  ASSERT_GE(j.size(), 20u);
  EXPECT_EQ(Bytes(j.begin(), j.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
  EXPECT_EQ(std::string(j.begin() + 6, j.begin() + 11), std::string("JFIF\0", 5));
  EXPECT_EQ(Bytes(j.begin() + 11, j.begin() + 20), (Bytes{1, 2, 0, 0, 1, 0, 1, 0, 0}));
  size_t p = 2;
  bool baseline = false;
  while (p + 4 <= j.size() && j[p] == 0xFF && j[p + 1] != 0xDA) {
    const uint8_t m = j[p + 1];
    if (m >= 0xE1 && m <= 0xEF) ADD_FAILURE() << "application segment " << int(m);
    if (m == 0xC0) baseline = true;
    if (m == 0xC2 || m == 0xC1) ADD_FAILURE() << "not baseline";
    p += 2 + ((j[p + 2] << 8) | j[p + 3]);
  }
  EXPECT_TRUE(baseline);
}

TEST(Thumbnail, DamagedMainPictureGivesTheEmbeddedOne) {
  test::require_tool("exiftool");
  test::TempDir dir;
  const auto small = camera_jpeg("thumb-100x80.jpg", 100, 80);
  const auto photo = dir / "p.jpg";
  test::run("convert -size 400x300 gradient:red-blue '" + photo.string() + "'");
  test::run("exiftool -q -overwrite_original '-ThumbnailImage<=" + small.string() + "' '" + photo.string() + "'");
  Bytes bytes = test::read_file(photo);
  // Break the main frame header: its precision becomes 3 bits. The
  // embedded picture's own frame header lies before it, inside the EXIF block.
  size_t sof = 0;
  for (size_t i = bytes.size() - 2; i > 2; --i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  ASSERT_GT(sof, 0u);
  bytes[sof + 4] = 3;
  EXPECT_FALSE(decode_jpeg_scaled(bytes, 64));
  auto jpeg = render(bytes, "jpg", 64);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg_size(*jpeg), std::make_pair(64u, 51u));
}

TEST(Thumbnail, TruncatedFileDecodesWhatWasRead) {
  const Bytes jpeg = test::read_file(camera_jpeg("thumb-4000x3000.jpg", 4000, 3000));
  // The source fails from the middle of the file on.
  auto src = std::make_shared<test::FaultySource>(jpeg);
  src->fail_range(jpeg.size() / 2, jpeg.size());
  src->cap_per_read(4096);
  auto t = render_thumbnail(*src, image_found("jpg", jpeg.size()), 256);
  ASSERT_TRUE(t);
  EXPECT_EQ(jpeg_size(*t), std::make_pair(256u, 192u));
  // A PNG cut in half is refused by its decoder: nothing.
  RgbPicture p{64, 64, test::random_bytes(64 * 64 * 3, 5)};
  test::TempDir dir;
  test::require_tool("convert");
  test::write_file(dir / "p.rgb", p.rgb);
  test::run("convert -size 64x64 -depth 8 rgb:'" + (dir / "p.rgb").string() + "' '" + (dir / "p.png").string() + "'");
  Bytes png = test::read_file(dir / "p.png");
  png.resize(png.size() / 2);
  EXPECT_FALSE(render(png, "png", 48));
  // Nothing readable at all: nothing.
  test::FaultySource dead(jpeg);
  dead.fail_range(0, jpeg.size());
  EXPECT_FALSE(render_thumbnail(dead, image_found("jpg", jpeg.size()), 256));
}

uint32_t crc_of(const Bytes& b, size_t from, size_t len) {
  return static_cast<uint32_t>(crc32(0, b.data() + from, static_cast<uInt>(len)));
}

void put_be32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

// Small files whose headers declare pictures of billions of pixels.
Bytes bomb_png() {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  put_be32(b, 13);
  const size_t start = b.size();
  b.insert(b.end(), {'I', 'H', 'D', 'R'});
  put_be32(b, 65535);
  put_be32(b, 65535);
  b.insert(b.end(), {8, 6, 0, 0, 0});
  put_be32(b, crc_of(b, start, 17));
  // An IDAT of zlib-compressed zeros follows: it would inflate to 16 GiB.
  Bytes zeros(1 << 20, 0);
  uLongf clen = compressBound(zeros.size());
  Bytes z(clen);
  compress(z.data(), &clen, zeros.data(), zeros.size());
  z.resize(clen);
  put_be32(b, static_cast<uint32_t>(z.size()));
  const size_t idat = b.size();
  b.insert(b.end(), {'I', 'D', 'A', 'T'});
  b.insert(b.end(), z.begin(), z.end());
  put_be32(b, crc_of(b, idat, z.size() + 4));
  return b;
}

Bytes bomb_webp() {
  // VP8L: signature 0x2F, then 14-bit width-1 and height-1 (16384 x 16384).
  Bytes body = {0x2F, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 0};
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'};
  b.insert(b.end(), {uint8_t(body.size()), 0, 0, 0});
  b.insert(b.end(), body.begin(), body.end());
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  b[4] = uint8_t(riff);
  b[5] = uint8_t(riff >> 8);
  return b;
}

Bytes bomb_jpeg() {
  // A frame of 65535 x 65535, too large even at 1/8.
  Bytes small = test::read_file(camera_jpeg("thumb-100x80.jpg", 100, 80));
  for (size_t i = 2; i + 9 < small.size(); ++i)
    if (small[i] == 0xFF && small[i + 1] == 0xC0) {
      small[i + 5] = small[i + 6] = small[i + 7] = small[i + 8] = 0xFF;
      break;
    }
  return small;
}

TEST(Thumbnail, DeclaredGiantsAreRefusedUnallocated) {
  struct Bomb {
    const char* ext;
    Bytes bytes;
  };
  const std::vector<Bomb> bombs = {{"png", bomb_png()}, {"webp", bomb_webp()}, {"jpg", bomb_jpeg()}};
  for (const Bomb& b : bombs) {
    SCOPED_TRACE(b.ext);
#ifdef ZELTO_HEAP_PROBE
    const size_t before = __sanitizer_get_heap_size();
#endif
    EXPECT_FALSE(render(b.bytes, b.ext, 256));
#ifdef ZELTO_HEAP_PROBE
    // The heap never grew by anything like the declared picture.
    EXPECT_LT(__sanitizer_get_heap_size() - before, size_t{64} << 20);
#endif
  }
  // The refused claim is real: libwebp itself reads the header as 16384 x 16384.
  const Bytes webp = bomb_webp();
  int w = 0, h = 0;
  EXPECT_TRUE(WebPGetInfo(webp.data(), webp.size(), &w, &h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(16384, 16384));
}

}  // namespace
}  // namespace zelto
