#include "jpegscan/jpegscan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelto {
namespace {

constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};


void build_table(HuffmanTable& t, const uint8_t* counts, const uint8_t* symbols, size_t nsym) {
  t = HuffmanTable{};
  t.defined = true;
  std::copy(symbols, symbols + nsym, t.symbols.begin());
  int32_t code = 0, k = 0;
  for (int l = 1; l <= 16; ++l) {
    const int32_t n = counts[l - 1];
    t.valptr[l] = k;
    t.mincode[l] = code;
    // Short codes also go into the look-up; codes of an overfull set (past
    // 2^l) are left to the slow path, which bounds them by the counts.
    if (l <= 9) {
      if (n > 0 && code + n > (1 << l)) t.slow_from = 1;
      for (int32_t i = 0; i < n; ++i) {
        const int32_t c = code + i;
        if (c >= (1 << l)) break;
        const int32_t first = c << (9 - l), span = 1 << (9 - l);
        for (int32_t j = 0; j < span; ++j)
          t.fast[static_cast<size_t>(first + j)] = static_cast<uint16_t>((l << 8) | t.symbols[static_cast<size_t>(k + i)]);
      }
    }
    code += n;
    k += n;
    t.maxcode[l] = n ? code - 1 : -1;
    code <<= 1;
  }
  // The AC look-up holds what the search code by code (decode_symbol's slow
  // path) finds for each prefix, so that both always agree, even on tables
  // that are not canonical.
  constexpr uint32_t W = HuffmanTable::kAcLookupBits;
  const auto entry = [&t](uint32_t prefix, uint32_t l, int32_t code) {
    const uint32_t sym = t.symbols[static_cast<size_t>(t.valptr[l] + code - t.mincode[l])];
    const uint32_t size = sym & 15, run = sym >> 4;
    uint32_t kind = HuffmanTable::kAcSymbol, value = 0;
    if (size == 0) {
      kind = run == 15 ? HuffmanTable::kAcSixteenZeros : HuffmanTable::kAcEndOfBlock;
    } else if (l + size <= W) {
      const int32_t v = static_cast<int32_t>((prefix >> (W - l - size)) & ((1u << size) - 1));
      value = static_cast<uint32_t>(v < (1 << (size - 1)) ? v - (1 << size) + 1 : v);
      kind = HuffmanTable::kAcCoefficient;
    }
    t.fast_ac[prefix] = static_cast<int32_t>((value << 16) | (kind << 12) | (run << 8) | (size << 4) | l);
  };
  // In a table whose codes up to W bits all fit their length, each such
  // code is what the search finds for the prefixes it starts: those are
  // filled code by code. Otherwise each prefix is searched.
  bool fits = true;
  for (uint32_t l = 1; l <= W; ++l)
    if (t.maxcode[l] >= (1 << l)) fits = false;
  if (fits) {
    for (uint32_t l = 1; l <= W; ++l)
      for (int32_t code = t.mincode[l]; code <= t.maxcode[l]; ++code)
        for (uint32_t p = static_cast<uint32_t>(code) << (W - l), e = p + (1u << (W - l)); p < e; ++p) entry(p, l, code);
  } else {
    for (uint32_t p = 0; p < (1u << W); ++p)
      for (uint32_t l = 1; l <= W; ++l) {
        const int32_t code = static_cast<int32_t>(p >> (W - l));
        if (code > t.maxcode[l]) continue;
        entry(p, l, code);
        break;
      }
  }
  for (uint32_t p = 0; p < (1u << W); ++p) {
    const uint32_t e = static_cast<uint32_t>(t.fast_ac[p]);
    const uint32_t kind = (e >> 12) & 7, len = e & 15, run = (e >> 8) & 15, size = (e >> 4) & 15;
    const uint32_t taken = kind == HuffmanTable::kAcCoefficient ? len + size : len;
    t.fast_run[p] = static_cast<uint16_t>((kind << 13) | (size << 9) | (run << 5) | taken);
  }
}

// The bit reader over the entropy-coded data. It works on its own copy of
// the state's buffer and position (kept in registers: the coefficient
// stores of the MCU loop could otherwise alias them), handed back with
// `save`; a marker seen is only remembered within a call.
struct BitReader {
  ByteSpan data;
  uint64_t pos = 0;
  uint32_t bits = 0;
  uint32_t nbits = 0;
  bool marker_seen = false;
  uint8_t marker = 0;
  uint64_t marker_at = 0;

  BitReader(ByteSpan d, const DecoderState& s) : data(d), pos(s.pos), bits(s.bits), nbits(s.nbits) {}
  void save(DecoderState& s) const {
    s.pos = pos;
    s.bits = bits;
    s.nbits = nbits;
  }
  [[gnu::always_inline]] void fill() {
    // The bytes the loop below would take one at a time, taken together
    // when none of them is 0xFF: the same bytes, the same state after.
    if (nbits < 25 && !marker_seen && pos < data.size() && data.size() - pos >= 4) {
      const uint32_t take = (32 - nbits) / 8;  // 1 to 4: up to 25 bits or more
      uint32_t word;
      std::memcpy(&word, data.data() + pos, 4);
      word = __builtin_bswap32(word);
      const uint32_t first = take == 4 ? word : word >> (8 * (4 - take));
      const uint32_t inverted = ~first & (take == 4 ? 0xFFFFFFFFu : (1u << (8 * take)) - 1);
      // A byte of `first` is 0xFF when its inverse is zero.
      const uint32_t ones = take == 4 ? 0x01010101u : 0x01010101u & ((1u << (8 * take)) - 1);
      if (((inverted - ones) & ~inverted & (ones << 7)) == 0) {
        bits = static_cast<uint32_t>((uint64_t{bits} << (8 * take)) | first);
        nbits += 8 * take;
        pos += take;
        return;
      }
    }
    fill_bytewise();
  }
  [[gnu::noinline]] void fill_bytewise() {
    while (nbits < 25) {
      if (marker_seen || pos >= data.size()) return;
      const uint8_t b = data[pos];
      if (b == 0xFF) {
        if (pos + 1 >= data.size()) return;  // a lone 0xFF at the end
        const uint8_t next = data[pos + 1];
        if (next != 0) {
          marker_seen = true;
          marker = next;
          marker_at = pos;
          return;
        }
        pos += 2;
      } else {
        pos += 1;
      }
      bits = (bits << 8) | b;
      nbits += 8;
    }
  }
  // Why decoding stops when bits ran out.
  DecodeStop starved() const {
    if (marker_seen) return DecodeStop::Marker;
    return pos >= data.size() ? DecodeStop::End : DecodeStop::Corrupt;
  }
  bool need(uint32_t n) {
    if (nbits < n) fill();
    return nbits >= n;
  }
  uint32_t peek(uint32_t n) const { return (bits >> (nbits - n)) & ((1u << n) - 1); }
  void skip(uint32_t n) { nbits -= n; }
};

// A symbol, or -1 with `stop` set. Inlined into the MCU loop: these two
// are most of the time spent judging candidates.
[[gnu::always_inline]] inline int decode_symbol(BitReader& br, const HuffmanTable& t, DecodeStop& stop) {
  if (br.nbits < 16) br.fill();
  uint32_t first = 1;
  if (br.nbits >= 9) {
    const uint16_t e = t.fast[br.peek(9)];
    if (e) {
      br.skip(e >> 8);
      return e & 0xFF;
    }
    // No code of 9 bits or fewer starts with these bits.
    first = t.slow_from;
  }
  for (uint32_t l = first; l <= 16; ++l) {
    if (l > br.nbits) {
      stop = br.starved();
      return -1;
    }
    const int32_t code = static_cast<int32_t>(br.peek(l));
    if (code <= t.maxcode[l]) {
      br.skip(l);
      return t.symbols[static_cast<size_t>(t.valptr[l] + code - t.mincode[l])];
    }
  }
  stop = DecodeStop::Corrupt;
  return -1;
}

// `n` (1-15) value bits as the coefficient they code, without a branch on
// the sign (which the data makes unpredictable): a value whose top bit is 0
// is negative, 2^n - 1 below it.
inline int32_t extend(uint64_t value, uint32_t n) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint32_t negative = ((v >> (n - 1)) & 1) ^ 1;
  return static_cast<int32_t>(v - (((1u << n) - 1) & (0u - negative)));
}

// `n` bits extended to a signed value (T.81 F.2.2.1); false with `stop` set.
[[gnu::always_inline]] inline bool receive_extend(BitReader& br, uint32_t n, int32_t& out, DecodeStop& stop) {
  if (n == 0) {
    out = 0;
    return true;
  }
  if (!br.need(n)) {
    stop = br.starved();
    return false;
  }
  out = extend(br.peek(n), n);
  br.skip(n);
  return true;
}

// One block from coefficient `k` on (0: its DC difference first, handed
// back in `dc_diff`), for as long as each symbol is one the look-ups decode
// whole with its bits at hand: the very steps the general loop in
// decode_mcus takes for such a symbol, in fewer instructions and branches.
// It stops before any symbol it cannot take so (a fill that would reach a
// 0xFF byte or the end, a code longer than the look-up, a value whose bits
// are not all fetched, a run past the block's end, a marker seen) and leaves
// that one to the general loop; the reader it hands back is the one the
// general loop would have. No byte from the reader up to `ff_at` is 0xFF
// (`ff_at` is the first one, or the end of the stretch looked at), kept from
// call to call. True when the block is done.
template <bool kStore>
[[gnu::noinline]] bool fast_block_run(BitReader& br, const HuffmanTable& dct, const HuffmanTable& act, uint32_t& k_io,
                                      int32_t& dc_diff, int32_t* block, uint64_t& ff_at) {
  if (br.marker_seen || br.pos >= br.data.size()) return false;
  constexpr uint32_t W = HuffmanTable::kAcLookupBits;
  const uint8_t* const data = br.data.data();
  const uint64_t size = br.data.size();
  // Looked for a stretch at a time: a short decode in a long buffer with no
  // 0xFF (zeroed space) must not scan all of it.
  constexpr uint64_t kLookAhead = 64 * 1024;
  if (ff_at <= br.pos || (ff_at - br.pos < 64 && ff_at < size && data[ff_at] != 0xFF)) {
    const uint64_t span = std::min(size - br.pos, kLookAhead);
    const void* ff = std::memchr(data + br.pos, 0xFF, span);
    ff_at = ff ? static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - data) : br.pos + span;
  }
  // Bytes before `limit` are data bytes as they stand: no stuffing, no
  // marker, so the reader's fills there are plain copies.
  const uint64_t limit = std::min(ff_at, size);
  const uint16_t* const lookup = act.fast_run.data();
  const uint64_t entry_pos = br.pos;
  const uint32_t entry_bits = br.bits;
  // The reader's own count and position, followed exactly: it fills at a
  // symbol's start when it holds fewer than 16 bits, to 25 or more.
  uint64_t pos = br.pos;
  uint32_t nbits = br.nbits, k = k_io;
  // The decoding itself reads the bits not yet taken from `ahead`, the next
  // one topmost (`held` of them, from the bytes before `fetched`): one shift
  // looks a symbol up and one takes it, the shortest chain from symbol to
  // symbol. It holds at least what the reader holds.
  uint64_t ahead = nbits == 0 ? 0 : uint64_t{br.bits} << (64 - nbits);
  uint32_t held = nbits;
  uint64_t fetched = pos;
  // The reader's fill at a symbol's start, and `ahead` topped up; false
  // where the fast path ends.
  const auto next_symbol = [&]() -> bool {
    const uint32_t fills = (nbits - 16) >> 31;  // nbits < 16 (it is at most 32)
    const uint32_t take = ((32 - nbits) / 8) & (0u - fills);
    if (pos + take > limit) return false;
    pos += take;
    nbits += 8 * take;
    // Topped up to 56 bits or more (fewer only before `limit`) without a
    // branch: the bits below the held ones are always the bytes that follow
    // them, so loading them again changes nothing.
    if (size - fetched < 8) return false;
    uint64_t word;
    std::memcpy(&word, data + fetched, 8);
    ahead |= __builtin_bswap64(word) >> held;
    const uint64_t room = (63 - held) / 8;
    const uint64_t adding = std::min(room, limit - fetched);
    fetched += adding;
    held += static_cast<uint32_t>(8 * adding);
    return held >= nbits;
  };
  bool done = false;
  if (k == 0) {
    // The DC difference, as decode_symbol and receive_extend take it.
    if (!next_symbol()) return false;
    const uint32_t d = dct.fast[ahead >> (64 - 9)];
    const uint32_t code_bits = d >> 8, category = d & 0xFF;
    if (d == 0 || category > 11 || nbits - code_bits < category) return false;
    dc_diff = category == 0 ? 0 : extend((ahead << code_bits) >> (64 - category), category);
    ahead <<= code_bits + category;
    held -= code_bits + category;
    nbits -= code_bits + category;
    k = 1;
  }
  while (true) {
    if (k >= 64) {
      done = true;
      break;
    }
    if (!next_symbol()) break;
    const uint32_t e = lookup[ahead >> (64 - W)];
    const uint32_t kind = e >> 13, taken = e & 31, run = (e >> 5) & 15, value_bits = (e >> 9) & 15;
    if (kind == HuffmanTable::kAcCoefficient) {
      if (k + run > 63) break;
      k += run;
      if constexpr (kStore) block[k] = extend((ahead << (taken - value_bits)) >> (64 - value_bits), value_bits);
      ahead <<= taken;
      held -= taken;
      nbits -= taken;
      ++k;
      continue;
    }
    if (kind == HuffmanTable::kAcEndOfBlock) {
      ahead <<= taken;
      held -= taken;
      nbits -= taken;
      done = true;
      break;
    }
    if (kind == HuffmanTable::kAcSixteenZeros) {
      ahead <<= taken;
      held -= taken;
      nbits -= taken;
      k += 16;
      continue;
    }
    if (kind != HuffmanTable::kAcSymbol || k + run > 63 || nbits - taken < value_bits) break;
    k += run;
    if constexpr (kStore) block[k] = extend((ahead << taken) >> (64 - value_bits), value_bits);
    ahead <<= taken + value_bits;
    held -= taken + value_bits;
    nbits -= taken + value_bits;
    ++k;
  }
  // The reader's record of the last 32 bits fetched.
  const uint64_t moved = pos - entry_pos;
  if (moved >= 4) {
    uint32_t word;
    std::memcpy(&word, data + pos - 4, 4);
    br.bits = __builtin_bswap32(word);
  } else if (moved > 0) {
    uint64_t b = entry_bits;
    for (uint64_t i = entry_pos; i < pos; ++i) b = (b << 8) | data[i];
    br.bits = static_cast<uint32_t>(b);
  }
  br.pos = pos;
  br.nbits = nbits;
  k_io = k;
  return done;
}

// Cosine table T[x][u] = C(u)/2 cos((2x + 1)uπ/16), built once.
const std::array<std::array<float, 8>, 8>& cosines() {
  static const std::array<std::array<float, 8>, 8> table = [] {
    std::array<std::array<float, 8>, 8> t{};
    for (int x = 0; x < 8; ++x)
      for (int u = 0; u < 8; ++u) {
        const double c = u == 0 ? 1.0 / std::sqrt(2.0) : 1.0;
        t[x][u] = static_cast<float>(c / 2 * std::cos((2 * x + 1) * u * M_PI / 16));
      }
    return t;
  }();
  return table;
}

}  // namespace

std::optional<JpegHeader> parse_jpeg_headers(ByteSpan d) {
  if (d.size() < 6 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  JpegHeader h;
  for (auto& q : h.quant) q.fill(1);
  bool have_frame = false;
  std::array<uint8_t, 4> frame_h{}, frame_v{}, frame_q{};
  size_t pos = 2;
  while (true) {
    if (pos >= d.size() || d[pos] != 0xFF) return std::nullopt;
    while (pos + 1 < d.size() && d[pos + 1] == 0xFF) ++pos;
    if (pos + 1 >= d.size()) return std::nullopt;
    const uint8_t m = d[pos + 1];
    if ((m >= 0xD0 && m <= 0xD8) || m == 0x01) {
      pos += 2;
      continue;
    }
    if (d.size() - pos < 4) return std::nullopt;
    const size_t len = be16(d, pos + 2);
    if (len < 2 || d.size() - pos - 2 < len) return std::nullopt;
    const size_t p = pos + 4, end = pos + 2 + len;
    const ByteSpan seg = d.subspan(p, len - 2);
    if (m == 0xC0 || m == 0xC1) {
      if (seg.size() < 6 || seg[0] != 8) return std::nullopt;
      const uint8_t nc = seg[5];
      if (nc < 1 || nc > 4 || seg.size() < 6 + 3 * size_t{nc}) return std::nullopt;
      h.height = be16(seg, 1);
      h.width = be16(seg, 3);
      if (h.height == 0 || h.width == 0) return std::nullopt;
      h.ncomps = nc;
      for (size_t i = 0; i < nc; ++i) {
        frame_h[i] = seg[6 + 3 * i + 1] >> 4;
        frame_v[i] = seg[6 + 3 * i + 1] & 15;
        frame_q[i] = seg[6 + 3 * i + 2] & 3;
      }
      have_frame = true;
    } else if ((m >= 0xC2 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
               (m >= 0xCD && m <= 0xCF)) {
      return std::nullopt;  // progressive, lossless, hierarchical or arithmetic
    } else if (m == 0xC4) {
      if (len >= 17) {
        size_t q = 0;
        while (seg.size() - q >= 17) {
          const uint8_t cls = seg[q] >> 4, num = seg[q] & 15;
          if (num > 3) return std::nullopt;
          size_t nsym = 0;
          for (size_t i = 0; i < 16; ++i) nsym += seg[q + 1 + i];
          if (nsym > 256 || seg.size() - q - 17 < nsym) return std::nullopt;
          HuffmanTable& t = cls == 0 ? h.dc[num] : h.ac[num];
          build_table(t, &seg[q + 1], seg.data() + q + 17, nsym);
          q += 17 + nsym;
        }
      }
    } else if (m == 0xDB) {
      size_t q = 0;
      while (q < seg.size()) {
        const uint8_t pq = seg[q] >> 4, tq = seg[q] & 15;
        if (tq > 3) return std::nullopt;
        const size_t need = pq == 0 ? 64 : 128;
        if (seg.size() - q - 1 < need) return std::nullopt;
        for (size_t i = 0; i < 64; ++i)
          h.quant[tq][i] = pq == 0 ? seg[q + 1 + i] : be16(seg, q + 1 + 2 * i);
        q += 1 + need;
      }
    } else if (m == 0xDD) {
      if (seg.size() >= 2) h.restart_interval = be16(seg, 0);
    } else if (m == 0xDA) {
      if (!have_frame || seg.empty() || seg[0] != h.ncomps || seg.size() < 1 + 2 * size_t{h.ncomps})
        return std::nullopt;
      uint8_t hmax = 0, vmax = 0;
      for (size_t j = 0; j < h.ncomps; ++j) {
        ScanComponent& c = h.comps[j];
        const uint8_t sel = seg[1 + 2 * j + 1];
        c.dc = (sel >> 4) & 3;
        c.ac = sel & 3;
        c.h = frame_h[j];
        c.v = frame_v[j];
        c.quant = frame_q[j];
        if (c.h < 1 || c.v < 1 || !h.dc[c.dc].defined || !h.ac[c.ac].defined) return std::nullopt;
        hmax = std::max(hmax, c.h);
        vmax = std::max(vmax, c.v);
      }
      if (hmax > 4 || vmax > 4) return std::nullopt;
      // A single component is a non-interleaved scan: one block per MCU.
      if (h.ncomps == 1) h.comps[0].h = h.comps[0].v = hmax = vmax = 1;
      h.mcus_across = (h.width + 8u * hmax - 1) / (8u * hmax);
      h.mcus_down = (h.height + 8u * vmax - 1) / (8u * vmax);
      h.entropy_start = end;
      return h;
    }
    pos = end;
  }
}

DecoderState initial_state(const JpegHeader& header) {
  DecoderState s;
  s.pos = header.entropy_start;
  return s;
}

McuScan decode_mcus(const JpegHeader& h, ByteSpan data, const DecoderState& from, uint32_t max_mcus,
                    uint64_t checkpoint_interval, const McuCallback* callback) {
  McuScan out;
  out.state = from;
  DecoderState& s = out.state;
  const uint64_t total = h.total_mcus();
  const ScanComponent& first = h.comps[0];
  const size_t first_blocks = size_t{first.h} * first.v;
  std::vector<int32_t> coefs(callback ? first_blocks * 64 : 0);
  uint64_t last_checkpoint = s.pos;
  uint32_t decoded = 0;
  BitReader br{data, s};
  uint64_t ff_at = 0;  // found at first need
  // The predictors in a local copy too, for the same reason.
  std::array<int32_t, 4> pred = s.pred;
  const auto save = [&] {
    br.save(s);
    s.pred = pred;
  };
  const auto stop_here = [&](DecodeStop why) {
    save();
    out.stop = why;
    out.stop_position = why == DecodeStop::Marker ? br.marker_at : s.pos;
    if (why == DecodeStop::Marker) out.marker = br.marker;
    return out;
  };
  if (s.mcu >= total) {
    out.stop = DecodeStop::Done;
    out.stop_position = s.mcu;
    return out;
  }
  while (true) {
    if (h.restart_interval != 0 && s.since_restart == h.restart_interval) {
      br.bits = 0;
      br.nbits = 0;
      if (br.pos >= data.size() || data.size() - br.pos < 2) return stop_here(DecodeStop::End);
      if (data[br.pos] != 0xFF) return stop_here(DecodeStop::Corrupt);
      if (data[br.pos + 1] != 0xD0 + s.next_restart) {
        br.marker_seen = true;
        br.marker = data[br.pos + 1];
        br.marker_at = br.pos;
        return stop_here(DecodeStop::Marker);
      }
      br.pos += 2;
      s.next_restart = (s.next_restart + 1) & 7;
      s.since_restart = 0;
      pred.fill(0);
      br.marker_seen = false;
    }
    int32_t mcu_dc = 0;
    if (callback) std::fill(coefs.begin(), coefs.end(), 0);
    for (size_t ci = 0; ci < h.ncomps; ++ci) {
      const ScanComponent& c = h.comps[ci];
      const HuffmanTable& dct = h.dc[c.dc];
      const HuffmanTable& act = h.ac[c.ac];
      const size_t nb = size_t{c.h} * c.v;
      for (size_t b = 0; b < nb; ++b) {
        int32_t* block = callback && ci == 0 ? &coefs[b * 64] : nullptr;
        DecodeStop why = DecodeStop::Corrupt;
        // The block as far as the fast path takes it (k = 0: not even its DC).
        uint32_t k = 0;
        int32_t diff = 0;
        const auto fast = [&] {
          return block ? fast_block_run<true>(br, dct, act, k, diff, block, ff_at)
                       : fast_block_run<false>(br, dct, act, k, diff, nullptr, ff_at);
        };
        const bool whole = fast();
        if (k == 0) {
          const int cat = decode_symbol(br, dct, why);
          if (cat < 0) return stop_here(why);
          if (cat > 11) return stop_here(DecodeStop::Corrupt);
          if (!receive_extend(br, static_cast<uint32_t>(cat), diff, why)) return stop_here(why);
          k = 1;
        }
        // Wrapping: a hostile stream may push the predictor anywhere.
        pred[ci] = static_cast<int32_t>(static_cast<uint32_t>(pred[ci]) + static_cast<uint32_t>(diff));
        if (ci == 0 && b == 0) mcu_dc = pred[ci];
        if (block) block[0] = pred[ci];
        if (whole) continue;
        while (k < 64) {
          if (fast()) break;
          // Code and value in one look-up, when both are short: the same
          // bits taken, and the same stops, as the two steps below (the
          // bits of a value that fits are at hand, so neither reads more).
          if (br.nbits < 16) br.fill();
          if (br.nbits >= HuffmanTable::kAcLookupBits) {
            const uint32_t e = static_cast<uint32_t>(act.fast_ac[br.peek(HuffmanTable::kAcLookupBits)]);
            const uint32_t kind = (e >> 12) & 7;
            if (kind == HuffmanTable::kAcCoefficient) {
              br.skip(e & 15);
              k += (e >> 8) & 15;
              if (k > 63) return stop_here(DecodeStop::Corrupt);
              br.skip((e >> 4) & 15);
              if (block) block[k] = static_cast<int32_t>(e) >> 16;
              ++k;
              continue;
            }
            if (kind == HuffmanTable::kAcEndOfBlock) {
              br.skip(e & 15);
              break;
            }
            if (kind == HuffmanTable::kAcSixteenZeros) {
              br.skip(e & 15);
              k += 16;
              continue;
            }
            if (kind == HuffmanTable::kAcSymbol) {
              br.skip(e & 15);
              const uint32_t run = (e >> 8) & 15, size = (e >> 4) & 15;
              k += run;
              if (k > 63) return stop_here(DecodeStop::Corrupt);
              int32_t v = 0;
              if (!receive_extend(br, size, v, why)) return stop_here(why);
              if (block) block[k] = v;
              ++k;
              continue;
            }
          }
          const int sym = decode_symbol(br, act, why);
          if (sym < 0) return stop_here(why);
          const uint32_t run = static_cast<uint32_t>(sym) >> 4, size = static_cast<uint32_t>(sym) & 15;
          if (size == 0) {
            if (run == 15) {
              k += 16;
              continue;
            }
            break;
          }
          k += run;
          if (k > 63) return stop_here(DecodeStop::Corrupt);
          int32_t v = 0;
          if (!receive_extend(br, size, v, why)) return stop_here(why);
          if (block) block[k] = v;
          ++k;
        }
      }
    }
    if (callback) (*callback)(s.mcu, coefs.data(), first_blocks);
    out.dc.push_back(mcu_dc);
    ++s.mcu;
    ++s.since_restart;
    ++decoded;
    if (checkpoint_interval != 0 &&
        (checkpoint_interval == kCheckpointEveryMcu || br.pos - last_checkpoint >= checkpoint_interval)) {
      save();
      out.checkpoints.push_back(s);
      last_checkpoint = br.pos;
    }
    if (s.mcu >= total || decoded >= max_mcus) {
      save();
      out.stop = DecodeStop::Done;
      out.stop_position = s.mcu;
      return out;
    }
  }
}

namespace {

// The symbol of a table's all-zero code: the first code of the shortest
// length. None for a table without codes.
std::optional<uint8_t> zero_code_symbol(const HuffmanTable& t) {
  if (!t.defined) return std::nullopt;
  for (size_t len = 1; len <= 16; ++len)
    if (t.maxcode[len] >= 0) {
      if (t.mincode[len] != 0 || t.valptr[len] < 0 || t.valptr[len] > 255) return std::nullopt;
      return t.symbols[static_cast<size_t>(t.valptr[len])];
    }
  return std::nullopt;
}

}  // namespace

bool zero_bits_code_flat_blocks(const JpegHeader& h) {
  for (size_t c = 0; c < h.ncomps && c < h.comps.size(); ++c)
    if (zero_code_symbol(h.dc[h.comps[c].dc & 3]) != 0 || zero_code_symbol(h.ac[h.comps[c].ac & 3]) != 0) return false;
  return true;
}

namespace {

constexpr size_t kDcWindow = 24;
// The largest jumps of a window left out of its sum: a few hard edges
// (bars, lines, the strokes of digits) are the picture's own, while data
// that is not this picture's jumps at most MCUs of the window.
constexpr size_t kDcWindowOutliers = 4;
// The least threshold, in quantiser steps and in the DC coefficient's own
// units (eight times a mean brightness step: 40 grey levels). A fine
// quantiser (a high-quality encode: step 1 or 2) counts every hard edge as
// hundreds of steps, and a floor in steps alone finds a break at the first
// bars or text of a sound picture.
constexpr uint64_t kDcFloorSteps = 40;
constexpr uint64_t kDcFloorLevel = 320;

}  // namespace

std::optional<uint32_t> find_dc_break(const JpegHeader& h, const std::vector<int32_t>& dc) {
  return find_dc_break(h, dc, [](uint32_t) { return true; });
}

std::optional<uint32_t> find_dc_break(const JpegHeader& h, const std::vector<int32_t>& dc,
                                      const std::function<bool(uint32_t)>& accept) {
  const size_t n = dc.size();
  if (n < 48 || h.mcus_across == 0) return std::nullopt;
  const uint64_t across = h.mcus_across;
  const auto jump = [&](size_t i) -> uint64_t {
    if (i == 0) return 0;
    const int64_t a = dc[i];
    if (i % across != 0) return static_cast<uint64_t>(std::llabs(a - dc[i - 1]));
    return static_cast<uint64_t>(std::llabs(a - dc[i - across]));
  };
  const uint64_t step = std::max<uint64_t>(1, h.quant[h.comps[0].quant & 3][0]);
  const uint64_t floor = std::max(kDcFloorSteps, (kDcFloorLevel + step - 1) / step);
  std::array<uint32_t, 2048> hist{};
  uint64_t counted = 0;
  const auto count = [&](uint64_t v) {
    ++hist[std::min<uint64_t>(v, 2047)];
    ++counted;
  };
  for (size_t i = 0; i < kDcWindow; ++i) count(jump(i));
  for (size_t g = kDcWindow; g < n; ++g) {
    const uint64_t j = jump(g);
    if (g >= 88 && g % 8 == 0) {
      uint64_t cum = 0, b = 0;
      for (; b < 2048; ++b) {
        cum += hist[b];
        if (2 * cum >= counted) break;
      }
      const uint64_t threshold = std::max<uint64_t>(6 * b, floor);
      // The window g − 23 … g without its largest jumps.
      std::array<uint64_t, kDcWindow> w;
      for (size_t k = 0; k < kDcWindow; ++k) w[k] = jump(g + 1 - kDcWindow + k);
      std::nth_element(w.begin(), w.end() - kDcWindowOutliers, w.end());
      uint64_t sum = 0;
      for (size_t k = 0; k + kDcWindowOutliers < kDcWindow; ++k) sum += w[k];
      if (sum > (kDcWindow - kDcWindowOutliers) * threshold && accept(static_cast<uint32_t>(g + 1 - kDcWindow)))
        return static_cast<uint32_t>(g + 1 - kDcWindow);
    }
    if (g < 72 || j < 300) count(j);
  }
  return std::nullopt;
}

// Four floats added and multiplied lane by lane (plain IEEE operations, as
// the scalar ones: no fused multiply-add), for eight outputs in two halves.
typedef float Float4 __attribute__((vector_size(16)));

std::array<uint8_t, 64> idct_block(const int32_t* coefficients, const std::array<uint16_t, 64>& quant) {
  const auto& T = cosines();
  // The table by frequency: TU[u] holds T[x][u] for x = 0 … 7, so that the
  // sums below run over eight neighbouring outputs at once.
  struct Row8 {
    Float4 lo, hi;
  };
  static const std::array<Row8, 8> TU = [&T] {
    std::array<Row8, 8> t{};
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 4; ++x) {
        t[static_cast<size_t>(u)].lo[x] = T[static_cast<size_t>(x)][static_cast<size_t>(u)];
        t[static_cast<size_t>(u)].hi[x] = T[static_cast<size_t>(x + 4)][static_cast<size_t>(u)];
      }
    return t;
  }();
  // The rows of G, where G(v, x) = Σu T[x][u] F(v, u) over the row's
  // non-zero coefficients only: after quantisation most high frequencies are
  // zero, and a zero term adds nothing (the sums are the same without it,
  // bit for bit, taken in the same order).
  Row8 G[8];
  float F[64];
  // Which coefficients are not zero (bit k, zig-zag order), four compared
  // at a time; then only those are dequantised, and each row of F notes its
  // non-zero columns.
  uint64_t nonzero = 0;
#if defined(__SSE2__)
  for (int k = 0; k < 64; k += 4) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + k));
    const int zero = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(c, _mm_setzero_si128())));
    nonzero |= static_cast<uint64_t>(~zero & 15) << k;
  }
#else
  for (size_t k = 0; k < 64; ++k) nonzero |= static_cast<uint64_t>(coefficients[k] != 0) << k;
#endif
  uint8_t cols[8] = {};
  for (uint64_t m = nonzero; m; m &= m - 1) {
    const int k = std::countr_zero(m);
    const uint8_t z = kZigZag[k];
    F[z] = static_cast<float>(coefficients[k]) * static_cast<float>(quant[static_cast<size_t>(k)]);
    cols[z >> 3] = static_cast<uint8_t>(cols[z >> 3] | 1u << (z & 7));
  }
  uint32_t rows = 0;
  for (int v = 0; v < 8; ++v) {
    if (!cols[v]) continue;
    rows |= 1u << v;
    G[v].lo = Float4{0, 0, 0, 0};
    G[v].hi = Float4{0, 0, 0, 0};
    for (uint32_t m = cols[v]; m; m &= m - 1) {
      const int u = std::countr_zero(m);
      const float f = F[v * 8 + u];
      G[v].lo += TU[static_cast<size_t>(u)].lo * f;
      G[v].hi += TU[static_cast<size_t>(u)].hi * f;
    }
  }
  // Then f(x, y) = Σv T[y][v] G(v, x), over the non-zero rows.
  std::array<uint8_t, 64> out{};
  for (int y = 0; y < 8; ++y) {
    Float4 lo{0, 0, 0, 0}, hi{0, 0, 0, 0};
    for (int v = 0; v < 8; ++v) {
      if (!(rows >> v & 1)) continue;
      const float t = T[static_cast<size_t>(y)][static_cast<size_t>(v)];
      lo += G[v].lo * t;
      hi += G[v].hi * t;
    }
    // Rounded half up and clamped: the same as rounding half away from
    // zero here, since negative values end at 0 either way.
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(128.5f), low = _mm_setzero_ps(), high = _mm_set1_ps(255.0f);
    const __m128i a = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(lo, half), low), high));
    const __m128i b = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(hi, half), low), high));
    const __m128i words = _mm_packs_epi32(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.data() + y * 8), _mm_packus_epi16(words, words));
#else
    for (int x = 0; x < 8; ++x) {
      const float p = std::clamp((x < 4 ? lo[x] : hi[x - 4]) + 128.5f, 0.0f, 255.0f);
      out[static_cast<size_t>(y * 8 + x)] = static_cast<uint8_t>(p);
    }
#endif
  }
  return out;
}

void render_mcu_tile_into(const JpegHeader& h, const int32_t* blocks, size_t count, Tile& t) {
  const ScanComponent& c = h.comps[0];
  t.width = c.h * 8u;
  t.height = c.v * 8u;
  t.pixels.assign(size_t{t.width} * t.height, 0);
  const size_t n = std::min(count, size_t{c.h} * c.v);
  for (size_t i = 0; i < n; ++i) {
    const auto px = idct_block(blocks + 64 * i, h.quant[c.quant]);
    const size_t x0 = (i % c.h) * 8, y0 = (i / c.h) * 8;
    for (size_t r = 0; r < 8; ++r)
      std::copy_n(px.begin() + static_cast<ptrdiff_t>(r * 8), 8, t.pixels.begin() + static_cast<ptrdiff_t>((y0 + r) * t.width + x0));
  }
}

Tile render_mcu_tile(const JpegHeader& h, const int32_t* blocks, size_t count) {
  Tile t;
  render_mcu_tile_into(h, blocks, count, t);
  return t;
}

Canvas make_canvas(const JpegHeader& h) {
  Canvas c;
  c.tile_width = h.comps[0].h * 8u;
  c.tile_height = h.comps[0].v * 8u;
  c.stride = uint64_t{h.mcus_across} * c.tile_width;
  c.rows = uint64_t{h.mcus_down} * c.tile_height;
  c.pixels.assign(static_cast<size_t>(c.stride * c.rows), 0);
  return c;
}

void paste_tile(Canvas& canvas, const JpegHeader& h, uint32_t mcu, const Tile& tile) {
  if (h.mcus_across == 0 || tile.width != canvas.tile_width || tile.height != canvas.tile_height) return;
  const uint64_t col = uint64_t{mcu % h.mcus_across} * canvas.tile_width;
  const uint64_t row = uint64_t{mcu / h.mcus_across} * canvas.tile_height;
  if (row + tile.height > canvas.rows || col + tile.width > canvas.stride) return;
  for (uint32_t r = 0; r < tile.height; ++r)
    std::copy_n(tile.pixels.begin() + static_cast<ptrdiff_t>(size_t{r} * tile.width), tile.width,
                canvas.pixels.begin() + static_cast<ptrdiff_t>((row + r) * canvas.stride + col));
  canvas.painted = std::max(canvas.painted, mcu + 1);
}

}  // namespace zelto
