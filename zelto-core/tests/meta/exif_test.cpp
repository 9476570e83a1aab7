// The EXIF reader: blocks written by exiftool in both byte orders checked
// against exiftool's own reading (-n), a table of the reader's edge cases on
// blocks built field by field, and hostile blocks.

#include "meta/exif.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/exif_builder.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::TiffBuilder;

// Each read starts from a fresh MediaMetadata, so nothing carries over from one block to the next
// and two results can be compared whole with ==.
MediaMetadata read_of(const Bytes& jpeg) {
  MediaMetadata md;
  read_exif(jpeg, md);
  return md;
}

// Keeps the order of the rows and any repeats, so a comparison with a vector checks how many rows
// a label got and in what order; an absent label gives an empty vector.
std::vector<std::string> values_of(const MediaMetadata& md, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& [l, v] : md.fields)
    if (l == label) out.push_back(v);
  return out;
}

// Seconds since 1970 of a UTC wall-clock time, by the C library.
int64_t timegm_of(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: May 2021 goes in as 121 and 4. timegm then
  // reads the fields as UTC, so the result does not depend on the time zone of the machine running
  // the test.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

// A small real JPEG with camera tags, a GPS position, orientation 6 and an
// embedded thumbnail, written by exiftool in the given byte order.
std::filesystem::path exiftool_jpeg(const test::TempDir& dir, const std::string& order) {
  test::require_tool("exiftool");
  test::require_tool("convert");
  // The byte order is part of the name, so the II and MM photos can lie side by side in one
  // directory; the thumbnail is written again with the same name on each call.
  const auto base = dir / ("photo-" + order + ".jpg");
  const auto thumb = dir / "thumb.jpg";
  test::run("convert -size 80x60 gradient:red-blue '" + base.string() + "'");
  test::run("convert -size 32x24 gradient:green-yellow '" + thumb.string() + "'");
  // `-Orientation#=6` stores the number itself rather than looking up a description, and `<=`
  // takes the thumbnail's bytes from the file. The coordinates are given without sign; the S and W
  // references carry the hemisphere.
  test::run("exiftool -q -overwrite_original -ExifByteOrder=" + order +
            " -Make='VENDOR CORPORATION' -Model='VENDOR D7' '-DateTimeOriginal=2021:05:03 14:22:01'"
            " -GPSLatitude=23.55051944 -GPSLatitudeRef=S -GPSLongitude=46.63330556 -GPSLongitudeRef=W"
            " -GPSAltitude=760 -Orientation#=6 -ExposureTime=0.004 -FNumber=2.8 -ISO=200 -FocalLength=35"
            " -LensModel='Lens 35' '-ThumbnailImage<=" +
            thumb.string() + "' '" + base.string() + "'");
  return base;
}

TEST(Exif, AgreesWithExiftoolInBothByteOrders) {
  test::TempDir dir;
  std::vector<MediaMetadata> reads;
  for (std::string order : {"II", "MM"}) {
    SCOPED_TRACE(order);
    const auto path = exiftool_jpeg(dir, order);
    const Bytes bytes = test::read_file(path);
    // The block really is in the asked order.
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin("Exif"), std::end("Exif") - 1);
    ASSERT_NE(at, bytes.end());
    // "Exif" is followed by two NULs, so the TIFF header begins 6 bytes after the match, and its
    // first two bytes are the byte order mark, II or MM.
    EXPECT_EQ(std::string(at + 6, at + 8), order);

    // -n asks for plain numbers instead of formatted text, and -j prints an array with one object
    // per file, hence the [0].
    const auto tool = nlohmann::json::parse(test::run(
        "exiftool -n -j -Make -Model -Orientation -GPSLatitude -GPSLongitude -GPSAltitude -ExposureTime -FNumber "
        "-ISO -FocalLength -ImageWidth -ImageHeight '" + path.string() + "'"))[0];
    MediaMetadata md = read_of(bytes);
    EXPECT_EQ(md.camera, tool["Model"].get<std::string>());  // the make's first word starts the model
    EXPECT_EQ(md.orientation, tool["Orientation"].get<int>());
    // An ASSERT, since the next lines dereference the optional; an EXPECT would carry on into an
    // empty one.
    ASSERT_TRUE(md.gps);
    EXPECT_NEAR(md.gps->first, tool["GPSLatitude"].get<double>(), 1e-6);
    EXPECT_NEAR(md.gps->second, tool["GPSLongitude"].get<double>(), 1e-6);
    EXPECT_EQ(values_of(md, "Altitude"), std::vector<std::string>{"760 m"});
    // The tool gives the exposure as a decimal: 1 / 0.004 is about 250, and lround removes the
    // floating-point remainder, so the expected text is "1/250 s".
    EXPECT_EQ(values_of(md, "Exposição"),
              std::vector<std::string>{"1/" + std::to_string(std::lround(1 / tool["ExposureTime"].get<double>())) + " s"});
    EXPECT_EQ(values_of(md, "Abertura"), std::vector<std::string>{"f/2.8"});
    EXPECT_EQ(values_of(md, "ISO"), std::vector<std::string>{std::to_string(tool["ISO"].get<int>())});
    EXPECT_EQ(values_of(md, "Distância focal"), std::vector<std::string>{"35 mm"});
    EXPECT_EQ(values_of(md, "Lente"), std::vector<std::string>{"Lens 35"});
    ASSERT_TRUE(md.px);
    EXPECT_EQ(md.px->first, tool["ImageWidth"].get<uint32_t>());
    EXPECT_EQ(md.px->second, tool["ImageHeight"].get<uint32_t>());
    // The tag written holds no time zone; the reader is expected to take the wall-clock time as if
    // it were UTC.
    EXPECT_EQ(md.taken, timegm_of(2021, 5, 3, 14, 22, 1));
    EXPECT_EQ(values_of(md, "Foto tirada em"), std::vector<std::string>{"2021-05-03T14:22:01"});

    // The embedded picture is the very bytes exiftool stored.
    const std::string stored = test::run("exiftool -b -ThumbnailImage '" + path.string() + "'");
    auto embedded = find_exif_segment(bytes);
    ASSERT_TRUE(embedded);
    EXPECT_EQ(std::string(embedded->begin(), embedded->end()), stored);
    reads.push_back(md);
  }
  // Same content, same rows, whatever the order.
  EXPECT_EQ(reads[0], reads[1]);
}

// One case of the table: a block built in both orders, a check on what is read.
struct Case {
  const char* name;
  // Runs once per byte order, each time on a new builder; the entries must be made by the builder
  // passed in, since that one holds the order.
  std::function<void(TiffBuilder&)> fill;
  std::function<void(const MediaMetadata&)> check;
  // Size of the JPEG frame; only the first case sets it, the others leave both at 0.
  uint16_t width = 0, height = 0;
};

TEST(Exif, EdgeCases) {
  const std::vector<Case> cases = {
      {"frame header after the EXIF block: px from the frame, EXIF row first",
       [](TiffBuilder& t) {
         // Width as LONG and height as SHORT: the two sizes may differ in type and must still form
         // one row.
         t.exif = {t.long_(40962, 4000), t.short_(40963, 3000)};
       },
       [](const MediaMetadata& md) {
         // The EXIF size is met first and gives its row, then the frame gives a second row and
         // replaces px: 4000 × 3000 ends as 640 × 480.
         EXPECT_EQ(md.px, std::make_pair(640u, 480u));
         std::vector<std::string> want = {"4000 × 3000 px", "640 × 480 px"};
         EXPECT_EQ(values_of(md, "Dimensões"), want);
       },
       640, 480},
      {"make's first word matches the model",
       [](TiffBuilder& t) { t.ifd0 = {t.ascii(271, "VENDOR CORPORATION"), t.ascii(272, "VENDOR D7")}; },
       [](const MediaMetadata& md) { EXPECT_EQ(md.camera, "VENDOR D7"); }},
      {"model without the make's word",
       [](TiffBuilder& t) { t.ifd0 = {t.ascii(271, "Vendor"), t.ascii(272, "Z5")}; },
       [](const MediaMetadata& md) { EXPECT_EQ(md.camera, "Vendor Z5"); }},
      {"empty model gives the make",
       [](TiffBuilder& t) { t.ifd0 = {t.ascii(271, "Vendor"), t.ascii(272, "")}; },
       [](const MediaMetadata& md) {
         EXPECT_EQ(md.camera, "Vendor");
         EXPECT_TRUE(values_of(md, "Modelo da câmera").empty());
       }},
      {"a zero date keeps the row, sets no time",
       [](TiffBuilder& t) { t.exif = {t.ascii(36867, "0000:00:00 00:00:00")}; },
       [](const MediaMetadata& md) {
         EXPECT_FALSE(md.taken);
         EXPECT_EQ(values_of(md, "Foto tirada em"), std::vector<std::string>{"0000-00-00T00:00:00"});
       }},
      {"exposure forms",
       [](TiffBuilder& t) {
         // Four entries with the same tag must give three rows: 1/250 stays a fraction, 30/1 and
         // 0/1 are written as decimals, and 1/0 has no value and leaves no row.
         t.exif = {t.rationals(33434, {{1, 250}}), t.rationals(33434, {{30, 1}}), t.rationals(33434, {{0, 1}}),
                   t.rationals(33434, {{1, 0}})};
       },
       [](const MediaMetadata& md) {
         std::vector<std::string> want = {"1/250 s", "30.0 s", "0.0 s"};
         EXPECT_EQ(values_of(md, "Exposição"), want);
       }},
      {"southern and western position",
       [](TiffBuilder& t) {
         // Degrees, minutes and seconds as fractions: 187/100 is 1.87 seconds, so the latitude is
         // 23 + 33/60 + 1.87/3600 = 23.550519, made negative by the S. The longitude, 46 + 37/60 +
         // 59.9/3600 = 46.633306, is made negative by the W in the same way.
         t.gps = {t.ascii(1, "S"), t.rationals(2, {{23, 1}, {33, 1}, {187, 100}}), t.ascii(3, "W"),
                  t.rationals(4, {{46, 1}, {37, 1}, {599, 10}}), t.ascii(29, "2021:05:03")};
       },
       [](const MediaMetadata& md) {
         ASSERT_TRUE(md.gps);
         EXPECT_NEAR(md.gps->first, -(23 + 33 / 60.0 + 1.87 / 3600), 1e-12);
         EXPECT_NEAR(md.gps->second, -(46 + 37 / 60.0 + 59.9 / 3600), 1e-12);
         EXPECT_EQ(values_of(md, "Localização (GPS)"), std::vector<std::string>{"-23.550519, -46.633306"});
         // The date row comes at once, before the position's.
         ASSERT_GE(md.fields.size(), 2u);
         EXPECT_EQ(md.fields[0], LabelledText("Data do GPS", "2021-05-03"));
       }},
      {"position 0, 0 is none",
       [](TiffBuilder& t) {
         // The altitude of 100/1 is valid in itself, but without an accepted position it must give
         // no row.
         t.gps = {t.rationals(2, {{0, 1}, {0, 1}, {0, 1}}), t.rationals(4, {{0, 1}, {0, 1}, {0, 1}}),
                  t.rationals(6, {{100, 1}})};
       },
       [](const MediaMetadata& md) {
         EXPECT_FALSE(md.gps);
         EXPECT_TRUE(values_of(md, "Altitude").empty());
       }},
      {"latitude 91 is refused",
       [](TiffBuilder& t) {
         // The longitude of 10 degrees is in range, so the latitude beyond 90 alone must cost the
         // whole position.
         t.gps = {t.rationals(2, {{91, 1}, {0, 1}, {0, 1}}), t.rationals(4, {{10, 1}, {0, 1}, {0, 1}})};
       },
       [](const MediaMetadata& md) { EXPECT_FALSE(md.gps); }},
      {"a zero denominator in a coordinate",
       [](TiffBuilder& t) {
         // Only the minutes are 0/0; one unusable part drops the whole position rather than
         // counting as zero.
         t.gps = {t.rationals(2, {{10, 1}, {0, 0}, {0, 1}}), t.rationals(4, {{10, 1}, {0, 1}, {0, 1}})};
       },
       [](const MediaMetadata& md) { EXPECT_FALSE(md.gps); }},
      {"trailing NULs go, NULs before spaces stay",
       [](TiffBuilder& t) {
         // The length 9 is given because a std::string made from the literal alone would end at
         // the first NUL. In the first text the NULs are last and go, then the spaces before them;
         // in the second the spaces are last and go, but the three NULs now at the end stay.
         t.ifd0 = {t.raw_text(315, std::string("word  \0\0\0", 9)), t.raw_text(33432, std::string("word\0\0\0  ", 9))};
       },
       [](const MediaMetadata& md) {
         EXPECT_EQ(values_of(md, "Autor"), std::vector<std::string>{"word"});
         // Seven bytes: the four letters and the three NULs that stood before the spaces.
         EXPECT_EQ(values_of(md, "Copyright"), std::vector<std::string>{std::string("word\0\0\0", 7)});
       }},
      {"orientation of another type reads as 1",
       [](TiffBuilder& t) { t.ifd0 = {t.ascii(274, "6")}; },
       [](const MediaMetadata& md) { EXPECT_EQ(md.orientation, 1); }},
      {"orientation as LONG",
       [](TiffBuilder& t) { t.ifd0 = {t.long_(274, 8)}; },
       [](const MediaMetadata& md) { EXPECT_EQ(md.orientation, 8); }},
  };
  for (const Case& c : cases) {
    MediaMetadata first;
    // Little-endian comes first and fills `first`; the big-endian pass is then compared with it,
    // so a case fails if the orders differ even in a field its own check does not look at.
    for (bool be : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (be ? " (MM)" : " (II)"));
      TiffBuilder t(be);
      c.fill(t);
      MediaMetadata md = read_of(test::jpeg_with_exif(t.build(), c.width, c.height));
      c.check(md);
      if (!be) first = md;
      else EXPECT_EQ(md, first);
    }
  }
}

TEST(Exif, FrameBeforeBlockGivesOneDimensionsRow) {
  TiffBuilder t(false);
  t.exif = {t.long_(40962, 4000), t.long_(40963, 3000)};
  Bytes exif_jpeg = test::jpeg_with_exif(t.build(), 640, 480);
  // Move the frame header (19 bytes before FF D9) in front of the APP1.
  Bytes frame(exif_jpeg.end() - 21, exif_jpeg.end() - 2);
  // The new file is put together as start marker, frame header, the rest up to where the frame
  // was, and end marker. The copy starts at byte 2 and stops 21 bytes before the end, so neither
  // marker nor the frame appears twice.
  Bytes j = {0xFF, 0xD8};
  j.insert(j.end(), frame.begin(), frame.end());
  j.insert(j.end(), exif_jpeg.begin() + 2, exif_jpeg.end() - 21);
  j.insert(j.end(), {0xFF, 0xD9});
  MediaMetadata md = read_of(j);
  EXPECT_EQ(md.px, std::make_pair(640u, 480u));
  // With the frame read first, the EXIF size of 4000 × 3000 neither replaces px nor adds a row,
  // unlike the first case of the table, where the block comes first and both rows remain.
  EXPECT_EQ(values_of(md, "Dimensões"), std::vector<std::string>{"640 × 480 px"});
}

TEST(Exif, DatesAndDays) {
  EXPECT_EQ(format_exif_date("2021:05:03 14:22:01"), "2021-05-03T14:22:01");
  EXPECT_EQ(format_exif_date("2021-05-03"), "2021-05-03");
  // Cut points inside a character of several bytes: left as it is.
  const std::string odd = "2021:05:0\xC3\xA9 14:22:01";
  // The date part is the first ten bytes, and here bytes 9 and 10 are the two halves of one
  // character; cutting there would leave invalid UTF-8 on both sides.
  EXPECT_EQ(format_exif_date(odd), odd);
  // 1970-01-01 must give day 0 and 1969-12-31 day -1; 2000-02-29 exists only because a century
  // divisible by 400 is a leap year, and 1600 lies far before the epoch.
  for (auto [y, m, d] : {std::tuple{1970, 1u, 1u}, {2000, 2u, 29u}, {1969, 12u, 31u}, {2021, 5u, 3u}, {1600, 3u, 1u}})
    EXPECT_EQ(days_from_civil(y, m, d) * 86400, timegm_of(y, static_cast<int>(m), static_cast<int>(d), 0, 0, 0));
  // Days past the month's end run on.
  EXPECT_EQ(days_from_civil(2021, 2, 31), days_from_civil(2021, 3, 3));
}

TEST(Exif, EmbeddedPictureBounds) {
  TiffBuilder t(true);
  t.ifd0 = {t.ascii(271, "V")};
  t.thumbnail = Bytes(100, 0xAB);
  Bytes tiff = t.build();
  auto pic = find_exif_segment(test::jpeg_with_exif(tiff));
  ASSERT_TRUE(pic);
  EXPECT_EQ(*pic, Bytes(100, 0xAB));
  // Cut the block so that the picture runs past its end.
  Bytes cut(tiff.begin(), tiff.end() - 1);
  // One byte short is enough: the picture must be refused whole, not returned with 99 bytes.
  EXPECT_FALSE(find_exif_segment(test::jpeg_with_exif(cut)));
  // No IFD1.
  t.thumbnail.clear();
  EXPECT_FALSE(find_exif_segment(test::jpeg_with_exif(t.build())));
}

TEST(Exif, HostileBlocksEndWithoutFault) {
  // An IFD claiming 60,000 entries of which 300 are there: the first 200 count.
  TiffBuilder t(false);
  // A little-endian TIFF header: the order mark, the number 42 and the offset 8, which places the
  // first IFD right after these eight bytes.
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  t.put16(tiff, 60000);
  for (int i = 0; i < 300; ++i) {
    // Each entry takes 12 bytes: tag, type 2 (ASCII), count 2, and the value. The text "a" with
    // its NUL fits the four value bytes, so it is stored in place and no offset is followed.
    t.put16(tiff, 305);
    t.put16(tiff, 2);
    t.put32(tiff, 2);
    tiff.insert(tiff.end(), {'a', 0, 0, 0});
  }
  TiffData td{tiff, false};
  // Both the claimed 60,000 and the 300 present exceed the limit, so it is the limit that stops
  // the reading, not the end of the data.
  EXPECT_EQ(read_ifd(td, 8).size(), kMaxIfdEntries);
  MediaMetadata md = read_of(test::jpeg_with_exif(tiff));
  EXPECT_EQ(values_of(md, "Software").size(), kMaxIfdEntries);

  // Offsets past the end, sub-IFD pointers to nowhere, huge counts.
  TiffBuilder h(true);
  // The offsets lie close to the top of the 32-bit range, where adding a length could wrap round
  // to a small number and pass a bounds check. The 271 entry pairs a small offset, 9, with a count
  // of 0xFFFFFFFF, so there it is the length that does not fit.
  h.ifd0 = {h.long_(34665, 0xFFFFFFF0), h.long_(34853, 0x7FFFFFFF), test::TiffEntry{271, 2, 0xFFFFFFFF, {0, 0, 0, 9}},
            test::TiffEntry{33434, 5, 1, {0xFF, 0xFF, 0xFF, 0xF0}}};
  Bytes hostile = test::jpeg_with_exif(h.build(), 100, 100);
  EXPECT_NO_THROW(read_of(hostile));

  // Truncation at every byte of a full block, thumbnail included.
  TiffBuilder full(false);
  full.ifd0 = {full.ascii(271, "Vendor"), full.ascii(272, "Z5"), full.short_(274, 6)};
  full.exif = {full.ascii(36867, "2021:05:03 14:22:01"), full.rationals(33434, {{1, 250}})};
  full.gps = {full.ascii(1, "S"), full.rationals(2, {{23, 1}, {33, 1}, {187, 100}})};
  full.thumbnail = Bytes(64, 1);
  const Bytes whole = test::jpeg_with_exif(full.build(), 64, 48);
  // n runs from the empty input to the whole file, both included. Most cuts have no expected
  // result: the loop passes if neither reader throws or crashes.
  for (size_t n = 0; n <= whole.size(); ++n) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    MediaMetadata m;
    read_exif(cut, m);
    find_exif_segment(cut);
    // The start marker, a segment marker and its length already take six bytes, so a shorter input
    // cannot hold any metadata and the result must stay as constructed.
    if (n < 6) EXPECT_EQ(m, MediaMetadata{});
  }
  // Inside a block whose segment length still claims everything, the
  // walk stops at the segment end; cutting inside the TIFF data instead
  // (segment length kept consistent) reads fewer rows but never faults.
  const Bytes tiff_full = full.build();
  for (size_t n = 0; n <= tiff_full.size(); ++n) {
    Bytes cut(tiff_full.begin(), tiff_full.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes j = test::jpeg_with_exif(cut);
    MediaMetadata m;
    read_exif(j, m);
    find_exif_segment(j);
  }
}

}  // namespace
}  // namespace zelto
