#include "jpegscan/whole_decode.hpp"

#include <gtest/gtest.h>

#include "support/carve_builders.hpp"
#include "support/jpeg_photos.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

// Whether djpeg, libjpeg-turbo's own program, decodes the file with no error
// and no warning (its exit status is 2 on a warning, 1 on an error).
bool djpeg_decodes_cleanly(const std::filesystem::path& dir, const Bytes& jpeg) {
  const auto path = dir / "case.jpg";
  test::write_file(path, jpeg);
  return test::run("djpeg -outfile /dev/null " + test::shell_quoted(path) + " >/dev/null 2>&1; echo $?") == "0\n";
}

TEST(JpegWholeDecode, AgreesWithDjpegOnWholePiecedAndDamagedPictures) {
  test::require_tool("djpeg");
  test::TempDir dir;
  const Bytes progressive = test::cjpeg_photo(dir.path(), 320, 240, 3, "-progressive");
  const Bytes other = test::cjpeg_photo(dir.path(), 320, 240, 8, "-progressive");
  const Bytes magick = test::magick_photo(dir.path(), 300, 200, 5, "-interlace JPEG -quality 88");
  const size_t half = progressive.size() / 2;
  // The first half of one progressive picture and the second half of another
  // of the same size and settings: the scans' markers all line up.
  Bytes spliced(progressive.begin(), progressive.begin() + static_cast<ptrdiff_t>(half));
  spliced.insert(spliced.end(), other.begin() + static_cast<ptrdiff_t>(other.size() - half), other.end());
  // A cluster missing from the middle of the file.
  Bytes holed(progressive.begin(), progressive.begin() + static_cast<ptrdiff_t>(half));
  holed.insert(holed.end(), progressive.begin() + static_cast<ptrdiff_t>(half + 4096), progressive.end());
  Bytes huge = progressive;  // the frame says 60000 x 60000
  for (size_t i = 2; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC2) {
      huge[i + 5] = huge[i + 7] = 0xEA;
      huge[i + 6] = huge[i + 8] = 0x60;
      break;
    }
  struct Case {
    std::string name;
    Bytes jpeg;
    bool whole;
    // djpeg reads no further than the end marker: what follows it is not
    // its concern, and has no say there.
    bool djpeg_sees_it = true;
  };
  const Case cases[] = {
      {"cjpeg progressive", progressive, true},
      {"ImageMagick progressive", magick, true},
      {"progressive with restart markers", test::cjpeg_photo(dir.path(), 320, 240, 4, "-progressive -restart 2"), true},
      {"arithmetic-coded", test::cjpeg_photo(dir.path(), 320, 240, 6, "-arithmetic"), true},
      {"baseline", test::cjpeg_photo(dir.path(), 320, 240, 7, ""), true},
      {"cut short", Bytes(progressive.begin(), progressive.begin() + static_cast<ptrdiff_t>(half)), false},
      {"bytes after the end marker", test::concat({progressive, test::random_bytes(100, 1)}), false, false},
      {"halves of two pictures", spliced, false},
      {"a cluster missing", holed, false},
      {"no picture at all", test::random_bytes(5000, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_whole_decode(c.jpeg), c.whole ? WholeDecode::Whole : WholeDecode::Broken);
    if (c.djpeg_sees_it) EXPECT_EQ(djpeg_decodes_cleanly(dir.path(), c.jpeg), c.whole);
  }
  // A frame past the pixel limit is not decoded (nor allocated) at all.
  EXPECT_EQ(jpeg_whole_decode(huge), WholeDecode::Unchecked);
}

}  // namespace
}  // namespace zelto
