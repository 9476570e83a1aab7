// AAC frames read to their end: every frame ffmpeg's encoder writes in many
// settings against the length its ADTS header gives; hand-made frames for
// the syntax ffmpeg does not write (program configuration and data stream
// elements, pulses, long-term prediction, escapes past their limit); cut,
// damaged and foreign bytes; and the AudioSpecificConfig forms.

#include "mp4rebuild/aac_frame.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "mp4rebuild/aac_codebooks.hpp"
#include "mp4rebuild/video_builder.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace aac_frame_test {
namespace {

namespace fs = std::filesystem;
using test::BitWriter;

constexpr const char* kRecipe = "zelto-core/tests/mp4rebuild/make_aac.sh";

fs::path aac_streams() {
  return test::cached_fixture("aac-streams.aac", {kRecipe}, [](const fs::path&, const fs::path& out) {
    test::require_tool("ffmpeg");
    test::run("sh " + test::shell_quoted(test::source_dir() / kRecipe) + " " + test::shell_quoted(out));
  });
}

// One ADTS frame: the configuration its header gives, where its payload
// lies in the file and how long it is.
struct AdtsFrame {
  AacConfig config;
  size_t at = 0, size = 0;
};

std::vector<AdtsFrame> adts_frames(const Bytes& f) {
  std::vector<AdtsFrame> out;
  for (size_t pos = 0; pos + 7 <= f.size();) {
    EXPECT_TRUE(f[pos] == 0xFF && (f[pos + 1] & 0xF6) == 0xF0) << "no ADTS header at " << pos;
    if (f[pos] != 0xFF) break;
    const size_t header = (f[pos + 1] & 1) ? 7 : 9;  // without or with a CRC
    const size_t len = ((f[pos + 3] & 3u) << 11) | (size_t{f[pos + 4]} << 3) | (f[pos + 5] >> 5);
    AdtsFrame a;
    a.config.object_type = static_cast<uint8_t>((f[pos + 2] >> 6) + 1);
    a.config.sampling_index = static_cast<uint8_t>((f[pos + 2] >> 2) & 15);
    a.config.sample_rate = aac_tables::kSampleRates[a.config.sampling_index];
    a.config.channel_config = static_cast<uint8_t>(((f[pos + 2] & 1) << 2) | (f[pos + 3] >> 6));
    a.at = pos + header;
    a.size = len - header;
    out.push_back(a);
    pos += len;
  }
  return out;
}

TEST(AacFrames, EveryFfmpegFrameEndsWhereItsHeaderSays) {
  test::require_tool("ffmpeg");
  const Bytes file = test::read_file(aac_streams());
  const auto frames = adts_frames(file);
  ASSERT_GT(frames.size(), 300u);
  std::set<unsigned> rates, layouts, profiles;
  // The frames of one setting, back to back as an MP4 chunk holds them.
  Bytes chunk;
  std::vector<uint32_t> sizes;
  const auto check_chunk = [&](const AacConfig& c) {
    SCOPED_TRACE("a chunk of " + std::to_string(sizes.size()) + " frames");
    EXPECT_EQ(aac_frame_sizes(chunk, c, sizes.size()), sizes);
    EXPECT_FALSE(aac_frame_sizes(chunk, c, sizes.size() - 1));  // one frame more than allowed
    Bytes padded = chunk;
    padded.resize(padded.size() + 5, 0);
    EXPECT_EQ(aac_frame_sizes(padded, c, sizes.size()), sizes);
    padded.push_back(1);
    EXPECT_FALSE(aac_frame_sizes(padded, c, sizes.size() + 1));
    // Another channel layout's frames are not these.
    AacConfig other = c;
    other.channel_config = c.channel_config == 1 ? 2 : 1;
    EXPECT_FALSE(aac_frame_sizes(chunk, other, sizes.size()));
    chunk.clear();
    sizes.clear();
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    const AdtsFrame& a = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i) + " at " + std::to_string(a.at));
    rates.insert(a.config.sampling_index);
    layouts.insert(a.config.channel_config);
    profiles.insert(a.config.object_type);
    // Read on into what follows (the next header): it stops at its own end.
    EXPECT_EQ(aac_frame_length(ByteSpan(file).subspan(a.at), a.config), a.size);
    if (i < 3 || a.size < 40) {
      // Cut anywhere, it never ends early nor reads past its bytes.
      for (size_t n = 0; n < a.size; ++n) ASSERT_FALSE(aac_frame_length(ByteSpan(file).subspan(a.at, n), a.config));
    }
    if (!chunk.empty() && !(frames[i - 1].config == a.config)) check_chunk(frames[i - 1].config);
    chunk.insert(chunk.end(), file.begin() + static_cast<std::ptrdiff_t>(a.at),
                 file.begin() + static_cast<std::ptrdiff_t>(a.at + a.size));
    sizes.push_back(static_cast<uint32_t>(a.size));
  }
  check_chunk(frames.back().config);
  // What the recipe asked of ffmpeg: every band table, one to eight
  // channels, LC and Main.
  EXPECT_EQ(rates, (std::set<unsigned>{0, 2, 3, 4, 5, 6, 7, 8, 10, 11}));
  EXPECT_EQ(layouts, (std::set<unsigned>{1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(profiles, (std::set<unsigned>{1, 2}));
}

// Hand-made frames, bit by bit from the syntax, for what ffmpeg does not
// write, and their damaged forms.
AacConfig config_of(uint8_t object, uint8_t channels) { return AacConfig{object, 3, 48000, channels}; }

// An individual channel stream of one long window whose first band (four
// values at 48 kHz) uses `book`, then `tail` writes its pulse, noise shaping
// and gain control flags and its spectral data.
void long_stream(BitWriter& w, unsigned max_sfb, unsigned book, const std::function<void(BitWriter&)>& tail,
                 const std::function<void(BitWriter&)>& prediction = {}) {
  w.bits(100, 8);                               // global_gain
  w.bit(0).bits(0, 2).bit(0).bits(max_sfb, 6);  // reserved, ONLY_LONG, window shape, max_sfb
  if (prediction)
    w.bit(1), prediction(w);
  else
    w.bit(0);
  if (max_sfb > 0) {
    w.bits(book, 4).bits(max_sfb, 5);  // one section over every band
    for (unsigned i = 0; i < max_sfb; ++i)
      if (book != 0) w.bit(0);  // scale factor difference 0: codeword "0"
  }
  tail(w);
}

void no_tools(BitWriter& w) { w.bit(0).bit(0).bit(0); }

Bytes finish(BitWriter& w, unsigned pad_bit = 0) {
  w.bits(7, 3);  // END
  while (!w.aligned()) w.bit(pad_bit);
  return w.bytes();
}

struct HandCase {
  const char* what;
  AacConfig config;
  std::function<Bytes()> make;
  bool reads;
};

// The codeword of index i of spectral book 11, its length in bits.
void book11(BitWriter& w, unsigned i) { w.bits(aac_tables::kCodes11[i], aac_tables::kBits11[i]); }

TEST(AacFrames, HandMadeFramesReadToTheirEnd) {
  const HandCase cases[] = {
      {"an empty mono frame", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 0, 0, no_tools);
         return finish(w);
       },
       true},
      {"fill, data stream (aligned, escaped count) and program configuration elements around the channel",
       config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(6, 3).bits(15, 4).bits(20, 8);  // FIL of 15 + 20 - 1 bytes
         for (int i = 0; i < 34; ++i) w.bits(0xA5, 8);
         w.bits(4, 3).bits(0, 4).bit(1).bits(255, 8).bits(3, 8);  // DSE, aligned, 258 bytes
         while (!w.aligned()) w.bit(0);
         for (int i = 0; i < 258; ++i) w.bits(0x5A, 8);
         w.bits(5, 3).bits(0, 4).bits(1, 2).bits(3, 4);  // PCE: tag, LC, 48 kHz
         w.bits(1, 4).bits(1, 4).bits(1, 4).bits(1, 2).bits(1, 3).bits(1, 4);
         w.bit(1).bits(0, 4).bit(1).bits(0, 4).bit(1).bits(0, 3);  // the three mixdowns
         w.bits(0, 5 * 3 + 4 * 2 + 5);
         while (!w.aligned()) w.bit(0);
         w.bits(2, 8).bits('h', 8).bits('i', 8);  // comment
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 0, 0, no_tools);
         return finish(w);
       },
       true},
      {"pulses, noise shaping and a spectral value in the first band", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 1, 1, [](BitWriter& t) {
           t.bit(1).bits(1, 2).bits(0, 6).bits(3, 5).bits(2, 4).bits(1, 5).bits(1, 4);      // two pulses
           t.bit(1).bits(1, 2).bit(1).bits(10, 6).bits(3, 5).bit(0).bit(1).bits(0, 3 * 3);  // one filter, order 3
           t.bit(0);
           t.bit(0);  // book 1, index 40: four zeros
         });
         return finish(w);
       },
       true},
      {"long-term prediction in a common-window pair", config_of(4, 2),
       [] {
         BitWriter w;
         w.bits(1, 3).bits(0, 4).bit(1);                // CPE, common window
         w.bit(0).bits(0, 2).bit(0).bits(2, 6).bit(1);  // max_sfb 2, prediction
         w.bit(1).bits(300, 11).bits(2, 3).bits(3, 2);  // first channel: lag, coef, 2 bands
         w.bit(1).bits(301, 11).bits(2, 3).bits(1, 2);  // second channel
         w.bits(1, 2).bits(2, 2);                       // ms_mask_present 1: a bit per band
         for (int ch = 0; ch < 2; ++ch) {
           w.bits(100, 8).bits(0, 4).bits(2, 5);  // gain, book 0 over both bands
           no_tools(w);
         }
         return finish(w);
       },
       true},
      {"Main-profile predictors, reset group 5", config_of(1, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 3, 0, no_tools, [](BitWriter& p) { p.bit(1).bits(5, 5).bits(7, 3); });
         return finish(w);
       },
       true},
      {"eight short windows in four groups", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4).bits(100, 8);
         w.bit(0).bits(2, 2).bit(0).bits(2, 4).bits(0b1010101, 7);  // EIGHT_SHORT, max_sfb 2
         for (int g = 0; g < 4; ++g) w.bits(0, 4).bits(2, 3);
         w.bit(0);
         w.bit(1);  // noise shaping: eight windows, one filter in the first
         w.bit(1).bit(0).bits(4, 4).bits(2, 3).bit(0).bit(0).bits(0, 2 * 3);
         for (int i = 1; i < 8; ++i) w.bit(0);
         w.bit(0);
         return finish(w);
       },
       true},
      {"escaped values of book 11", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 1, 11, [](BitWriter& t) {
           no_tools(t);
           book11(t, 16 * 17 + 16);                // both values escaped
           t.bits(3, 2);                           // their signs
           t.bits(0, 1).bits(9, 4);                // 16 + 9
           t.bits(0xFF, 8).bit(0).bits(4000, 12);  // eight ones: 2^12 + 4000
           book11(t, 0);                           // two zeros
         });
         return finish(w);
       },
       true},
      {"an escape of nine ones", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 1, 11, [](BitWriter& t) {
           no_tools(t);
           book11(t, 16);
           t.bit(1).bits(0x1FF, 9).bit(0).bits(0, 13);
           book11(t, 0);
         });
         return finish(w);
       },
       false},
      {"padding that is not zero", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 1, 1, [](BitWriter& t) { no_tools(t), t.bit(0); });
         return finish(w, 1);
       },
       false},
      {"the reserved bit set", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4).bits(100, 8).bit(1).bits(0, 10);
         return finish(w);
       },
       false},
      {"the reserved book 12", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 1, 12, no_tools);
         return finish(w);
       },
       false},
      {"more bands than the window has", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 50, 0, no_tools);
         return finish(w);
       },
       false},
      {"prediction in LC", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 1, 0, no_tools, [](BitWriter& p) { p.bit(0); });
         return finish(w);
       },
       false},
      {"a predictor reset group of 31", config_of(1, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 1, 0, no_tools, [](BitWriter& p) { p.bit(1).bits(31, 5).bit(0); });
         return finish(w);
       },
       false},
      {"noise shaping of order 13 in LC", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 0, 0, [](BitWriter& t) {
           t.bit(0).bit(1).bits(1, 2).bit(0).bits(10, 6).bits(13, 5).bit(0).bit(0).bits(0, 13 * 3).bit(0);
         });
         return finish(w);
       },
       false},
      {"pulses in short windows", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4).bits(100, 8).bit(0).bits(2, 2).bit(0).bits(0, 4).bits(0, 7);
         w.bit(1).bits(0, 2).bits(0, 6).bits(0, 9).bit(0).bit(0);
         return finish(w);
       },
       false},
      {"gain control", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 0, 0, [](BitWriter& t) { t.bit(0).bit(0).bit(1); });
         return finish(w);
       },
       false},
      {"mid/side mask 3", config_of(2, 2),
       [] {
         BitWriter w;
         w.bits(1, 3).bits(0, 4).bit(1).bit(0).bits(0, 2).bit(0).bits(0, 6).bit(0).bits(3, 2);
         return finish(w);
       },
       false},
      {"a coupling channel element", config_of(2, 1),
       [] {
         BitWriter w;
         w.bits(2, 3).bits(0, 4);
         return finish(w);
       },
       false},
      {"END before the stereo pair", config_of(2, 2),
       [] {
         BitWriter w;
         return finish(w);
       },
       false},
      {"a mono channel where the pair belongs", config_of(2, 2),
       [] {
         BitWriter w;
         w.bits(0, 3).bits(0, 4);
         long_stream(w, 0, 0, no_tools);
         return finish(w);
       },
       false},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes frame = c.make();
    Bytes followed = frame;
    followed.insert(followed.end(), {0x21, 0x10, 0x04});  // the next frame's first bytes
    const auto len = aac_frame_length(followed, c.config);
    if (c.reads) {
      EXPECT_EQ(len, frame.size());
      for (size_t n = 0; n < frame.size(); ++n) EXPECT_FALSE(aac_frame_length(ByteSpan(frame).first(n), c.config));
    } else {
      EXPECT_FALSE(len);
    }
  }
}

TEST(AacFrames, StretchesThatAreNoFrames) {
  const AacConfig stereo = config_of(2, 2);
  EXPECT_EQ(aac_frame_sizes(Bytes(100, 0), stereo, 10), std::vector<uint32_t>{});
  EXPECT_EQ(aac_frame_sizes({}, stereo, 10), std::vector<uint32_t>{});
  for (uint64_t seed = 1; seed <= 50; ++seed)
    EXPECT_FALSE(aac_frame_sizes(test::random_bytes(2000, seed), stereo, 1000));
  EXPECT_FALSE(aac_frame_sizes(Bytes(100, 0xFF), stereo, 10));
  // A configuration this reader does not follow reads nothing.
  EXPECT_FALSE(aac_frame_length(Bytes{0x00, 0x00, 0x00, 0x07}, AacConfig{3, 3, 48000, 1}));
  EXPECT_FALSE(aac_frame_length(Bytes{0x00, 0x00, 0x00, 0x07}, AacConfig{2, 13, 48000, 1}));
  EXPECT_FALSE(aac_frame_length(Bytes{0x00, 0x00, 0x00, 0x07}, AacConfig{2, 3, 48000, 0}));
}

Bytes asc_bits(const std::function<void(BitWriter&)>& write) {
  BitWriter w;
  write(w);
  while (!w.aligned()) w.bit(0);
  return w.bytes();
}

TEST(AudioSpecificConfig, TheFormsThatAreFollowed) {
  struct Case {
    const char* what;
    Bytes asc;
    std::optional<AacConfig> want;
  };
  const auto plain = [](unsigned type, unsigned index, unsigned channels, unsigned ga) {
    return asc_bits([=](BitWriter& w) { w.bits(type, 5).bits(index, 4).bits(channels, 4).bits(ga, 3); });
  };
  const Case cases[] = {
      {"LC, 48 kHz, stereo (ffmpeg's)", Bytes{0x11, 0x90}, AacConfig{2, 3, 48000, 2}},
      {"LC, 44.1 kHz, mono", plain(2, 4, 1, 0), AacConfig{2, 4, 44100, 1}},
      {"Main, 7350 Hz, 7.1", plain(1, 12, 7, 0), AacConfig{1, 12, 7350, 7}},
      {"LTP, 96 kHz, 5.1", plain(4, 0, 6, 0), AacConfig{4, 0, 96000, 6}},
      {"SBR over LC at 24 kHz",
       asc_bits([](BitWriter& w) { w.bits(5, 5).bits(6, 4).bits(2, 4).bits(3, 4).bits(2, 5).bits(0, 3); }),
       AacConfig{2, 6, 24000, 2}},
      {"PS over LC at 22.05 kHz, the extension's rate given in full", asc_bits([](BitWriter& w) {
         w.bits(29, 5).bits(7, 4).bits(1, 4).bits(15, 4).bits(44100, 24).bits(2, 5).bits(0, 3);
       }),
       AacConfig{2, 7, 22050, 1}},
      {"a core coder delay",
       asc_bits([](BitWriter& w) { w.bits(2, 5).bits(3, 4).bits(2, 4).bit(0).bit(1).bits(99, 14).bit(0); }),
       AacConfig{2, 3, 48000, 2}},
      {"960-sample frames", plain(2, 3, 2, 0b100), std::nullopt},
      {"the extension flag", plain(2, 3, 2, 0b001), std::nullopt},
      {"channels from a program configuration", plain(2, 3, 0, 0), std::nullopt},
      {"channel configuration 8", plain(2, 3, 8, 0), std::nullopt},
      {"an explicit sampling rate",
       asc_bits([](BitWriter& w) { w.bits(2, 5).bits(15, 4).bits(48000, 24).bits(2, 4).bits(0, 3); }), std::nullopt},
      {"sampling index 13", plain(2, 13, 2, 0), std::nullopt},
      {"SSR", plain(3, 3, 2, 0), std::nullopt},
      {"an escaped object type (USAC)",
       asc_bits([](BitWriter& w) { w.bits(31, 5).bits(10, 6).bits(3, 4).bits(2, 4).bits(0, 3); }), std::nullopt},
      {"cut after its object type", Bytes{0x11}, std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_audio_specific_config(c.asc), c.want);
  }
  EXPECT_EQ(aac_channel_count(1), 1u);
  EXPECT_EQ(aac_channel_count(6), 6u);
  EXPECT_EQ(aac_channel_count(7), 8u);
}

}  // namespace
}  // namespace aac_frame_test
}  // namespace zelto
