/*
 * Builds the moov box, the index of an MP4 file, as bytes in memory for a video track and an
 * optional AAC track. Boxes are made from the inside out: a payload is collected in a buffer,
 * wrapped with its size and type, and joined with its siblings into the parent's payload.
 * write_moov first works out durations and edit starts, because these decide whether the time
 * fields of the headers are 32 or 64 bits wide. Sample positions are turned from source offsets
 * into offsets in the rebuilt file.
 */
#include "mp4rebuild/moov_writer.hpp"

#include <algorithm>
#include <cstring>

#include "mp4rebuild/aac_frame.hpp"

namespace zelto {

namespace {

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
// Numbers are stored most significant byte first, as MP4 requires; bits above the low 16 are
// dropped.
void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put64(Bytes& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put_zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }
// Returns early on empty input because memcpy must not be given a null pointer, even for zero
// bytes. The view must not point into b, since resize may move its storage.
void put_bytes(Bytes& b, ByteSpan v) {
  if (v.empty()) return;
  const size_t at = b.size();
  b.resize(at + v.size());
  std::memcpy(b.data() + at, v.data(), v.size());
}

// The size field counts its own eight header bytes, so an empty payload gives 8. `type` has to be
// exactly four characters.
Bytes box(std::string_view type, ByteSpan payload) {
  Bytes b;
  b.reserve(8 + payload.size());
  put32(b, static_cast<uint32_t>(8 + payload.size()));
  b.insert(b.end(), type.begin(), type.end());
  put_bytes(b, payload);
  return b;
}

// An empty part adds nothing, and that is how callers leave out optional boxes such as ctts, stss
// and edts.
Bytes concat(std::initializer_list<ByteSpan> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes b;
  b.reserve(n);
  for (auto p : parts) put_bytes(b, p);
  return b;
}

// The identity transform: the ones on the diagonal are 16.16 fixed point, except the last, which
// is 2.30 and so reads 0x40000000.
void put_matrix(Bytes& b) {
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) put32(b, v);
}

// Creation and modification times (0), 32 or 64 bits each.
void put_times(Bytes& b, bool wide) {
  if (wide) {
    put64(b, 0);
    put64(b, 0);
  } else {
    put32(b, 0);
    put32(b, 0);
  }
}

// The narrow form keeps the low 32 bits only, so `wide` has to be settled from the largest
// duration beforehand.
void put_duration(Bytes& b, bool wide, uint64_t d) {
  if (wide) put64(b, d);
  else put32(b, static_cast<uint32_t>(d));
}

// Each NAL unit is preceded by its 16-bit length, the layout avcC and hvcC share.
void put_units(Bytes& b, const std::vector<Bytes>& units) {
  for (const auto& u : units) {
    put16(b, static_cast<uint32_t>(u.size()));
    put_bytes(b, u);
  }
}

// The decoder configuration. H.264 needs avc_sps, sps and pps set; H.265 needs hevc_sps, while
// null or empty parameter set lists are left out.
Bytes codec_box(const MoovInput& in) {
  Bytes p;
  if (in.kind == VideoKind::H264) {
    put8(p, 1);
    put8(p, in.avc_sps->profile_idc);
    put8(p, in.avc_sps->constraint_flags);
    put8(p, in.avc_sps->level_idc);
    // Six reserved ones, then 3: the samples' NAL units carry lengths of 3 + 1 = 4 bytes.
    put8(p, 0xFF);
    // Three reserved ones above a five-bit count, so one SPS gives 0xE1.
    put8(p, static_cast<uint8_t>(0xE0 | (in.sps->size() & 0x1F)));
    put_units(p, *in.sps);
    put8(p, static_cast<uint8_t>(in.pps->size()));
    put_units(p, *in.pps);
    return box("avcC", p);
  }
  const HevcSpsInfo& s = *in.hevc_sps;
  put8(p, 1);
  put_bytes(p, s.profile_tier_level);
  // Reserved ones around two zero values: no minimum spatial segmentation and an unknown kind of
  // parallelism.
  put16(p, 0xF000);
  put8(p, 0xFC);
  put8(p, static_cast<uint8_t>(0xFC | (s.chroma_format_idc & 3)));
  // Depths are stored less 8 in three bits under five reserved ones: 10 bits gives 0xFA.
  put8(p, static_cast<uint8_t>(0xF8 | ((s.luma_bit_depth - 8) & 7)));
  put8(p, static_cast<uint8_t>(0xF8 | ((s.chroma_bit_depth - 8) & 7)));
  put16(p, 0);
  // One temporal layer, and again four-byte NAL unit lengths.
  put8(p, 0x0B);
  const std::vector<Bytes>* arrays[3] = {in.vps, in.sps, in.pps};
  const uint8_t types[3] = {32, 33, 34};
  uint8_t count = 0;
  // Has to count exactly the arrays the loop below writes, so both skip null and empty ones.
  for (auto* a : arrays) count += a && !a->empty();
  put8(p, count);
  for (int i = 0; i < 3; ++i) {
    if (!arrays[i] || arrays[i]->empty()) continue;
    // The high bit declares the array complete, meaning no further sets of that type in the
    // samples, as the hvc1 entry type requires.
    put8(p, static_cast<uint8_t>(0x80 | types[i]));
    put16(p, static_cast<uint32_t>(arrays[i]->size()));
    put_units(p, *arrays[i]);
  }
  return box("hvcC", p);
}

Bytes sample_entry(const MoovInput& in) {
  Bytes p;
  put_zeros(p, 6);
  put16(p, 1);
  put_zeros(p, 16);
  put16(p, in.width & 0xFFFF);
  put16(p, in.height & 0xFFFF);
  // 72 dots per inch in 16.16 fixed point, horizontally and then vertically.
  put32(p, 0x00480000);
  put32(p, 0x00480000);
  put32(p, 0);
  put16(p, 1);
  put_zeros(p, 32);
  put16(p, 0x0018);
  put16(p, 0xFFFF);
  put_bytes(p, codec_box(in));
  return box(in.kind == VideoKind::H264 ? "avc1" : "hvc1", p);
}

// stco, or co64 with every offset 64-bit when any of them is past 4 GiB:
// the chunks' places in the rebuilt file, from their source offsets.
Bytes chunk_offsets(const MoovInput& in, const std::vector<uint64_t>& starts) {
  // All offsets are checked before one is written, because the entry width and the box type hold
  // for the whole table. With chunk_base 48 and payload_start 1000, a chunk at 1500 lands at 548.
  bool wide = false;
  for (uint64_t s : starts)
    if (in.chunk_base + (s - in.payload_start) > 0xFFFFFFFFull) wide = true;
  Bytes p;
  p.reserve(4 + (wide ? 8ull : 4ull) * starts.size());
  put32(p, static_cast<uint32_t>(starts.size()));
  for (uint64_t s : starts) {
    const uint64_t at = in.chunk_base + (s - in.payload_start);
    if (wide) put64(p, at);
    else put32(p, static_cast<uint32_t>(at));
  }
  return write_full_box(wide ? "co64" : "stco", 0, p);
}

// The video's stbl box. Each sample is a chunk of its own, so the samples need not lie next to
// each other in the file.
Bytes sample_table(const MoovInput& in) {
  const auto& samples = *in.samples;
  const uint32_t n = static_cast<uint32_t>(samples.size());

  Bytes p;
  put32(p, 1);
  put_bytes(p, sample_entry(in));
  Bytes stsd = write_full_box("stsd", 0, p);

  // A single run: all n samples last sample_duration.
  p.clear();
  put32(p, 1);
  put32(p, n);
  put32(p, in.sample_duration);
  Bytes stts = write_full_box("stts", 0, p);

  Bytes ctts;
  // Run-length coded: offsets 2002, 2002, 0 become (2, 2002) and (1, 0). The count precedes the
  // entries, so these are gathered in a buffer of their own.
  if (in.composition_offsets) {
    const auto& off = *in.composition_offsets;
    Bytes entries;
    uint32_t count = 0;
    for (size_t i = 0; i < off.size();) {
      size_t j = i;
      while (j < off.size() && off[j] == off[i]) ++j;
      put32(entries, static_cast<uint32_t>(j - i));
      put32(entries, off[i]);
      ++count;
      i = j;
    }
    p.clear();
    put32(p, count);
    put_bytes(p, entries);
    ctts = write_full_box("ctts", 0, p);
  }

  Bytes stss;
  uint32_t keys = 0;
  for (const auto& s : samples) keys += s.key;
  // Written only for a mix of key and other samples; without the box a player takes each sample
  // for a key one. Sample numbers start at 1.
  if (n > 0 && keys > 0 && keys < n) {
    p.clear();
    put32(p, keys);
    for (uint32_t i = 0; i < n; ++i)
      if (samples[i].key) put32(p, i + 1);
    stss = write_full_box("stss", 0, p);
  }

  // One entry: from chunk 1 on, one sample per chunk, using sample description 1.
  p.clear();
  put32(p, 1);
  put32(p, 1);
  put32(p, 1);
  put32(p, 1);
  Bytes stsc = write_full_box("stsc", 0, p);

  p.clear();
  p.reserve(8 + 4ull * n);
  // A zero uniform size means that a size follows for each sample.
  put32(p, 0);
  put32(p, n);
  for (const auto& s : samples) put32(p, s.size);
  Bytes stsz = write_full_box("stsz", 0, p);

  std::vector<uint64_t> at;
  at.reserve(n);
  for (const auto& s : samples) at.push_back(s.start);
  Bytes stco = chunk_offsets(in, at);

  return box("stbl", concat({stsd, stts, ctts, stss, stsc, stsz, stco}));
}

// A descriptor of the esds box: its tag, its length in 7-bit groups (most
// significant first, the high bit set on all but the last), its payload.
void put_descriptor(Bytes& b, uint8_t tag, ByteSpan payload) {
  put8(b, tag);
  // Groups are collected from the low end and written in reverse: a length of 200 gives 0x48 and
  // 1, written as 0x81 0x48. Four groups hold lengths below 2^28.
  uint8_t groups[4];
  int k = 0;
  uint64_t n = payload.size();
  do {
    groups[k++] = static_cast<uint8_t>(n & 0x7F);
    n >>= 7;
  } while (n != 0 && k < 4);
  while (k-- > 0) put8(b, static_cast<uint8_t>(groups[k] | (k > 0 ? 0x80 : 0)));
  put_bytes(b, payload);
}

// The AAC track's decoder description. Descriptors nest (5 inside 4 inside 3) and each starts with
// its length, so the inner ones are finished first.
Bytes esds_box(const AudioTrackInput& a) {
  const auto& sizes = *a.sizes;
  uint64_t total = 0;
  uint32_t largest = 0;
  for (uint32_t s : sizes) {
    total += s;
    largest = std::max(largest, s);
  }
  // Bit rates: the mean, and the most any second of frames holds.
  const uint64_t frame_samples = kAacFrameSamples;
  // Whole frames per second, at least one: 48000 Hz with 1024-sample frames gives 46.
  const size_t window = std::max<size_t>(1, a.sample_rate / frame_samples);
  uint64_t sum = 0, most = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sum += sizes[i];
    // Drops the frame that has just left the window, so sum covers at most `window` frames.
    if (i >= window) sum -= sizes[i - window];
    most = std::max(most, sum);
  }
  const auto rate = [&](uint64_t bytes, uint64_t frames) {
    // Bits over playing time: 18400 bytes in 46 frames of 1024 samples at 48000 Hz make 150000
    // bits per second. No frames gives 0.
    const uint64_t r = frames ? bytes * 8 * a.sample_rate / (frames * frame_samples) : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(r, UINT32_MAX));
  };
  Bytes config;
  put8(config, 0x40);  // MPEG-4 audio
  put8(config, 0x15);  // an audio stream
  put8(config, static_cast<uint8_t>(largest >> 16));
  put16(config, largest & 0xFFFF);
  // A track shorter than the window is measured over the frames it has.
  put32(config, rate(most, std::min(window, sizes.size())));
  put32(config, rate(total, sizes.size()));
  put_descriptor(config, 5, *a.asc);
  Bytes es;
  put16(es, 2);  // ES_ID: the track's
  put8(es, 0);
  put_descriptor(es, 4, config);
  const uint8_t sl[] = {0x02};  // predefined: MP4 files
  put_descriptor(es, 6, sl);
  Bytes p;
  put_descriptor(p, 3, es);
  return write_full_box("esds", 0, p);
}

// The sound's stbl box. Unlike the video's, a chunk may hold several frames, so chunk starts and
// frame sizes are separate lists.
Bytes audio_sample_table(const MoovInput& in) {
  const AudioTrackInput& a = *in.audio;
  const auto& sizes = *a.sizes;
  const auto& chunks = *a.chunks;
  const uint32_t n = static_cast<uint32_t>(sizes.size());

  Bytes p;
  put_zeros(p, 6);
  put16(p, 1);  // data_reference_index
  put_zeros(p, 8);
  put16(p, a.channels);
  put16(p, 16);  // sample size
  put32(p, 0);
  // The rate as 16.16 fixed point where it fits; the configuration has it.
  put32(p, a.sample_rate <= 0xFFFF ? a.sample_rate << 16 : 0);
  put_bytes(p, esds_box(a));
  Bytes entry = box("mp4a", p);
  p.clear();
  put32(p, 1);
  put_bytes(p, entry);
  Bytes stsd = write_full_box("stsd", 0, p);

  p.clear();
  put32(p, 1);
  put32(p, n);
  put32(p, kAacFrameSamples);
  Bytes stts = write_full_box("stts", 0, p);

  // One entry per run of chunks holding the same number of frames.
  Bytes runs;
  uint32_t count = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Chunks of 10, 10 and 9 frames give two entries, (1, 10) and (3, 9), each naming the first
    // chunk it applies to, counted from 1.
    if (i > 0 && chunks[i].frames == chunks[i - 1].frames) continue;
    put32(runs, static_cast<uint32_t>(i + 1));
    put32(runs, chunks[i].frames);
    put32(runs, 1);
    ++count;
  }
  p.clear();
  put32(p, count);
  put_bytes(p, runs);
  Bytes stsc = write_full_box("stsc", 0, p);

  p.clear();
  p.reserve(8 + 4ull * n);
  put32(p, 0);
  put32(p, n);
  for (uint32_t s : sizes) put32(p, s);
  Bytes stsz = write_full_box("stsz", 0, p);

  std::vector<uint64_t> at;
  at.reserve(chunks.size());
  for (const AudioChunk& c : chunks) at.push_back(c.start);
  Bytes stco = chunk_offsets(in, at);

  return box("stbl", concat({stsd, stts, stsc, stsz, stco}));
}

// Movie-timescale (1000) units of `d` units at `timescale`, rounded down and
// held at 64 bits (N × Δ × 1000 can pass them for a long video with a long
// tick).
uint64_t movie_time(uint64_t d, uint32_t timescale) {
  // The product is formed in 128 bits. 180180 units at 60000 give 3003; a zero timescale is taken
  // as 1 to avoid dividing by it.
  const unsigned __int128 t = static_cast<unsigned __int128>(d) * 1000u / (timescale ? timescale : 1);
  return t > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(t);
}

Bytes track_header(bool wide, uint32_t id, uint64_t duration, bool sound, uint32_t width, uint32_t height) {
  Bytes p;
  put_times(p, wide);
  put32(p, id);
  put32(p, 0);
  put_duration(p, wide, duration);
  put_zeros(p, 8);
  put16(p, 0);                        // layer
  put16(p, sound ? 1 : 0);            // alternate_group
  put16(p, sound ? 0x0100 : 0);       // volume
  put16(p, 0);
  put_matrix(p);
  // Dimensions are 16.16 fixed point, hence the shift.
  put32(p, (width & 0xFFFF) << 16);
  put32(p, (height & 0xFFFF) << 16);
  // Flags 3 mark the track as enabled and used in the movie.
  return write_full_box("tkhd", 3, p, wide ? 1 : 0);
}

Bytes media_header(bool wide, uint32_t timescale, uint64_t duration) {
  Bytes p;
  put_times(p, wide);
  put32(p, timescale);
  put_duration(p, wide, duration);
  // The language "und", undetermined, packed as three five-bit letters.
  put16(p, 0x55C4);
  put16(p, 0);
  return write_full_box("mdhd", 0, p, wide ? 1 : 0);
}

Bytes handler(const char (&type)[5]) {
  Bytes p;
  put32(p, 0);
  // Copies the four characters without the literal's closing zero; the name after it does need its
  // zero.
  p.insert(p.end(), type, type + 4);
  put_zeros(p, 12);
  p.insert(p.end(), {'Z', 'e', 'l', 't', 'o', 0});
  return write_full_box("hdlr", 0, p);
}

Bytes data_information() {
  Bytes p;
  put32(p, 1);
  // Flag 1 says that the media is in this same file, so no address follows.
  put_bytes(p, write_full_box("url ", 1, {}));
  return box("dinf", write_full_box("dref", 0, p));
}

// An edit list of one edit: `segment` movie units of the media from
// `media_time` on, at normal rate.
Bytes edit_list(bool wide, uint64_t segment, uint64_t media_time) {
  Bytes p;
  put32(p, 1);
  if (wide) {
    put64(p, segment);
    put64(p, media_time);
  } else {
    put32(p, static_cast<uint32_t>(segment));
    put32(p, static_cast<uint32_t>(media_time));
  }
  put32(p, 0x00010000);
  return box("edts", write_full_box("elst", 0, p, wide ? 1 : 0));
}

}  // namespace

// A box whose payload starts with a version byte and 24 bits of flags, of which only the low eight
// can be set here. The size counts the 12 header bytes.
Bytes write_full_box(std::string_view type, uint8_t flags, ByteSpan payload, uint8_t version) {
  Bytes b;
  b.reserve(12 + payload.size());
  put32(b, static_cast<uint32_t>(12 + payload.size()));
  b.insert(b.end(), type.begin(), type.end());
  put8(b, version);
  put8(b, 0);
  put8(b, 0);
  put8(b, flags);
  put_bytes(b, payload);
  return b;
}

Bytes write_moov(const MoovInput& in) {
  const uint64_t n = in.samples->size();
  const uint64_t media_duration = n * in.sample_duration;  // < 2^32 × 2^32
  const uint64_t movie_duration = movie_time(media_duration, in.timescale);
  const AudioTrackInput* audio = in.audio;

  // With sound, the pictures are shown from the first one's composition
  // time, where the original's edit list started them; the sound from the
  // end of the encoder's delay.
  uint64_t video_start = 0;
  if (audio && in.composition_offsets) {
    // The smallest composition time need not be the first sample's, so all are compared. With a
    // duration of 2002 and offsets 4004, 8008, 0, the times are 4004, 10010 and 4004, and the
    // start is 4004.
    video_start = UINT64_MAX;
    for (uint64_t i = 0; i < n; ++i)
      video_start = std::min(video_start, i * in.sample_duration + (*in.composition_offsets)[i]);
  }
  uint64_t audio_duration = 0, audio_skip = 0, audio_movie = 0;
  if (audio) {
    audio_duration = audio->sizes->size() * uint64_t{kAacFrameSamples};
    // A delay as long as the track or longer is ignored, which also keeps the subtraction below
    // from wrapping.
    audio_skip = audio->skip < audio_duration ? audio->skip : 0;
    audio_movie = movie_time(audio_duration - audio_skip, audio->sample_rate);
  }
  const uint64_t longest = std::max(movie_duration, audio_movie);
  // A duration past 32 bits would wrap (about 19.9 hours at 60000/2002):
  // the headers then carry 64-bit times.
  const bool wide = media_duration > 0xFFFFFFFFull || longest > 0xFFFFFFFFull || audio_duration > 0xFFFFFFFFull ||
                    video_start > 0x7FFFFFFFull || audio_skip > 0x7FFFFFFFull;
  // One choice serves every header and edit list. Edit starts are held to 31 bits because the
  // narrow form stores them as signed numbers.
  const uint8_t version = wide ? 1 : 0;

  Bytes p;
  put_times(p, wide);
  put32(p, 1000);
  put_duration(p, wide, longest);
  put32(p, 0x00010000);
  put16(p, 0x0100);
  put_zeros(p, 10);
  put_matrix(p);
  put_zeros(p, 24);
  // The next free track ID: the video is track 1 and the sound track 2.
  put32(p, audio ? 3 : 2);
  Bytes mvhd = write_full_box("mvhd", 0, p, version);

  p.clear();
  put_zeros(p, 8);
  Bytes vmhd = write_full_box("vmhd", 1, p);
  Bytes minf = box("minf", concat({vmhd, data_information(), sample_table(in)}));
  Bytes mdia = box("mdia", concat({media_header(wide, in.timescale, media_duration), handler("vide"), minf}));
  Bytes edts;
  // The edit's length is in movie units but its start is in the track's own timescale, so
  // video_start goes in unconverted.
  if (video_start > 0) edts = edit_list(wide, movie_duration, video_start);
  Bytes trak = box("trak", concat({track_header(wide, 1, movie_duration, false, in.width, in.height), edts, mdia}));
  if (!audio) return box("moov", concat({mvhd, trak}));

  p.clear();
  put_zeros(p, 4);  // balance, reserved
  Bytes smhd = write_full_box("smhd", 0, p);
  Bytes sound_minf = box("minf", concat({smhd, data_information(), audio_sample_table(in)}));
  Bytes sound_mdia =
      box("mdia", concat({media_header(wide, audio->sample_rate, audio_duration), handler("soun"), sound_minf}));
  Bytes sound_edts;
  if (audio_skip > 0) sound_edts = edit_list(wide, audio_movie, audio_skip);
  Bytes sound =
      box("trak", concat({track_header(wide, 2, audio_movie, true, 0, 0), sound_edts, sound_mdia}));
  return box("moov", concat({mvhd, trak, sound}));
}

}  // namespace zelto
