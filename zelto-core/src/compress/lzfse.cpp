// LZFSE decoding: the block walk, the LZVN byte code, and the entropy-coded
// LZ77 blocks (their frequency tables, the four interleaved literal states
// and the length/length/distance triples), all read with bounds checked
// against the input and the output.

#include "compress/lzfse.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace zelto {

namespace {

constexpr uint32_t kEndMagic = 0x24787662;   // "bvx$"
constexpr uint32_t kRawMagic = 0x2d787662;   // "bvx-"
constexpr uint32_t kFseMagic = 0x32787662;   // "bvx2"
constexpr uint32_t kLzvnMagic = 0x6e787662;  // "bvxn"

// The format's own caps of one entropy-coded block.
constexpr uint32_t kMaxMatches = 10000;
constexpr uint32_t kMaxLiterals = 4 * kMaxMatches;

// States and symbols of the four tables: literal lengths, match lengths,
// distances, literals.
constexpr unsigned kLStates = 64, kMStates = 64, kDStates = 256, kLitStates = 1024;
constexpr unsigned kLSymbols = 20, kMSymbols = 20, kDSymbols = 64, kLitSymbols = 256;
constexpr unsigned kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLitSymbols;
// The fixed part of a compressed header, and the most its frequency codes
// can take (each at most 14 bits; the field is 720 bytes).
constexpr size_t kFseFixedHeader = 32;
constexpr size_t kMaxFseHeader = kFseFixedHeader + 2 * kFreqCount;

constexpr const char* kTruncated = "fluxo truncado";
constexpr const char* kBadMagic = "bloco de tipo desconhecido";
constexpr const char* kBadHeader = "cabeçalho de bloco inválido";
constexpr const char* kBadTables = "tabela de frequências inválida";
constexpr const char* kBadState = "estado de decodificação inválido";
constexpr const char* kBadReference = "referência antes do início dos dados";
constexpr const char* kBadLiterals = "literais insuficientes no bloco";
constexpr const char* kBadSize = "tamanho do bloco não confere";
constexpr const char* kBadLzvn = "código LZVN inválido";

[[noreturn]] void fail(const char* text) { throw CoreError::invalid_data(text); }

// Extra bits of each length and distance symbol; a symbol's base value is
// the previous base plus the previous symbol's reach.
constexpr std::array<uint8_t, kLSymbols> kLExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr std::array<uint8_t, kMSymbols> kMExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
constexpr std::array<uint8_t, kDSymbols> kDExtra = [] {
  std::array<uint8_t, kDSymbols> e{};
  for (unsigned s = 0; s < kDSymbols; ++s) e[s] = static_cast<uint8_t>(s / 4);
  return e;
}();

template <size_t N>
constexpr std::array<uint32_t, N> bases(const std::array<uint8_t, N>& extra) {
  std::array<uint32_t, N> b{};
  for (size_t s = 1; s < N; ++s) b[s] = b[s - 1] + (uint32_t{1} << extra[s - 1]);
  return b;
}
constexpr auto kLBase = bases(kLExtra);
constexpr auto kMBase = bases(kMExtra);
constexpr auto kDBase = bases(kDExtra);

// Reads a bit stream from its end towards its start: the encoder wrote it
// forwards, least significant bit first, and the decoder takes back the
// last bits written first. `extra` (-7..0) is minus the number of zero bits
// that pad the stream's last byte.
class BackBits {
 public:
  BackBits(ByteSpan bytes, int extra) : begin_(bytes.data()), p_(bytes.data() + bytes.size()) {
    if (bytes.empty()) {
      if (extra != 0) fail(kBadHeader);
      return;
    }
    const unsigned bits = static_cast<unsigned>(8 + extra);
    const uint8_t last = *--p_;
    if (bits < 8 && (last >> bits) != 0) fail(kBadHeader);
    acc_ = last;
    n_ = bits;
    refill();
  }
  // Holds at least 56 bits afterwards while the stream has them.
  void refill() {
    while (n_ <= 55 && p_ != begin_) {
      acc_ = (acc_ << 8) | *--p_;
      n_ += 8;
    }
  }
  uint32_t pull(unsigned k) {
    if (k > n_) fail(kTruncated);
    n_ -= k;
    const uint64_t v = acc_ >> n_;
    acc_ &= (uint64_t{1} << n_) - 1;
    return static_cast<uint32_t>(v);
  }

 private:
  const uint8_t* begin_;
  const uint8_t* p_;
  uint64_t acc_ = 0;
  unsigned n_ = 0;
};

// One state of a table: its symbol (or value base and extra bits), the bits
// read to reach the next state, and what they are added to. States that no
// symbol owns (a table whose frequencies sum below its state count) are
// marked by bits = 0xFF and fail when met.
struct LitEntry {
  uint8_t bits = 0xFF;
  uint8_t symbol = 0;
  uint16_t delta = 0;
};
struct ValueEntry {
  uint8_t bits = 0xFF;  // state bits plus value bits
  uint8_t value_bits = 0;
  uint16_t delta = 0;
  uint32_t base = 0;
};

// Spreads each symbol's frequency over consecutive states, calling
// put(state, symbol, k, delta) for each. The next states of one symbol's
// states cover all states exactly once.
template <typename Put>
void spread(unsigned nstates, const uint16_t* freq, unsigned nsymbols, Put put) {
  unsigned state = 0;
  const int n_width = std::bit_width(nstates);
  for (unsigned sym = 0; sym < nsymbols; ++sym) {
    const unsigned f = freq[sym];
    if (f == 0) continue;
    if (f > nstates - state) fail(kBadTables);
    const unsigned k = static_cast<unsigned>(n_width - std::bit_width(f));
    const unsigned j0 = ((2 * nstates) >> k) - f;
    for (unsigned j = 0; j < f; ++j, ++state) {
      if (j < j0) put(state, sym, k, ((f + j) << k) - nstates);
      else put(state, sym, k - 1, (j - j0) << (k - 1));
    }
  }
}

void build_literal_table(const uint16_t* freq, std::array<LitEntry, kLitStates>& t) {
  t.fill(LitEntry{});
  spread(kLitStates, freq, kLitSymbols, [&](unsigned s, unsigned sym, unsigned k, unsigned delta) {
    t[s] = LitEntry{static_cast<uint8_t>(k), static_cast<uint8_t>(sym), static_cast<uint16_t>(delta)};
  });
}

template <size_t S, size_t N>
void build_value_table(const uint16_t* freq, const std::array<uint8_t, N>& extra, const std::array<uint32_t, N>& base,
                       std::array<ValueEntry, S>& t) {
  t.fill(ValueEntry{});
  spread(S, freq, N, [&](unsigned s, unsigned sym, unsigned k, unsigned delta) {
    t[s] = ValueEntry{static_cast<uint8_t>(k + extra[sym]), extra[sym], static_cast<uint16_t>(delta), base[sym]};
  });
}

template <size_t S>
uint32_t decode_value(const std::array<ValueEntry, S>& t, uint32_t& state, BackBits& bits) {
  const ValueEntry& e = t[state];
  if (e.bits == 0xFF) fail(kBadState);
  const uint32_t v = bits.pull(e.bits);
  state = e.delta + (v >> e.value_bits);
  return e.base + (v & ((uint32_t{1} << e.value_bits) - 1));
}

// One frequency from the low bits of `acc`: answers its value and sets the
// code's length (2, 3, 5, 8 or 14 bits).
uint32_t frequency_code(uint32_t acc, unsigned& len) {
  if ((acc & 1) == 0) {
    len = 2;
    return (acc >> 1) & 1;
  }
  if ((acc & 3) == 1) {
    len = 3;
    return 2 + ((acc >> 2) & 1);
  }
  if ((acc & 7) == 3) {
    len = 5;
    return 4 + ((acc >> 3) & 3);
  }
  if ((acc & 15) == 7) {
    len = 8;
    return 8 + ((acc >> 4) & 15);
  }
  len = 14;
  return 24 + ((acc >> 4) & 1023);
}

uint64_t field(uint64_t word, unsigned at, unsigned width) { return (word >> at) & ((uint64_t{1} << width) - 1); }

class Decoder {
 public:
  explicit Decoder(std::span<uint8_t> out) : out_(out.data()), cap_(out.size()) {}

  size_t run(ByteSpan in) {
    size_t at = 0;
    while (true) {
      if (n_ == cap_) return n_;
      const ByteSpan rest = in.subspan(at);
      if (rest.size() < 4) fail(kTruncated);
      const uint32_t magic = le32(rest, 0);
      size_t used = 0;
      switch (magic) {
        case kEndMagic:
          return n_;
        case kRawMagic:
          used = raw_block(rest);
          break;
        case kLzvnMagic:
          used = lzvn_block(rest);
          break;
        case kFseMagic:
          used = fse_block(rest);
          break;
        default:
          fail(kBadMagic);
      }
      if (used == 0) return n_;  // the output filled inside the block
      at += used;
    }
  }

 private:
  size_t room() const { return cap_ - n_; }

  // Appends up to n bytes; false when the output filled.
  bool put(const uint8_t* src, size_t n) {
    const size_t take = std::min(n, room());
    if (take) std::memcpy(out_ + n_, src, take);
    n_ += take;
    return take == n;
  }

  // Copies n bytes from `distance` back, overlapping as it goes; false when
  // the output filled.
  bool copy_match(size_t distance, size_t n) {
    if (distance == 0 || distance > n_) fail(kBadReference);
    const size_t take = std::min(n, room());
    uint8_t* d = out_ + n_;
    const uint8_t* s = d - distance;
    if (distance >= take) std::memcpy(d, s, take);
    else
      for (size_t i = 0; i < take; ++i) d[i] = s[i];
    n_ += take;
    return take == n;
  }

  // Each block answers the input bytes it took, or 0 when the output filled.
  size_t raw_block(ByteSpan b) {
    if (b.size() < 8) fail(kTruncated);
    const uint32_t raw = le32(b, 4);
    if (raw > b.size() - 8) fail(kTruncated);
    return put(b.data() + 8, raw) ? 8 + size_t{raw} : 0;
  }

  size_t lzvn_block(ByteSpan b) {
    if (b.size() < 12) fail(kTruncated);
    const uint32_t raw = le32(b, 4);
    const uint32_t payload = le32(b, 8);
    if (payload > b.size() - 12) fail(kTruncated);
    return lzvn(b.subspan(12, payload), raw) ? 12 + size_t{payload} : 0;
  }

  // The LZVN code of one block that makes `raw` bytes; false when the output
  // filled first.
  bool lzvn(ByteSpan p, uint32_t raw) {
    const uint8_t* ip = p.data();
    const uint8_t* const ie = ip + p.size();
    const size_t block_end = n_ + raw;
    size_t prev = 0;  // the previous match's distance
    while (true) {
      if (ip == ie) fail(kTruncated);
      const uint8_t op = *ip;
      const size_t left = static_cast<size_t>(ie - ip);
      size_t len = 1, lit = 0, match = 0, dist = prev;
      if (op == 0x06) {  // end of the block's code: the opcode and 7 bytes
        if (left < 8) fail(kTruncated);
        if (n_ != block_end) fail(kBadSize);
        return true;
      }
      if (op == 0x0E || op == 0x16) {  // no operation
        ++ip;
        continue;
      }
      if (op >= 0xF0) {  // match at the previous distance
        if (op == 0xF0) {
          if (left < 2) fail(kTruncated);
          match = size_t{ip[1]} + 16;
          len = 2;
        } else {
          match = op & 15u;
        }
      } else if (op >= 0xE0) {  // literals only
        if (op == 0xE0) {
          if (left < 2) fail(kTruncated);
          lit = size_t{ip[1]} + 16;
          len = 2;
        } else {
          lit = op & 15u;
        }
      } else if (op >= 0xD0 || (op >= 0x70 && op < 0x80)) {
        fail(kBadLzvn);
      } else if (op >= 0xA0 && op < 0xC0) {  // medium distance: 101LLMMM DDDDDDMM DDDDDDDD
        if (left < 3) fail(kTruncated);
        lit = (op >> 3) & 3u;
        match = ((size_t{op & 7u} << 2) | (ip[1] & 3u)) + 3;
        dist = (size_t{ip[1]} >> 2) | (size_t{ip[2]} << 6);
        len = 3;
      } else {  // LLMMMDDD: small, large or previous distance
        lit = op >> 6;
        match = ((op >> 3) & 7u) + 3;
        const unsigned low = op & 7u;
        if (low == 7) {
          if (left < 3) fail(kTruncated);
          dist = size_t{ip[1]} | (size_t{ip[2]} << 8);
          len = 3;
        } else if (low == 6) {
          if (lit == 0) fail(kBadLzvn);
        } else {
          if (left < 2) fail(kTruncated);
          dist = (size_t{low} << 8) | ip[1];
          len = 2;
        }
      }
      if (lit > left - len) fail(kTruncated);
      if (lit + match > block_end - n_) fail(kBadSize);
      if (!put(ip + len, lit)) return false;
      ip += len + lit;
      if (match > 0) {
        if (!copy_match(dist, match)) return false;
        prev = dist;
      }
    }
  }

  size_t fse_block(ByteSpan b) {
    if (b.size() < kFseFixedHeader) fail(kTruncated);
    const uint32_t raw = le32(b, 4);
    const uint64_t f0 = le64(b, 8), f1 = le64(b, 16), f2 = le64(b, 24);
    const uint32_t n_literals = static_cast<uint32_t>(field(f0, 0, 20));
    const size_t lit_payload = field(f0, 20, 20);
    const uint32_t n_matches = static_cast<uint32_t>(field(f0, 40, 20));
    const int literal_bits = static_cast<int>(field(f0, 60, 3)) - 7;
    uint32_t lit_state[4];
    for (unsigned i = 0; i < 4; ++i) lit_state[i] = static_cast<uint32_t>(field(f1, 10 * i, 10));
    const size_t lmd_payload = field(f1, 40, 20);
    const int lmd_bits = static_cast<int>(field(f1, 60, 3)) - 7;
    const size_t header = field(f2, 0, 32);
    uint32_t l_state = static_cast<uint32_t>(field(f2, 32, 10));
    uint32_t m_state = static_cast<uint32_t>(field(f2, 42, 10));
    uint32_t d_state = static_cast<uint32_t>(field(f2, 52, 10));
    if (n_literals > kMaxLiterals || n_matches > kMaxMatches || header < kFseFixedHeader || header > kMaxFseHeader ||
        l_state >= kLStates || m_state >= kMStates || d_state >= kDStates)
      fail(kBadHeader);
    if (header > b.size()) fail(kTruncated);
    if (lit_payload + lmd_payload > b.size() - header) fail(kTruncated);

    // The frequency codes, least significant bit first, fill the header.
    uint16_t freq[kFreqCount];
    {
      const uint8_t* p = b.data() + kFseFixedHeader;
      const uint8_t* const end = b.data() + header;
      uint32_t acc = 0;
      unsigned have = 0;
      for (uint16_t& f : freq) {
        while (p != end && have + 8 <= 32) {
          acc |= uint32_t{*p++} << have;
          have += 8;
        }
        unsigned len = 0;
        f = static_cast<uint16_t>(frequency_code(acc, len));
        if (len > have) fail(kBadTables);
        acc >>= len;
        have -= len;
      }
      if (have >= 8 || p != end) fail(kBadTables);
    }
    const uint16_t* l_freq = freq;
    const uint16_t* m_freq = l_freq + kLSymbols;
    const uint16_t* d_freq = m_freq + kMSymbols;
    const uint16_t* lit_freq = d_freq + kDSymbols;

    // Literals: four states take turns, four literals per round.
    build_literal_table(lit_freq, lit_table_);
    const size_t n_decoded = (size_t{n_literals} + 3) & ~size_t{3};
    literals_.resize(n_decoded);
    {
      BackBits bits(b.subspan(header, lit_payload), literal_bits);
      for (size_t i = 0; i < n_decoded; i += 4) {
        bits.refill();
        for (unsigned c = 0; c < 4; ++c) {
          const LitEntry& e = lit_table_[lit_state[c]];
          if (e.bits == 0xFF) fail(kBadState);
          literals_[i + c] = e.symbol;
          lit_state[c] = e.delta + bits.pull(e.bits);
        }
      }
    }

    // Triples: literals to copy, then a match of a length at a distance
    // (0 repeats the previous distance).
    build_value_table(l_freq, kLExtra, kLBase, l_table_);
    build_value_table(m_freq, kMExtra, kMBase, m_table_);
    build_value_table(d_freq, kDExtra, kDBase, d_table_);
    BackBits bits(b.subspan(header + lit_payload, lmd_payload), lmd_bits);
    const size_t block_end = n_ + raw;
    size_t lit_at = 0, distance = 0;
    for (uint32_t t = 0; t < n_matches; ++t) {
      bits.refill();
      const size_t l = decode_value(l_table_, l_state, bits);
      const size_t m = decode_value(m_table_, m_state, bits);
      const size_t d = decode_value(d_table_, d_state, bits);
      if (d != 0) distance = d;
      if (l > n_literals - lit_at) fail(kBadLiterals);
      if (l + m > block_end - n_) fail(kBadSize);
      if (!put(literals_.data() + lit_at, l)) return 0;
      lit_at += l;
      if (m > 0 && !copy_match(distance, m)) return 0;
    }
    if (n_ != block_end) fail(kBadSize);
    return header + lit_payload + lmd_payload;
  }

  uint8_t* out_;
  size_t cap_;
  size_t n_ = 0;
  std::vector<uint8_t> literals_;
  std::array<LitEntry, kLitStates> lit_table_;
  std::array<ValueEntry, kLStates> l_table_;
  std::array<ValueEntry, kMStates> m_table_;
  std::array<ValueEntry, kDStates> d_table_;
};

}  // namespace

size_t lzfse_decode(ByteSpan in, std::span<uint8_t> out) {
  Decoder d(out);
  return d.run(in);
}

}  // namespace zelto
