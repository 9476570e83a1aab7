#include "mp4rebuild/moov_writer.hpp"

#include <cstring>

namespace zelto {

namespace {

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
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
void put_bytes(Bytes& b, ByteSpan v) {
  if (v.empty()) return;
  const size_t at = b.size();
  b.resize(at + v.size());
  std::memcpy(b.data() + at, v.data(), v.size());
}

Bytes box(std::string_view type, ByteSpan payload) {
  Bytes b;
  b.reserve(8 + payload.size());
  put32(b, static_cast<uint32_t>(8 + payload.size()));
  b.insert(b.end(), type.begin(), type.end());
  put_bytes(b, payload);
  return b;
}

Bytes concat(std::initializer_list<ByteSpan> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes b;
  b.reserve(n);
  for (auto p : parts) put_bytes(b, p);
  return b;
}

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

void put_duration(Bytes& b, bool wide, uint64_t d) {
  if (wide) put64(b, d);
  else put32(b, static_cast<uint32_t>(d));
}

void put_units(Bytes& b, const std::vector<Bytes>& units) {
  for (const auto& u : units) {
    put16(b, static_cast<uint32_t>(u.size()));
    put_bytes(b, u);
  }
}

Bytes codec_box(const MoovInput& in) {
  Bytes p;
  if (in.kind == VideoKind::H264) {
    put8(p, 1);
    put8(p, in.avc_sps->profile_idc);
    put8(p, in.avc_sps->constraint_flags);
    put8(p, in.avc_sps->level_idc);
    put8(p, 0xFF);
    put8(p, static_cast<uint8_t>(0xE0 | (in.sps->size() & 0x1F)));
    put_units(p, *in.sps);
    put8(p, static_cast<uint8_t>(in.pps->size()));
    put_units(p, *in.pps);
    return box("avcC", p);
  }
  const HevcSpsInfo& s = *in.hevc_sps;
  put8(p, 1);
  put_bytes(p, s.profile_tier_level);
  put16(p, 0xF000);
  put8(p, 0xFC);
  put8(p, static_cast<uint8_t>(0xFC | (s.chroma_format_idc & 3)));
  put8(p, static_cast<uint8_t>(0xF8 | ((s.luma_bit_depth - 8) & 7)));
  put8(p, static_cast<uint8_t>(0xF8 | ((s.chroma_bit_depth - 8) & 7)));
  put16(p, 0);
  put8(p, 0x0B);
  const std::vector<Bytes>* arrays[3] = {in.vps, in.sps, in.pps};
  const uint8_t types[3] = {32, 33, 34};
  uint8_t count = 0;
  for (auto* a : arrays) count += a && !a->empty();
  put8(p, count);
  for (int i = 0; i < 3; ++i) {
    if (!arrays[i] || arrays[i]->empty()) continue;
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

Bytes sample_table(const MoovInput& in) {
  const auto& samples = *in.samples;
  const uint32_t n = static_cast<uint32_t>(samples.size());

  Bytes p;
  put32(p, 1);
  put_bytes(p, sample_entry(in));
  Bytes stsd = write_full_box("stsd", 0, p);

  p.clear();
  put32(p, 1);
  put32(p, n);
  put32(p, in.sample_duration);
  Bytes stts = write_full_box("stts", 0, p);

  Bytes ctts;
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
  if (n > 0 && keys > 0 && keys < n) {
    p.clear();
    put32(p, keys);
    for (uint32_t i = 0; i < n; ++i)
      if (samples[i].key) put32(p, i + 1);
    stss = write_full_box("stss", 0, p);
  }

  p.clear();
  put32(p, 1);
  put32(p, 1);
  put32(p, 1);
  put32(p, 1);
  Bytes stsc = write_full_box("stsc", 0, p);

  p.clear();
  p.reserve(8 + 4ull * n);
  put32(p, 0);
  put32(p, n);
  for (const auto& s : samples) put32(p, s.size);
  Bytes stsz = write_full_box("stsz", 0, p);

  // Every offset 64-bit when any of them is past 4 GiB.
  bool wide = false;
  for (const auto& s : samples)
    if (in.chunk_base + (s.start - in.payload_start) > 0xFFFFFFFFull) wide = true;
  p.clear();
  p.reserve(4 + (wide ? 8ull : 4ull) * n);
  put32(p, n);
  for (const auto& s : samples) {
    uint64_t at = in.chunk_base + (s.start - in.payload_start);
    if (wide) put64(p, at);
    else put32(p, static_cast<uint32_t>(at));
  }
  Bytes stco = write_full_box(wide ? "co64" : "stco", 0, p);

  return box("stbl", concat({stsd, stts, ctts, stss, stsc, stsz, stco}));
}

}  // namespace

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
  // N × Δ × 1000 can pass 64 bits for a long video with a long tick.
  const unsigned __int128 movie128 =
      static_cast<unsigned __int128>(media_duration) * 1000u / (in.timescale ? in.timescale : 1);
  const uint64_t movie_duration =
      movie128 > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(movie128);
  // A duration past 32 bits would wrap (about 19.9 hours at 60000/2002):
  // the three headers then carry 64-bit times.
  const bool wide = media_duration > 0xFFFFFFFFull || movie_duration > 0xFFFFFFFFull;
  const uint8_t version = wide ? 1 : 0;

  Bytes p;
  put_times(p, wide);
  put32(p, 1000);
  put_duration(p, wide, movie_duration);
  put32(p, 0x00010000);
  put16(p, 0x0100);
  put_zeros(p, 10);
  put_matrix(p);
  put_zeros(p, 24);
  put32(p, 2);
  Bytes mvhd = write_full_box("mvhd", 0, p, version);

  p.clear();
  put_times(p, wide);
  put32(p, 1);
  put32(p, 0);
  put_duration(p, wide, movie_duration);
  put_zeros(p, 8);
  put16(p, 0);
  put16(p, 0);
  put16(p, 0);
  put16(p, 0);
  put_matrix(p);
  put32(p, (in.width & 0xFFFF) << 16);
  put32(p, (in.height & 0xFFFF) << 16);
  Bytes tkhd = write_full_box("tkhd", 3, p, version);

  p.clear();
  put_times(p, wide);
  put32(p, in.timescale);
  put_duration(p, wide, media_duration);
  put16(p, 0x55C4);
  put16(p, 0);
  Bytes mdhd = write_full_box("mdhd", 0, p, version);

  p.clear();
  put32(p, 0);
  p.insert(p.end(), {'v', 'i', 'd', 'e'});
  put_zeros(p, 12);
  p.insert(p.end(), {'Z', 'e', 'l', 't', 'o', 0});
  Bytes hdlr = write_full_box("hdlr", 0, p);

  p.clear();
  put_zeros(p, 8);
  Bytes vmhd = write_full_box("vmhd", 1, p);

  p.clear();
  put32(p, 1);
  put_bytes(p, write_full_box("url ", 1, {}));
  Bytes dinf = box("dinf", write_full_box("dref", 0, p));

  Bytes minf = box("minf", concat({vmhd, dinf, sample_table(in)}));
  Bytes mdia = box("mdia", concat({mdhd, hdlr, minf}));
  Bytes trak = box("trak", concat({tkhd, mdia}));
  return box("moov", concat({mvhd, trak}));
}

}  // namespace zelto
