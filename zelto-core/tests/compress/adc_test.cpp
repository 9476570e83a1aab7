// The ADC decoder: hand-built codes for each rule, streams written by the
// independent encoder in support/apple_codecs.py, and damaged streams.

#include "compress/adc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;


std::string decode_text(const Bytes& in, size_t cap, size_t* made = nullptr) {
  Bytes out(cap, 0xEE);
  const size_t n = adc_decode(in, out);
  if (made) *made = n;
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(Adc, HandBuiltCodes) {
  const std::string truncated = std::string("erro de E/S: ") + kAdcTruncatedText;
  const std::string bad_ref = std::string("erro de E/S: ") + kAdcBadReferenceText;
  struct Case {
    const char* name;
    Bytes in;
    size_t cap;
    std::string want;   // the bytes made
    std::string error;  // or the error
  };
  const Case cases[] = {
      {"one literal and a two-byte copy at distance 0", {0x80, 'A', 0x00, 0x00}, 100, "AAAA", ""},
      {"a leading two-byte copy has nothing to copy", {0x00, 0x00}, 100, "", bad_ref},
      {"a leading three-byte copy neither", {0x40, 0x00, 0x00}, 100, "", bad_ref},
      {"a literal run cut short", {0x83, 'a', 'b'}, 100, "", truncated},
      {"a two-byte code without its second byte", {0x80, 'A', 0x04}, 100, "", truncated},
      {"a three-byte code with one byte of distance", {0x80, 'A', 0x41, 0x00}, 100, "", truncated},
      {"a three-byte code with no distance", {0x80, 'A', 0x41}, 100, "", truncated},
      {"distance equal to the output length", {0x81, 'a', 'b', 0x00, 0x02}, 100, "", bad_ref},
      {"two-byte distance uses the control byte's low bits", {0x81, 'a', 'b', 0x01, 0x00}, 100, "", bad_ref},
      {"three-byte copy overlaps its own output",
       {0x82, 'a', 'b', 'c', 0x42, 0x00, 0x02},
       100,
       "abcabcabc",
       ""},
      {"three-byte copy at a 16-bit distance",
       {0x83, 'w', 'x', 'y', 'z', 0x40, 0x00, 0x03},
       100,
       "wxyzwxyz",
       ""},
      {"longest literal run is 128 bytes", Bytes{0xFF}, 100, "", truncated},
      {"output full: the copy is cut", {0x80, 'A', 0x3C, 0x00}, 10, "AAAAAAAAAA", ""},
      {"output full: later codes are not read", {0x80, 'A', 0x00, 0x00, 0xFF}, 4, "AAAA", ""},
      {"empty input makes nothing", {}, 10, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    const std::string err = test::error_of([&] { got = decode_text(c.in, c.cap); });
    EXPECT_EQ(err, c.error);
    if (c.error.empty()) EXPECT_EQ(got, c.want);
  }
  // 128 literal bytes after 0xFF.
  Bytes run{0xFF};
  for (int i = 0; i < 128; ++i) run.push_back(static_cast<uint8_t>(i));
  size_t made = 0;
  decode_text(run, 1000, &made);
  EXPECT_EQ(made, 128u);
}

// Streams of the encoder written from the format's description: literal runs
// of 128 bytes, two- and three-byte copies, copies overlapping themselves.
TEST(Adc, DecodesTheIndependentEncodersStreams) {
  test::require_tool("python3");
  const fs::path dir = test::cached_fixture(
      "adc-streams", {"zelto-core/tests/support/apple_codecs.py"}, [](const fs::path&, const fs::path& out) {
        fs::create_directories(out);
        test::run("python3 '" + (test::source_dir() / "zelto-core/tests/support/apple_codecs.py").string() +
                  "' adc '" + out.string() + "'");
      });
  for (const char* name : {"text", "noise", "runs", "one"}) {
    SCOPED_TRACE(name);
    const Bytes in = test::read_file(dir / (std::string(name) + ".adc"));
    const Bytes want = test::read_file(dir / (std::string(name) + ".raw"));
    // Exactly sized, with room to spare (the stream ends with its input), and
    // cut short (a prefix).
    for (size_t cap : {want.size(), want.size() + 100, want.size() / 2}) {
      Bytes out(cap);
      const size_t n = adc_decode(in, out);
      ASSERT_EQ(n, std::min(cap, want.size()));
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), want.begin()));
    }
    // Every cut of the stream either ends cleanly between codes with a prefix
    // of the plaintext, or fails as truncated; never anything else.
    for (size_t cut = 0; cut < in.size(); cut += 1 + in.size() / 300) {
      Bytes out(want.size());
      size_t n = 0;
      const std::string err =
          test::error_of([&] { n = adc_decode(ByteSpan(in.data(), cut), out); });
      if (!err.empty()) {
        EXPECT_EQ(err, std::string("erro de E/S: ") + kAdcTruncatedText) << cut;
      } else {
        ASSERT_LE(n, want.size());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), want.begin())) << cut;
      }
    }
  }
}

}  // namespace
}  // namespace zelto
