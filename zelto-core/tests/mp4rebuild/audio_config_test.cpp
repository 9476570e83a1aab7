// The AAC track of an intact video's index: its configuration, timescale and
// encoder delay against what ffprobe reads of ffmpeg's MP4 and QuickTime
// files; boxes written in the test for the forms ffmpeg does not write and
// for damaged ones.

#include "mp4rebuild/audio_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/video_builder.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace audio_config_test {
namespace {

namespace fs = std::filesystem;

// The sound stream's time base and decoder configuration (in hexadecimal) as
// ffprobe reads them, and the samples its first packet skips, which ffmpeg
// takes from the edit list.
struct Probed {
  std::string time_base, extradata, skip;
};

// Runs ffprobe twice: the first run gives the stream's fields together with a hex dump of its
// extradata, the second the side data of the first packet. A field that ffprobe doesn't print
// stays empty, so the comparison in the test below fails instead of passing unnoticed.
Probed probe_sound(const fs::path& p) {
  Probed out;
  const std::string q = test::shell_quoted(p);
  std::istringstream in(
      test::run("ffprobe -v error -select_streams a:0 -show_entries stream=time_base,extradata -show_data -of "
                "default=nw=1 " +
                q));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("time_base=", 0) == 0) out.time_base = line.substr(10);
    // A dump line is an eight-digit offset, a colon, a space, then the bytes in pairs of two and
    // their text form, as in "00000000: 1190". Column 8 tells it from the "name=value" lines, and
    // the length check keeps both the index and substr(10) in range.
    if (line.size() < 10 || line[8] != ':') continue;
    // Sixteen bytes take 32 digits and 8 spaces, so 40 columns hold all the hex of a line and
    // leave out the text after it. With the spaces dropped, "1190" compares directly with
    // hex_encode's output.
    for (char ch : line.substr(10, 40))
      if (ch != ' ') out.extradata += ch;
  }
  // The interval %+#1 stops after one packet, the one that carries the skip count.
  out.skip = test::run(
      "ffprobe -v error -select_streams a:0 -read_intervals %+#1 -show_entries "
      "packet_side_data=skip_samples -of csv=p=0 " +
      q);
  out.skip = out.skip.substr(0, out.skip.find('\n'));
  return out;
}

TEST(AudioConfigTools, WhatFfprobeReadsOfFfmpegsFiles) {
  test::require_tool("ffmpeg");
  test::TempDir tmp;
  // QuickTime: a version 1 sound description, its esds in a "wave" box.
  const fs::path mov = tmp / "sound.mov";
  test::run("ffmpeg -nostdin -v error -f lavfi -i sine=sample_rate=44100:d=0.3 -ac 1 -c:a aac -f mov " +
            test::shell_quoted(mov));
  for (const fs::path& f : {test::video_fixture("h264-aac"), mov}) {
    SCOPED_TRACE(f.filename().string());
    const auto a = find_audio_config_in(test::read_file(f));
    ASSERT_TRUE(a);
    const Probed probed = probe_sound(f);
    EXPECT_EQ(hex_encode(a->asc), probed.extradata);
    EXPECT_EQ("1/" + std::to_string(a->timescale), probed.time_base);
    ASSERT_TRUE(a->edit_start);
    // The edit's start is a media time in timescale ticks and ffprobe's skip is a count of
    // samples; the two agree only where one tick is one sample.
    EXPECT_EQ(std::to_string(*a->edit_start), probed.skip);
  }
  // The codec configuration finder takes it along with the video's.
  auto src = open_file_source(test::video_fixture("h264-aac").string());
  const auto c = find_codec_config(*src, 0, src->size());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->audio, find_audio_config_in(test::read_file(test::video_fixture("h264-aac"))));
}

Bytes full_box(std::string_view type, uint8_t version, const Bytes& payload) {
  Bytes p = {version, 0, 0, 0};
  p.insert(p.end(), payload.begin(), payload.end());
  return test::box(type, p);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The low `bytes` bytes of v, most significant first: be(1000, 4) gives 00 00 03 E8. Higher bits
// are dropped without notice, so -1 cast to uint64_t comes out as all FF at either width.
Bytes be(uint64_t v, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// A descriptor with a one-byte length, or the four-byte form.
Bytes descriptor(uint8_t tag, const Bytes& body, bool long_form = false) {
  Bytes d = {tag};
  // Each 0x80 says that another length byte follows and adds seven zero bits, so the length stays
  // the one in the last byte.
  if (long_form) d.insert(d.end(), {0x80, 0x80, 0x80});
  // Holds for bodies below 128 bytes only: from there on the top bit would read as "more length
  // bytes follow".
  d.push_back(static_cast<uint8_t>(body.size()));
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

const Bytes kAsc = {0x11, 0x90};  // LC, 48 kHz, stereo

// What a test can vary in a sound track. The defaults make a track that is read, so a case that
// changes one field shows the effect of that field alone.
struct Track {
  std::string handler = "soun";
  uint8_t mdhd_version = 0;
  uint32_t timescale = 48000;
  uint16_t entry_version = 0;  // the sound description's
  bool in_wave = false;
  uint8_t es_flags = 0;
  bool long_lengths = false;
  uint8_t object = 0x40;
  Bytes asc = kAsc;
  int elst_version = -1;       // none
  std::vector<int64_t> edits;  // media times
};

// Builds the descriptors from the inside out, since each length needs its finished body: the
// configuration (tag 5) goes into the decoder configuration (4), and that with the sync layer's
// (6) into the ES descriptor (3).
Bytes esds_of(const Track& t) {
  Bytes es = {0, 1, t.es_flags};
  // The optional fields must follow in this order, each present only if its flag is set: two bytes
  // of dependency, a URL behind its length byte, two bytes of OCR stream. With 0xE0 all three push
  // the decoder configuration 8 bytes further on.
  if (t.es_flags & 0x80) es.insert(es.end(), {0, 2});
  if (t.es_flags & 0x40) es.insert(es.end(), {3, 'a', 'b', 'c'});
  if (t.es_flags & 0x20) es.insert(es.end(), {0, 3});
  // Thirteen fixed bytes: object type, stream type, a three-byte buffer size and two four-byte bit
  // rates of 0x1F400, which is 128000.
  Bytes config = {t.object, 0x15, 0, 1, 0, 0, 1, 0xF4, 0, 0, 1, 0xF4, 0};
  config = cat({config, descriptor(5, t.asc, t.long_lengths)});
  es = cat({es, descriptor(4, config, t.long_lengths), descriptor(6, {2}, t.long_lengths)});
  return full_box("esds", 0, descriptor(3, es, t.long_lengths));
}

Bytes trak(const Track& t) {
  // Extra bytes between the 28 common ones and the child boxes: 16 in version 1, 36 in version 2.
  // Version 3 gets 36 as well, so only its number sets it apart.
  const size_t extra = t.entry_version == 0 ? 0 : t.entry_version == 1 ? 16 : 36;
  Bytes entry = cat({Bytes(6, 0), be(1, 2), be(t.entry_version, 2), Bytes(6, 0), be(2, 2), be(16, 2), Bytes(4, 0),
                     be(uint64_t{t.timescale} << 16, 4), Bytes(extra, 0)});
  const Bytes esds = esds_of(t);
  entry = cat({entry, t.in_wave ? test::box("wave", cat({test::box("frma", Bytes{'m', 'p', '4', 'a'}), esds})) : esds});
  const Bytes stsd = full_box("stsd", 0, cat({be(1, 4), test::box("mp4a", entry)}));
  const Bytes stbl = test::box("stbl", stsd);
  const Bytes minf = test::box("minf", stbl);
  // Version 1 widens the two times before the timescale from 4 to 8 bytes each, and the duration
  // after it likewise, so the timescale moves from 8 to 16 bytes into the payload.
  const Bytes mdhd = t.mdhd_version == 1 ? full_box("mdhd", 1, cat({Bytes(16, 0), be(t.timescale, 4), Bytes(12, 0)}))
                                         : full_box("mdhd", 0, cat({Bytes(8, 0), be(t.timescale, 4), Bytes(8, 0)}));
  Bytes hdlr_body = cat({Bytes(4, 0), Bytes(t.handler.begin(), t.handler.end()), Bytes(13, 0)});
  const Bytes mdia = test::box("mdia", cat({mdhd, full_box("hdlr", 0, hdlr_body), minf}));
  Bytes edts;
  if (t.elst_version >= 0) {
    Bytes entries = be(t.edits.size(), 4);
    for (int64_t m : t.edits) {
      const int w = t.elst_version == 1 ? 8 : 4;
      // One edit: a duration of 1000, the media time and a rate of 1.0 in 16.16 form. Only the
      // first two widen to 8 bytes in version 1. A media time of -1 marks an empty edit.
      entries = cat({entries, be(1000, w), be(static_cast<uint64_t>(m), w), be(0x00010000, 4)});
    }
    edts = test::box("edts", full_box("elst", static_cast<uint8_t>(t.elst_version), entries));
  }
  // Without an edit list edts is no bytes at all, so the track has no such box, not an empty one.
  return test::box("trak", cat({full_box("tkhd", 0, Bytes(80, 0)), edts, mdia}));
}

// The moov comes last, so bytes cut from the end of the file are cut from it, and `before` lies in
// the mdat ahead of it.
Bytes file_with(const std::vector<Track>& tracks, const Bytes& before = {}) {
  Bytes moov = full_box("mvhd", 0, Bytes(96, 0));
  for (const Track& t : tracks) moov = cat({moov, trak(t)});
  return cat({test::ftyp(), test::box("mdat", before), test::box("moov", moov)});
}

TEST(FindAudioConfig, TheFormsOfTheTrack) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    std::optional<AudioConfig> want;
  };
  const auto with = [](const std::function<void(Track&)>& change) {
    // Captures the change by copy, because the returned maker runs later, in the loop over the
    // cases.
    return [change] {
      Track t;
      change(t);
      return file_with({t});
    };
  };
  const AudioConfig plain{kAsc, 48000, std::nullopt};
  const Case cases[] = {
      {"an mp4a entry", with([](Track&) {}), plain},
      {"behind a video track, with an empty edit before the first one",
       [] {
         Track video;
         video.handler = "vide";
         Track sound;
         sound.elst_version = 0;
         // The empty edit is passed over and the first real one counts: 1024, not 2048.
         sound.edits = {-1, 1024, 2048};
         return file_with({video, sound});
       },
       AudioConfig{kAsc, 48000, 1024}},
      {"a 64-bit edit list and media header", with([](Track& t) {
         t.elst_version = 1;
         t.edits = {2112};
         t.mdhd_version = 1;
         t.timescale = 44100;
       }),
       AudioConfig{kAsc, 44100, 2112}},
      {"an edit list of empty edits only", with([](Track& t) {
         t.elst_version = 0;
         t.edits = {-1};
       }),
       plain},
      {"QuickTime, version 1, in a wave box", with([](Track& t) {
         t.entry_version = 1;
         t.in_wave = true;
       }),
       plain},
      {"QuickTime, version 2", with([](Track& t) { t.entry_version = 2; }), plain},
      {"an ES descriptor with a dependency, a URL and an OCR stream", with([](Track& t) { t.es_flags = 0xE0; }), plain},
      {"four-byte descriptor lengths", with([](Track& t) { t.long_lengths = true; }), plain},
      {"MPEG-2 AAC LC", with([](Track& t) { t.object = 0x67; }), plain},
      {"a string moov in the media data first",
       [] {
         return file_with({Track{}}, Bytes{0, 0, 0, 200, 'm', 'o', 'o', 'v', 1, 2, 3});
       },
       plain},
      {"MP3", with([](Track& t) { t.object = 0x6B; }), std::nullopt},
      {"an audio entry in a video track", with([](Track& t) { t.handler = "vide"; }), std::nullopt},
      {"960-sample frames", with([](Track& t) {
         // In bits 00010 0011 0010 100: LC, index 3, two channels as in kAsc, but with the frame
         // length flag set.
         t.asc = {0x11, 0x94};
       }),
       std::nullopt},
      {"no configuration bytes", with([](Track& t) { t.asc = {}; }), std::nullopt},
      {"a sound description of version 3", with([](Track& t) { t.entry_version = 3; }), std::nullopt},
      {"a timescale of 0", with([](Track& t) { t.timescale = 0; }), std::nullopt},
      {"a moov cut short",
       [] {
         Bytes f = file_with({Track{}});
         f.resize(f.size() - 10);
         return f;
       },
       std::nullopt},
      {"a descriptor longer than its box",
       [] {
         Bytes f = file_with({Track{}});
         const size_t at = std::search(f.begin(), f.end(), kAsc.begin(), kAsc.end()) - f.begin();
         // The default track writes one-byte lengths, so the byte before the configuration is its
         // length, 2. Only five bytes remain from there to the end of the esds, far fewer than 40.
         f[at - 1] = 40;  // the decoder-specific information's length
         return f;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes f = c.make();
    EXPECT_EQ(find_audio_config_in(f), c.want);
    // Cut anywhere, it reads nothing past the bytes.
    for (size_t n = 0; n < f.size(); n += 7) (void)find_audio_config_in(ByteSpan(f).first(n));
  }
}

}  // namespace
}  // namespace audio_config_test
}  // namespace zelto
