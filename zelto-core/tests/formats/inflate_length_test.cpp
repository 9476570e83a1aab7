// inflate_stream_length against Python's zlib, an independent reading of the
// same streams: where the stream ends, the CRC-32 and the length of what it
// inflates to, over raw and zlib framing, whole, cut and corrupt.

#include <gtest/gtest.h>

#include <sstream>

#include "formats/more_finders.hpp"
#include "support/carve_builders.hpp"
#include "support/ewf_builder.hpp"
#include "support/faulty_source.hpp"
#include "support/more_carve_builders.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

constexpr const char* kOracle = R"PY(
import sys, zlib
# Arguments: pairs of a file and its framing; one answer line per pair.
args = sys.argv[1:]
for path, framing in zip(args[0::2], args[1::2]):
    data = open(path, 'rb').read()
    d = zlib.decompressobj(-15 if framing == 'raw' else 15)
    try:
        out = d.decompress(data)
        if d.eof:
            print(len(data) - len(d.unused_data), zlib.crc32(out), len(out))
        else:
            print('fail')
    except zlib.error:
        print('fail')
)PY";

std::string ours(const Bytes& data, DeflateFraming framing) {
  const auto got = inflate_stream_length(MemorySource(data), 0, 1ull << 30, framing);
  if (!got) return "fail";
  return std::to_string(got->compressed) + " " + std::to_string(got->crc32) + " " + std::to_string(got->inflated);
}

TEST(InflateLength, AgreesWithPythonZlib) {
  require_tool("python3");
  TempDir tmp;
  write_text(tmp / "oracle.py", kOracle);
  const Bytes words = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "linha " + std::to_string(i) + " do arquivo\n";
    return Bytes(s.begin(), s.end());
  }();
  const Bytes noise = random_bytes(300 << 10, 21);
  const Bytes zeros(3 << 20, 0);  // inflates far past one output buffer
  struct Stream {
    std::string name;
    Bytes data;
  };
  std::vector<Stream> streams;
  for (const auto& [name, plain] : std::vector<std::pair<std::string, Bytes>>{
           {"text", words}, {"noise", noise}, {"zeros", zeros}, {"empty", Bytes{}}}) {
    for (const bool raw : {true, false}) {
      const Bytes packed = raw ? deflate_raw(plain) : zlib_compress(plain);
      const std::string tag = name + (raw ? " raw" : " zlib");
      streams.push_back({tag, packed});
      streams.push_back({tag + " then noise", concat({packed, random_bytes(5000, 22)})});
      streams.push_back({tag + " cut", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2))});
      Bytes bad = packed;
      if (bad.size() > 4) bad[bad.size() / 3] ^= 0xA5;
      streams.push_back({tag + " corrupt", bad});
    }
  }
  // One run of the oracle over every stream.
  std::string args;
  for (size_t i = 0; i < streams.size(); ++i) {
    const auto path = tmp / ("s" + std::to_string(i) + ".bin");
    write_file(path, streams[i].data);
    args += " " + path.string() + (streams[i].name.find(" raw") != std::string::npos ? " raw" : " zlib");
  }
  std::istringstream want(run("python3 " + (tmp / "oracle.py").string() + args));
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    std::string line;
    ASSERT_TRUE(std::getline(want, line));
    EXPECT_EQ(ours(s.data, s.name.find(" raw") != std::string::npos ? DeflateFraming::Raw : DeflateFraming::Zlib),
              line);
  }
}

TEST(InflateLength, InputLimitAndReadErrors) {
  const Bytes packed = deflate_raw(random_bytes(200 << 10, 23));
  const MemorySource src(packed);
  // Only the input is limited, checked after each 64 KiB block.
  EXPECT_FALSE(inflate_stream_length(src, 0, 100 << 10, DeflateFraming::Raw));
  EXPECT_TRUE(inflate_stream_length(src, 0, packed.size(), DeflateFraming::Raw));
  FaultySource bad(packed);
  bad.fail_range(packed.size() - 10, 1);
  EXPECT_FALSE(inflate_stream_length(bad, 0, 1ull << 30, DeflateFraming::Raw));
  // Short reads change nothing.
  FaultySource slow(packed);
  slow.cap_per_read(1000);
  EXPECT_EQ(inflate_stream_length(slow, 0, 1ull << 30, DeflateFraming::Raw),
            inflate_stream_length(src, 0, 1ull << 30, DeflateFraming::Raw));
}

// A stream that inflates far beyond its own size is sized only within the
// output limit: a crafted one would otherwise hold its probe for hours.
TEST(InflateLength, OutputLimitStopsABomb) {
  TempDir dir;
  run("head -c 33554432 /dev/zero | gzip -9 > '" + (dir / "z.gz").string() + "'");
  run("head -c 33554432 /dev/zero | bzip2 -9 > '" + (dir / "z.bz2").string() + "'");
  const Bytes gz = read_file(dir / "z.gz"), bz = read_file(dir / "z.bz2");
  ASSERT_LT(gz.size(), 64u << 10);
  ASSERT_LT(bz.size(), 4u << 10);
  // The gzip member's deflate data starts after its 10-byte header (no name:
  // read from a pipe).
  const MemorySource deflated(Bytes(gz.begin() + 10, gz.end()));
  const MemorySource bzipped(bz);
  struct Case {
    uint64_t output_limit;
    bool sized;
  } cases[] = {{1u << 20, false}, {16u << 20, false}, {32u << 20, true}, {limits::kMaxCarveInflatedBytes, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output_limit);
    const auto inflated = inflate_stream_length(deflated, 0, 1ull << 30, DeflateFraming::Raw, c.output_limit);
    EXPECT_EQ(inflated.has_value(), c.sized);
    if (inflated) {
      EXPECT_EQ(inflated->inflated, 32u << 20);
      EXPECT_EQ(inflated->compressed, gz.size() - 18);  // header and 8-byte trailer
    }
    const auto bz_len = bzip2_stream_length(bzipped, 0, 1ull << 30, c.output_limit);
    EXPECT_EQ(bz_len.has_value(), c.sized);
    if (bz_len) EXPECT_EQ(*bz_len, bz.size());
  }
}

}  // namespace
}  // namespace zelto::test
