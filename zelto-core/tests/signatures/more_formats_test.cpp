// The second cascade: its rows in order, the first matching row decides, and
// the rows of bzip2, icons and AIFF hold their whole condition so that a
// header with only their leading magic goes on.

#include "signatures/more_formats.hpp"

#include <gtest/gtest.h>

#include "signatures/probe.hpp"
#include "support/carve_builders.hpp"
#include "support/faulty_source.hpp"
#include "support/more_carve_builders.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

Bytes more_formats_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MoreFormats, RowsAreTriedInOrder) {
  std::vector<std::string_view> order;
  for (const auto& row : kMoreFormatRows) order.push_back(row.format);
  EXPECT_EQ(order, (std::vector<std::string_view>{"gzip", "bzip2", "Matroska", "Ogg", "RAR", "ELF", "TIFF", "ICO",
                                                  "registry hive", "event log", "MPEG-TS", "CAB", "deb", "SWF", "ASF",
                                                  "PST", "FLV", "JPEG 2000", "RTF", "MIDI", "AIFF", "zstd", "pcap",
                                                  "pcapng"}));
}

// Which row takes a header, and whether its handler then read the source:
// a row whose test holds decides even when its handler answers no match; a
// header that only shares a leading magic with rows 2, 8 or 21 is taken by
// no row and reads nothing.
TEST(MoreFormats, FirstMatchDecidesAndPartialMagicFallsThrough) {
  struct Case {
    std::string name;
    Bytes data;
    std::string row;  // "" when no row of either cascade takes it
    std::string want;
  };
  Bytes bz_no_magic = concat({more_formats_text("BZh91AY&SX"), random_bytes(500, 1)});
  Bytes bz_corrupt = concat({more_formats_text("BZh91AY&SY"), random_bytes(500, 2)});
  Bytes ico_zero = concat({Bytes{0, 0, 1, 0, 0, 0}, random_bytes(500, 3)});
  Bytes ico_64 = concat({Bytes{0, 0, 1, 0, 64, 0}, random_bytes(500, 4)});
  Bytes ico_bad = concat({Bytes{0, 0, 1, 0, 1, 0}, Bytes(16, 0xEE), random_bytes(500, 5)});
  Bytes form_other = aiff_file("AIFX", 500);
  Bytes form_aifc = aiff_file("AIFC", 500);
  // Transport packets whose first bytes spell a GIF header: the probe's own
  // GIF row decides, and it is never tried as a transport stream.
  Bytes ts_gif = ts_packets(40);
  std::copy_n("GIF89a", 6, ts_gif.begin());
  // TIFF magic before the icon row, PE before CAB and MIDI.
  const std::vector<Case> cases = {
      {"\"BZh9\" without the block magic", bz_no_magic, "", "none"},
      {"bzip2 magic with corrupt data", bz_corrupt, "bzip2", "none"},
      {"00 00 01 00 with image count 0", ico_zero, "", "none"},
      {"00 00 01 00 with image count 64", ico_64, "", "none"},
      {"an icon whose directory does not hold", ico_bad, "ICO", "none"},
      {"\"FORM\" of another kind", form_other, "", "none"},
      {"\"FORM\" AIFC", form_aifc, "AIFF", "aif 512 medium"},
      {"transport packets spelling GIF89a", ts_gif, "GIF", "none"},
      {"a byte 47 alone", concat({Bytes{0x47}, random_bytes(2000, 6)}), "MPEG-TS", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteSpan head = ByteSpan(c.data).first(kProbeHeaderBytes);
    const CascadeRow* first = first_matching(kProbeRows, head);
    const CascadeRow* more = first_matching(kMoreFormatRows, head);
    const std::string row = first ? std::string(first->format) : more ? std::string(more->format) : "";
    EXPECT_EQ(row, c.row);
    FaultySource src(c.data);
    EXPECT_EQ(describe(probe_signature(src, 0, head, 8ull << 30)), c.want);
    // Only a row's handler reads the source.
    if (c.row.empty()) EXPECT_EQ(src.reads(), 0u);
    else EXPECT_GT(src.reads(), 0u);
  }
}

}  // namespace
}  // namespace zelto::test
