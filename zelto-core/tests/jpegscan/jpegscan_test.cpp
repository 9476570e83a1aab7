#include "jpegscan/jpegscan.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <optional>

#include "support/jpeg_photos.hpp"
#include "support/tools.hpp"

extern "C" {
#include <jpeglib.h>
}

namespace zelto {
namespace {

constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// libjpeg-turbo's quantised coefficients of the first component: one block
// row after the other, each block in natural order.
struct Reference {
  uint32_t width_blocks = 0, height_blocks = 0;
  std::vector<std::array<int16_t, 64>> blocks;  // row-major
  const std::array<int16_t, 64>& at(uint32_t row, uint32_t col) const { return blocks.at(size_t{row} * width_blocks + col); }
};

struct ErrorJump {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

Reference libjpeg_coefficients(const Bytes& jpg) {
  jpeg_decompress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); };
  Reference ref;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    ADD_FAILURE() << "libjpeg refused the test picture";
    return ref;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  const jpeg_component_info& c0 = cinfo.comp_info[0];
  ref.width_blocks = c0.width_in_blocks;
  ref.height_blocks = c0.height_in_blocks;
  for (JDIMENSION r = 0; r < c0.height_in_blocks; ++r) {
    JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[0], r, 1, FALSE);
    for (JDIMENSION c = 0; c < c0.width_in_blocks; ++c) {
      std::array<int16_t, 64> b;
      for (int k = 0; k < 64; ++k) b[k] = row[0][c][k];
      ref.blocks.push_back(b);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return ref;
}

struct Decoded {
  std::vector<std::vector<int32_t>> mcus;  // per MCU: the first component's blocks, zig-zag
  McuScan scan;
};

Decoded decode_all(const JpegHeader& h, const Bytes& jpg, uint64_t checkpoints = 0) {
  Decoded d;
  const McuCallback keep = [&d](uint32_t m, const int32_t* blocks, size_t n) {
    EXPECT_EQ(m, d.mcus.size());
    d.mcus.emplace_back(blocks, blocks + 64 * n);
  };
  d.scan = decode_mcus(h, jpg, initial_state(h), kAllMcus, checkpoints, &keep);
  return d;
}

struct Layout {
  std::string name;
  std::string options;
  uint8_t h, v;  // the first component's sampling as decoded
};

class CjpegLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(CjpegLayouts, CoefficientsAndTilesMatchLibjpeg) {
  test::TempDir dir;
  const Layout& l = GetParam();
  const Bytes jpg = test::cjpeg_photo(dir.path(), 203, 117, 4, l.options);
  const auto h = parse_jpeg_headers(jpg);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->comps[0].h, l.h);
  ASSERT_EQ(h->comps[0].v, l.v);
  // The comparison covers stuffed bytes: FF 00 is one 0xFF data byte.
  bool stuffed = false;
  for (size_t i = h->entropy_start; i + 1 < jpg.size(); ++i) stuffed |= jpg[i] == 0xFF && jpg[i + 1] == 0;
  EXPECT_TRUE(stuffed);
  const Decoded d = decode_all(*h, jpg);
  EXPECT_EQ(d.scan.stop, DecodeStop::Done);
  ASSERT_EQ(d.mcus.size(), h->total_mcus());
  ASSERT_EQ(d.scan.dc.size(), h->total_mcus());

  const Reference ref = libjpeg_coefficients(jpg);
  size_t compared = 0;
  for (uint32_t m = 0; m < d.mcus.size(); ++m) {
    for (uint32_t i = 0; i < uint32_t{l.h} * l.v; ++i) {
      const uint32_t row = (m / h->mcus_across) * l.v + i / l.h, col = (m % h->mcus_across) * l.h + i % l.h;
      if (row >= ref.height_blocks || col >= ref.width_blocks) continue;  // padding blocks
      const auto& want = ref.at(row, col);
      for (int k = 0; k < 64; ++k) ASSERT_EQ(d.mcus[m][i * 64 + k], want[kZigZag[k]]) << "MCU " << m << " block " << i << " k " << k;
      if (i == 0) ASSERT_EQ(d.scan.dc[m], want[0]);
      ++compared;
    }
  }
  EXPECT_GT(compared, 300u);

  // The rendered tiles against djpeg's float inverse DCT of the same component.
  test::write_file(dir / "in.jpg", jpg);
  const std::string pgm = test::run("djpeg -dct float -grayscale -pnm '" + (dir / "in.jpg").string() + "'");
  const size_t header_end = pgm.find("255\n") + 4;
  ASSERT_EQ(pgm.size() - header_end, size_t{h->width} * h->height);
  int worst = 0;
  for (uint32_t m = 0; m < d.mcus.size(); ++m) {
    const Tile t = render_mcu_tile(*h, d.mcus[m].data(), d.mcus[m].size() / 64);
    const uint32_t x0 = (m % h->mcus_across) * t.width, y0 = (m / h->mcus_across) * t.height;
    for (uint32_t r = 0; r < t.height && y0 + r < h->height; ++r)
      for (uint32_t c = 0; c < t.width && x0 + c < h->width; ++c) {
        const int want = static_cast<uint8_t>(pgm[header_end + size_t{y0 + r} * h->width + x0 + c]);
        worst = std::max(worst, std::abs(want - t.at(r, c)));
      }
  }
  EXPECT_LE(worst, 1);
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, CjpegLayouts,
                         ::testing::Values(Layout{"s444", "-quality 92 -sample 1x1", 1, 1},
                                           Layout{"s420", "-quality 85 -sample 2x2", 2, 2},
                                           Layout{"grey", "-quality 90 -grayscale", 1, 1},
                                           Layout{"s420restart", "-quality 85 -sample 2x2 -restart 3B", 2, 2},
                                           Layout{"greyrestart", "-grayscale -restart 1", 1, 1},
                                           Layout{"s422optimized", "-optimize -sample 2x1", 2, 1},
                                           // Long codes and values: most AC symbols miss the
                                           // short look-up.
                                           Layout{"s420best", "-quality 100 -sample 2x2", 2, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(JpegScanner, ResumingFromAnyCheckpointEqualsTheUninterruptedDecode) {
  test::TempDir dir;
  for (const std::string opts : {"-sample 2x2", "-sample 2x2 -restart 2B"}) {
    const Bytes jpg = test::cjpeg_photo(dir.path(), 320, 240, 9, opts);
    const auto h = parse_jpeg_headers(jpg);
    ASSERT_TRUE(h);
    const McuScan whole = decode_mcus(*h, jpg, initial_state(*h), kAllMcus, 512);
    ASSERT_EQ(whole.stop, DecodeStop::Done);
    ASSERT_GT(whole.checkpoints.size(), 10u);
    // No checkpoint before the decoder moved 512 bytes.
    EXPECT_GE(whole.checkpoints[0].pos - h->entropy_start, 512u);
    for (const DecoderState& cp : whole.checkpoints) {
      const McuScan rest = decode_mcus(*h, jpg, cp, kAllMcus, 0);
      ASSERT_EQ(rest.stop, DecodeStop::Done);
      ASSERT_EQ(rest.state, whole.state);
      const std::vector<int32_t> tail(whole.dc.begin() + cp.mcu, whole.dc.end());
      ASSERT_EQ(rest.dc, tail);
    }
  }
}

// The reader, one bit and one code length at a time, as the decoder is
// meant to keep it: before each symbol, with fewer than 16 bits held, it
// fetches bytes (FF 00 giving one 0xFF) until it holds 25 or more or meets a
// marker or the end; a value whose bits are not all held fetches again. Its
// state after each MCU is what a later decode resumes from, so the decoder
// must reach exactly this state, whatever shortcuts it takes.
struct SerialReader {
  const JpegHeader& h;
  ByteSpan data;
  DecoderState s;
  bool marker_seen = false;
  uint64_t marker_at = 0;

  void fill() {
    while (s.nbits < 25 && !marker_seen && s.pos < data.size()) {
      const uint8_t b = data[s.pos];
      if (b == 0xFF) {
        if (s.pos + 1 >= data.size()) return;
        if (data[s.pos + 1] != 0) {
          marker_seen = true;
          marker_at = s.pos;
          return;
        }
        s.pos += 2;
      } else {
        s.pos += 1;
      }
      s.bits = (s.bits << 8) | b;
      s.nbits += 8;
    }
  }
  uint32_t top(uint32_t n) const { return (s.bits >> (s.nbits - n)) & ((1u << n) - 1); }
  std::optional<uint32_t> symbol(const HuffmanTable& t) {
    if (s.nbits < 16) fill();
    for (uint32_t l = 1; l <= 16 && l <= s.nbits; ++l)
      if (static_cast<int32_t>(top(l)) <= t.maxcode[l]) {
        const int32_t code = static_cast<int32_t>(top(l));
        s.nbits -= l;
        return t.symbols[static_cast<size_t>(t.valptr[l] + code - t.mincode[l])];
      }
    return std::nullopt;
  }
  std::optional<int32_t> value(uint32_t n) {
    if (n == 0) return 0;
    if (s.nbits < n) fill();
    if (s.nbits < n) return std::nullopt;
    const int32_t v = static_cast<int32_t>(top(n));
    s.nbits -= n;
    return v < (1 << (n - 1)) ? v - (1 << n) + 1 : v;
  }
  // One MCU; false where decoding stops.
  bool mcu() {
    if (h.restart_interval != 0 && s.since_restart == h.restart_interval) {
      s.bits = s.nbits = 0;
      if (data.size() - std::min<uint64_t>(s.pos, data.size()) < 2 || data[s.pos] != 0xFF ||
          data[s.pos + 1] != 0xD0 + s.next_restart)
        return false;
      s.pos += 2;
      s.next_restart = (s.next_restart + 1) & 7;
      s.since_restart = 0;
      s.pred.fill(0);
      marker_seen = false;
    }
    for (size_t ci = 0; ci < h.ncomps; ++ci) {
      const ScanComponent& c = h.comps[ci];
      for (size_t b = 0; b < size_t{c.h} * c.v; ++b) {
        const auto cat = symbol(h.dc[c.dc]);
        if (!cat || *cat > 11) return false;
        const auto diff = value(*cat);
        if (!diff) return false;
        s.pred[ci] = static_cast<int32_t>(static_cast<uint32_t>(s.pred[ci]) + static_cast<uint32_t>(*diff));
        for (uint32_t k = 1; k < 64;) {
          const auto sym = symbol(h.ac[c.ac]);
          if (!sym) return false;
          const uint32_t run = *sym >> 4, size = *sym & 15;
          if (size == 0) {
            if (run != 15) break;
            k += 16;
            continue;
          }
          k += run;
          if (k > 63 || !value(size)) return false;
          ++k;
        }
      }
    }
    ++s.mcu;
    ++s.since_restart;
    return true;
  }
};

TEST(JpegScanner, ReaderStateAfterEveryMcuIsTheBitSerialReadersState) {
  test::TempDir dir;
  // Dense grainy data (many short symbols, stuffed bytes), restart markers,
  // grey, long codes, and damage: flipped bits, a stray marker, foreign bytes.
  const std::string options[] = {"-quality 97 -sample 1x1", "-quality 90 -sample 2x1 -restart 2", "-grayscale",
                                 "-quality 100 -sample 2x2"};
  int seed = 3;
  for (const std::string& opts : options) {
    const Bytes jpg = test::cjpeg_photo(dir.path(), 96 + 8 * seed, 64 + 5 * seed, seed, opts);
    ++seed;
    const auto h = parse_jpeg_headers(jpg);
    ASSERT_TRUE(h) << opts;
    std::vector<Bytes> streams{jpg};
    const uint64_t span = jpg.size() - h->entropy_start;
    Bytes flipped = jpg;
    for (uint64_t i = 1; i <= 6; ++i) flipped[h->entropy_start + span * i / 7] ^= static_cast<uint8_t>(1u << i);
    streams.push_back(flipped);
    Bytes marked = jpg;
    marked[h->entropy_start + span / 2] = 0xFF;
    marked[h->entropy_start + span / 2 + 1] = 0xD9;
    streams.push_back(marked);
    Bytes foreign(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(h->entropy_start + span / 3));
    for (size_t i = 0; i < span; ++i) foreign.push_back(static_cast<uint8_t>((i * 2654435761u) >> 13));
    streams.push_back(foreign);
    for (size_t v = 0; v < streams.size(); ++v) {
      const Bytes& bytes = streams[v];
      const McuScan scan = decode_mcus(*h, bytes, initial_state(*h), kAllMcus, kCheckpointEveryMcu);
      SerialReader serial{*h, bytes, initial_state(*h)};
      size_t agreed = 0;
      while (agreed < scan.checkpoints.size() && serial.mcu()) {
        ASSERT_EQ(scan.checkpoints[agreed], serial.s) << opts << " stream " << v << " MCU " << agreed;
        ++agreed;
      }
      // Both stop after the same MCU.
      EXPECT_EQ(agreed, scan.checkpoints.size()) << opts << " stream " << v;
      if (v == 0) EXPECT_EQ(agreed, h->total_mcus()) << opts;
    }
  }
}

TEST(JpegScanner, RefusesWhatItDoesNotFollow) {
  test::TempDir dir;
  const Bytes base = test::cjpeg_photo(dir.path(), 64, 48, 1, "");
  ASSERT_TRUE(parse_jpeg_headers(base));
  test::write_text(dir / "scans.txt", "0; 1; 2;\n");
  const struct {
    std::string name;
    std::string options;
  } refused[] = {
      {"progressive", "-progressive"},
      {"arithmetic", "-arithmetic"},
      {"components in separate scans", "-scans '" + (dir / "scans.txt").string() + "'"},
  };
  for (const auto& r : refused) EXPECT_FALSE(parse_jpeg_headers(test::cjpeg_photo(dir.path(), 64, 48, 1, r.options))) << r.name;
  // Precision 12 in the frame header.
  Bytes twelve = base;
  for (size_t i = 2; i + 4 < twelve.size(); ++i)
    if (twelve[i] == 0xFF && twelve[i + 1] == 0xC0) {
      twelve[i + 4] = 12;
      break;
    }
  EXPECT_FALSE(parse_jpeg_headers(twelve));
  // Every cut of the headers gives none, never a read past the end.
  const auto h = parse_jpeg_headers(base);
  for (size_t n = 0; n < h->entropy_start; ++n) EXPECT_FALSE(parse_jpeg_headers(ByteSpan(base.data(), n))) << n;
}

// ---- hand-made streams

// Bits to bytes, MSB first, with 0xFF stuffed and the last byte padded with 1s.
struct BitWriter {
  Bytes out;
  uint32_t acc = 0, n = 0;
  void put(uint32_t bits, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
      acc = (acc << 1) | ((bits >> i) & 1);
      if (++n == 8) flush_byte();
    }
  }
  void flush_byte() {
    out.push_back(static_cast<uint8_t>(acc));
    if (acc == 0xFF) out.push_back(0);
    acc = 0;
    n = 0;
  }
  void align() {
    while (n != 0) put(1, 1);
  }
  void raw(std::initializer_list<uint8_t> b) {
    align();
    out.insert(out.end(), b);
  }
};

void segment(Bytes& out, uint8_t marker, const Bytes& payload) {
  out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>((payload.size() + 2) >> 8), static_cast<uint8_t>(payload.size() + 2)});
  out.insert(out.end(), payload.begin(), payload.end());
}

struct Hand {
  uint16_t width = 64, height = 64;
  uint8_t sampling = 0x11;
  uint16_t restart = 0;
  bool dqt = true;
  uint8_t dht_number = 0;
  bool sof_first = true;
};

// A grey picture with the tables: DC codes "0" (category 0) and "1"
// (category 1), AC code "0" (end of block). One MCU with DC change 0 is "00".
Bytes hand_headers(const Hand& o) {
  Bytes j = {0xFF, 0xD8};
  if (o.dqt) {
    Bytes q = {0x00};
    for (int i = 0; i < 64; ++i) q.push_back(static_cast<uint8_t>(2 + i));
    segment(j, 0xDB, q);
  }
  Bytes sof = {8, static_cast<uint8_t>(o.height >> 8), static_cast<uint8_t>(o.height), static_cast<uint8_t>(o.width >> 8),
               static_cast<uint8_t>(o.width), 1, 1, o.sampling, 0};
  if (o.sof_first) segment(j, 0xC0, sof);
  // DC: two codes of length 1 for symbols 0 and 1; AC: one code of length 1
  // for symbol 0 (end of block).
  Bytes dht = {static_cast<uint8_t>(0x00 | o.dht_number), 2};
  dht.resize(dht.size() + 15, 0);
  dht.insert(dht.end(), {0, 1, 0x10, 1});
  dht.resize(dht.size() + 15, 0);
  dht.push_back(0);
  segment(j, 0xC4, dht);
  if (o.restart) segment(j, 0xDD, {static_cast<uint8_t>(o.restart >> 8), static_cast<uint8_t>(o.restart)});
  if (!o.sof_first) segment(j, 0xC0, sof);
  segment(j, 0xDA, {1, 1, 0x00, 0, 63, 0});
  return j;
}

TEST(JpegScanner, HeaderCasesTable) {
  struct Case {
    std::string name;
    Hand hand;
    bool parses;
  };
  Hand dht4;
  dht4.dht_number = 4;
  Hand zero_h;
  zero_h.sampling = 0x01;
  Hand no_dqt;
  no_dqt.dqt = false;
  const Case cases[] = {
      {"plain", Hand{}, true},
      {"a DHT with table number 4", dht4, false},
      {"a component with H = 0", zero_h, false},
      {"no DQT: the table stays all ones", no_dqt, true},
  };
  for (const Case& c : cases) {
    const Bytes j = hand_headers(c.hand);
    const auto h = parse_jpeg_headers(j);
    EXPECT_EQ(h.has_value(), c.parses) << c.name;
    if (h) {
      EXPECT_EQ(h->entropy_start, j.size()) << c.name;
      if (!c.hand.dqt) EXPECT_EQ(h->quant[0][63], 1) << c.name;
    }
  }
  // An SOS before any SOF.
  Bytes sos_first = {0xFF, 0xD8};
  segment(sos_first, 0xDA, {1, 1, 0x00, 0, 63, 0});
  EXPECT_FALSE(parse_jpeg_headers(sos_first));
}

TEST(JpegScanner, OneComponentSampledTwoByTwoIsOneBlockPerMcu) {
  Hand o;
  o.width = 70;
  o.height = 20;
  o.sampling = 0x22;
  const auto h = parse_jpeg_headers(hand_headers(o));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->comps[0].h, 1);
  EXPECT_EQ(h->mcus_across, 9u);
  EXPECT_EQ(h->mcus_down, 3u);
}

struct Stream {
  JpegHeader h;
  Bytes bytes;
};
Stream hand_stream(const Hand& o, const std::function<void(BitWriter&)>& body) {
  Stream s;
  s.bytes = hand_headers(o);
  const auto h = parse_jpeg_headers(s.bytes);
  if (!h) throw std::runtime_error("hand-made headers do not parse");
  s.h = *h;
  BitWriter w;
  body(w);
  w.align();
  s.bytes.insert(s.bytes.end(), w.out.begin(), w.out.end());
  return s;
}

TEST(JpegScanner, StopCasesTable) {
  Hand r2;
  r2.restart = 2;
  struct Case {
    std::string name;
    Hand hand;
    std::function<void(BitWriter&)> body;
    DecodeStop stop;
    uint8_t marker;
    int64_t position;  // from the entropy start; -1: not checked
    size_t mcus;
  };
  const Case cases[] = {
      {"the whole frame", Hand{}, [](BitWriter& w) { for (int i = 0; i < 64; ++i) w.put(0, 2); }, DecodeStop::Done, 0, -1, 64},
      {"FF D1 where FF D0 is due", r2, [](BitWriter& w) { w.put(0, 4); w.raw({0xFF, 0xD1}); w.put(0, 4); },
       DecodeStop::Marker, 0xD1, 1, 2},
      {"the restart that is due", r2,
       [](BitWriter& w) {
         for (int i = 0; i < 32; ++i) {
           w.put(0, 4);
           if (i < 31) w.raw({0xFF, static_cast<uint8_t>(0xD0 + i % 8)});
         }
       },
       DecodeStop::Done, 0, -1, 64},
      {"an end marker while bits are needed", Hand{}, [](BitWriter& w) { w.put(0, 24); w.raw({0xFF, 0xD9}); },
       DecodeStop::Marker, 0xD9, 3, 12},
      {"data ending inside an MCU", Hand{}, [](BitWriter& w) { w.put(0, 24); }, DecodeStop::End, 0, 3, 12},
      {"a lone 0xFF as the last byte", Hand{}, [](BitWriter& w) { w.put(0, 24); w.raw({0xFF}); }, DecodeStop::Corrupt, 0, 3, 12},
      {"a code no table holds", Hand{}, [](BitWriter& w) { w.put(0, 8); w.put(0b10, 2); w.put(0xFFFF, 16); w.put(0xFF, 8); },
       DecodeStop::Corrupt, 0, -1, 4},
  };
  for (const Case& c : cases) {
    const Stream s = hand_stream(c.hand, c.body);
    const McuScan m = decode_mcus(s.h, s.bytes, initial_state(s.h), kAllMcus, 0);
    EXPECT_EQ(m.stop, c.stop) << c.name;
    EXPECT_EQ(m.dc.size(), c.mcus) << c.name;
    if (c.stop == DecodeStop::Marker) EXPECT_EQ(m.marker, c.marker) << c.name;
    if (c.position >= 0) EXPECT_EQ(m.stop_position, s.h.entropy_start + static_cast<uint64_t>(c.position)) << c.name;
  }
}

TEST(JpegScanner, DcBreakTable) {
  // One row: every jump is to the left neighbour.
  const auto header = [](uint16_t dc_step) {
    JpegHeader h;
    h.mcus_across = 1000;
    h.mcus_down = 1;
    for (auto& q : h.quant) q.fill(dc_step);
    return h;
  };
  const auto ramp = [](size_t n, size_t from, int32_t step) {
    std::vector<int32_t> dc(n, 0);
    for (size_t i = from; i < n; ++i) dc[i] = (i % 2 ? step : 0);
    return dc;
  };
  // A flat picture with a hard edge (a step of `jump`) every `every` MCUs
  // from MCU 65 on, as bars, lines and the strokes of digits make.
  const auto edges = [](size_t n, size_t every, int32_t jump) {
    std::vector<int32_t> dc(n, 0);
    for (size_t i = 65; i < n; ++i) dc[i] = ((i - 65) / every) % 2 ? jump : 0;
    return dc;
  };
  struct Case {
    std::string name;
    uint16_t dc_step;  // the DC quantiser
    std::vector<int32_t> dc;
    std::optional<uint32_t> answer;
  };
  const Case cases[] = {
      {"fewer than 48 MCUs", 8, ramp(47, 0, 1000), std::nullopt},
      {"a constant picture", 8, std::vector<int32_t>(400, 7), std::nullopt},
      {"jumps of 41 after a constant start break at the first chance", 8, ramp(400, 65, 41), 65},
      {"jumps of 40 do not", 8, ramp(400, 65, 40), std::nullopt},
      {"a break late in the picture", 8, ramp(400, 200, 100), 193},
      // At a fine quantiser (a high-quality encode) the same change of
      // brightness is more steps: the floor is 320 in the DC's own units.
      {"at DC step 2, jumps of 160 steps do not break", 2, ramp(400, 65, 160), std::nullopt},
      {"at DC step 2, jumps of 161 steps do", 2, ramp(400, 65, 161), 65},
      {"at DC step 1, jumps of 320 steps do not break", 1, ramp(400, 65, 320), std::nullopt},
      // A few hard edges in a window are the picture's own.
      {"a hard edge every sixth MCU is no break", 8, edges(400, 6, 1000), std::nullopt},
      {"a hard edge every fourth MCU is", 8, edges(400, 4, 1000), 65},
  };
  for (const Case& c : cases) EXPECT_EQ(find_dc_break(header(c.dc_step), c.dc), c.answer) << c.name;
}

// A picture in which everything is flat: with optimised tables the only DC
// difference (0) and the only AC symbol (end of block) get the all-zero
// codes, and the picture codes as zero bytes; with the usual tables zero
// bits are codes no encoder writes for a flat block. Made by cjpeg.
TEST(JpegScanner, ZeroBitsCodeFlatBlocksOnlyWhereTheTablesSaySo) {
  test::TempDir dir;
  const auto ppm = dir / "black.ppm";
  test::write_text(ppm, "P6\n256 256\n255\n" + std::string(256 * 256 * 3, '\0'));
  for (const bool optimised : {true, false}) {
    SCOPED_TRACE(optimised ? "optimised tables" : "usual tables");
    const auto out = dir / (optimised ? "opt.jpg" : "std.jpg");
    test::run(std::string("cjpeg ") + (optimised ? "-optimize " : "") + "-outfile " + test::shell_quoted(out) + " " +
              test::shell_quoted(ppm));
    const Bytes jpg = test::read_file(out);
    const std::optional<JpegHeader> h = parse_jpeg_headers(jpg);
    ASSERT_TRUE(h);
    EXPECT_EQ(zero_bits_code_flat_blocks(*h), optimised);
    if (optimised) {
      // The entropy-coded data is zero bytes indeed, but for the first DC
      // values and the padding of the last byte.
      ASSERT_GT(jpg.size(), h->entropy_start + 300);
      EXPECT_TRUE(std::all_of(jpg.begin() + static_cast<ptrdiff_t>(h->entropy_start + 8), jpg.end() - 3,
                              [](uint8_t b) { return b == 0; }));
    }
  }
}

TEST(JpegScanner, ZeroBlockRendersAsMidGrey) {
  Hand o;
  const auto h = parse_jpeg_headers(hand_headers(o));
  ASSERT_TRUE(h);
  const std::vector<int32_t> block(64, 0);
  const Tile t = render_mcu_tile(*h, block.data(), 1);
  EXPECT_EQ(t.pixels, std::vector<uint8_t>(64, 128));
}

TEST(JpegScanner, TilesArePastedAtTheirMcuPlace) {
  Hand o;
  o.width = 24;
  o.height = 16;
  const auto h = parse_jpeg_headers(hand_headers(o));
  ASSERT_TRUE(h);
  Canvas c = make_canvas(*h);
  ASSERT_EQ(c.stride, 24u);
  ASSERT_EQ(c.rows, 16u);
  Tile t{8, 8, std::vector<uint8_t>(64, 9)};
  t.pixels[7] = 5;  // row 0, last column
  paste_tile(c, *h, 4, t);  // second row, middle column
  EXPECT_EQ(c.painted, 5u);
  EXPECT_EQ(c.pixels[8 * 24 + 8], 9);
  EXPECT_EQ(c.pixels[8 * 24 + 15], 5);
  EXPECT_EQ(c.pixels[7 * 24 + 8], 0);
  paste_tile(c, *h, 1, t);
  EXPECT_EQ(c.painted, 5u);
  // An index past the frame is not pasted.
  paste_tile(c, *h, 6, t);
  EXPECT_EQ(c.painted, 5u);
}

}  // namespace
}  // namespace zelto
