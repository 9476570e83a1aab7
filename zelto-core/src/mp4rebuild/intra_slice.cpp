#include "mp4rebuild/intra_slice.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "limits.hpp"

namespace zelto {
namespace {

// The standard's initial (m, n) of each context for I slices, context
// indexes 0 to 459 (11 to 59 serve P and B slices only and stay zero).
constexpr int8_t kIntraCtxInit[460][2] = {
    {20, -15}, {2, 54}, {3, 74}, {20, -15}, {2, 54}, {3, 74}, {-28, 127}, {-23, 104},  // 0
    {-6, 53}, {-1, 54}, {7, 51}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 8
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 16
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 24
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 32
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 40
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 48
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 41}, {0, 63}, {0, 63}, {0, 63},  // 56
    {-9, 83}, {4, 86}, {0, 97}, {-7, 72}, {13, 41}, {3, 62}, {0, 11}, {1, 55},  // 64
    {0, 69}, {-17, 127}, {-13, 102}, {0, 82}, {-7, 74}, {-21, 107}, {-27, 127}, {-31, 127},  // 72
    {-24, 127}, {-18, 95}, {-27, 127}, {-21, 114}, {-30, 127}, {-17, 123}, {-12, 115}, {-16, 122},  // 80
    {-11, 115}, {-12, 63}, {-2, 68}, {-15, 84}, {-13, 104}, {-3, 70}, {-8, 93}, {-10, 90},  // 88
    {-30, 127}, {-1, 74}, {-6, 97}, {-7, 91}, {-20, 127}, {-4, 56}, {-5, 82}, {-7, 76},  // 96
    {-22, 125}, {-7, 93}, {-11, 87}, {-3, 77}, {-5, 71}, {-4, 63}, {-4, 68}, {-12, 84},  // 104
    {-7, 62}, {-7, 65}, {8, 61}, {5, 56}, {-2, 66}, {1, 64}, {0, 61}, {-2, 78},  // 112
    {1, 50}, {7, 52}, {10, 35}, {0, 44}, {11, 38}, {1, 45}, {0, 46}, {5, 44},  // 120
    {31, 17}, {1, 51}, {7, 50}, {28, 19}, {16, 33}, {14, 62}, {-13, 108}, {-15, 100},  // 128
    {-13, 101}, {-13, 91}, {-12, 94}, {-10, 88}, {-16, 84}, {-10, 86}, {-7, 83}, {-13, 87},  // 136
    {-19, 94}, {1, 70}, {0, 72}, {-5, 74}, {18, 59}, {-8, 102}, {-15, 100}, {0, 95},  // 144
    {-4, 75}, {2, 72}, {-11, 75}, {-3, 71}, {15, 46}, {-13, 69}, {0, 62}, {0, 65},  // 152
    {21, 37}, {-15, 72}, {9, 57}, {16, 54}, {0, 62}, {12, 72}, {24, 0}, {15, 9},  // 160
    {8, 25}, {13, 18}, {15, 9}, {13, 19}, {10, 37}, {12, 18}, {6, 29}, {20, 33},  // 168
    {15, 30}, {4, 45}, {1, 58}, {0, 62}, {7, 61}, {12, 38}, {11, 45}, {15, 39},  // 176
    {11, 42}, {13, 44}, {16, 45}, {12, 41}, {10, 49}, {30, 34}, {18, 42}, {10, 55},  // 184
    {17, 51}, {17, 46}, {0, 89}, {26, -19}, {22, -17}, {26, -17}, {30, -25}, {28, -20},  // 192
    {33, -23}, {37, -27}, {33, -23}, {40, -28}, {38, -17}, {33, -11}, {40, -15}, {41, -6},  // 200
    {38, 1}, {41, 17}, {30, -6}, {27, 3}, {26, 22}, {37, -16}, {35, -4}, {38, -8},  // 208
    {38, -3}, {37, 3}, {38, 5}, {42, 0}, {35, 16}, {39, 22}, {14, 48}, {27, 37},  // 216
    {21, 60}, {12, 68}, {2, 97}, {-3, 71}, {-6, 42}, {-5, 50}, {-3, 54}, {-2, 62},  // 224
    {0, 58}, {1, 63}, {-2, 72}, {-1, 74}, {-9, 91}, {-5, 67}, {-5, 27}, {-3, 39},  // 232
    {-2, 44}, {0, 46}, {-16, 64}, {-8, 68}, {-10, 78}, {-6, 77}, {-10, 86}, {-12, 92},  // 240
    {-15, 55}, {-10, 60}, {-6, 62}, {-4, 65}, {-12, 73}, {-8, 76}, {-7, 80}, {-9, 88},  // 248
    {-17, 110}, {-11, 97}, {-20, 84}, {-11, 79}, {-6, 73}, {-4, 74}, {-13, 86}, {-13, 96},  // 256
    {-11, 97}, {-19, 117}, {-8, 78}, {-5, 33}, {-4, 48}, {-2, 53}, {-3, 62}, {-13, 71},  // 264
    {-10, 79}, {-12, 86}, {-13, 90}, {-14, 97}, {0, 0}, {-6, 93}, {-6, 84}, {-8, 79},  // 272
    {0, 66}, {-1, 71}, {0, 62}, {-2, 60}, {-2, 59}, {-5, 75}, {-3, 62}, {-4, 58},  // 280
    {-9, 66}, {-1, 79}, {0, 71}, {3, 68}, {10, 44}, {-7, 62}, {15, 36}, {14, 40},  // 288
    {16, 27}, {12, 29}, {1, 44}, {20, 36}, {18, 32}, {5, 42}, {1, 48}, {10, 62},  // 296
    {17, 46}, {9, 64}, {-12, 104}, {-11, 97}, {-16, 96}, {-7, 88}, {-8, 85}, {-7, 85},  // 304
    {-9, 85}, {-13, 88}, {4, 66}, {-3, 77}, {-3, 76}, {-6, 76}, {10, 58}, {-1, 76},  // 312
    {-1, 83}, {-7, 99}, {-14, 95}, {2, 95}, {0, 76}, {-5, 74}, {0, 70}, {-11, 75},  // 320
    {1, 68}, {0, 65}, {-14, 73}, {3, 62}, {4, 62}, {-1, 68}, {-13, 75}, {11, 55},  // 328
    {5, 64}, {12, 70}, {15, 6}, {6, 19}, {7, 16}, {12, 14}, {18, 13}, {13, 11},  // 336
    {13, 15}, {15, 16}, {12, 23}, {13, 23}, {15, 20}, {14, 26}, {14, 44}, {17, 40},  // 344
    {17, 47}, {24, 17}, {21, 21}, {25, 22}, {31, 27}, {22, 29}, {19, 35}, {14, 50},  // 352
    {10, 57}, {7, 63}, {-2, 77}, {-4, 82}, {-3, 94}, {9, 69}, {-12, 109}, {36, -35},  // 360
    {36, -34}, {32, -26}, {37, -30}, {44, -32}, {34, -18}, {34, -15}, {40, -15}, {33, -7},  // 368
    {35, -5}, {33, 0}, {38, 2}, {33, 13}, {23, 35}, {13, 58}, {29, -3}, {26, 0},  // 376
    {22, 30}, {31, -7}, {35, -15}, {34, -3}, {34, 3}, {36, -1}, {34, 5}, {32, 11},  // 384
    {35, 5}, {34, 12}, {39, 11}, {30, 29}, {34, 26}, {29, 39}, {19, 66}, {31, 21},  // 392
    {31, 31}, {25, 50}, {-17, 120}, {-20, 112}, {-18, 114}, {-11, 85}, {-15, 92}, {-14, 89},  // 400
    {-26, 71}, {-15, 81}, {-14, 80}, {0, 68}, {-14, 70}, {-24, 56}, {-23, 68}, {-24, 50},  // 408
    {-11, 74}, {23, -13}, {26, -13}, {40, -15}, {49, -14}, {44, 3}, {45, 6}, {44, 34},  // 416
    {33, 54}, {19, 82}, {-3, 75}, {-1, 23}, {1, 34}, {1, 43}, {0, 54}, {-2, 55},  // 424
    {0, 61}, {1, 64}, {0, 68}, {-9, 92}, {-14, 106}, {-13, 97}, {-15, 90}, {-12, 90},  // 432
    {-18, 88}, {-10, 73}, {-9, 79}, {-14, 86}, {-10, 73}, {-10, 70}, {-10, 69}, {-5, 66},  // 440
    {-9, 64}, {-5, 58}, {2, 59}, {21, -10}, {24, -11}, {28, -8}, {28, -1}, {29, 3},  // 448
    {29, 9}, {35, 20}, {29, 36}, {14, 67},  // 456
};

// rangeTabLPS, by probability state and (range >> 6) & 3.
constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158}, {90, 110, 130, 150}, {85, 104, 123, 142}, {81, 99, 117, 135},
    {77, 94, 111, 128}, {73, 89, 105, 122}, {69, 85, 100, 116}, {66, 80, 95, 110},
    {62, 76, 90, 104}, {59, 72, 86, 99}, {56, 69, 81, 94}, {53, 65, 77, 89},
    {51, 62, 73, 85}, {48, 59, 69, 80}, {46, 56, 66, 76}, {43, 53, 63, 72},
    {41, 50, 59, 69}, {39, 48, 56, 65}, {37, 45, 54, 62}, {35, 43, 51, 59},
    {33, 41, 48, 56}, {32, 39, 46, 53}, {30, 37, 43, 50}, {29, 35, 41, 48},
    {27, 33, 39, 45}, {26, 31, 37, 43}, {24, 30, 35, 41}, {23, 28, 33, 39},
    {22, 27, 32, 37}, {21, 26, 30, 35}, {20, 24, 29, 33}, {19, 23, 27, 31},
    {18, 22, 26, 30}, {17, 21, 25, 28}, {16, 20, 23, 27}, {15, 19, 22, 25},
    {14, 18, 21, 24}, {14, 17, 20, 23}, {13, 16, 19, 22}, {12, 15, 18, 21},
    {12, 14, 17, 20}, {11, 14, 16, 19}, {11, 13, 15, 18}, {10, 12, 15, 17},
    {10, 12, 14, 16}, {9, 11, 13, 15}, {9, 11, 12, 14}, {8, 10, 12, 14},
    {8, 9, 11, 13}, {7, 9, 11, 12}, {7, 9, 10, 12}, {7, 8, 10, 11},
    {6, 8, 9, 11}, {6, 7, 9, 10}, {6, 7, 8, 9}, {2, 2, 2, 2},
};

// transIdxLPS: the state after a least probable symbol.
constexpr uint8_t kStateAfterLps[64] = {
    0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12,
    13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
    24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
    33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

// Context increments of an 8x8 block's significance map (frame macroblocks),
// by scanning position.
constexpr uint8_t kSig8x8Inc[63] = {
    0, 1, 2, 3, 4, 5, 5, 4, 4, 3, 3, 4, 4, 4, 5, 5,
    4, 4, 4, 4, 3, 3, 6, 7, 7, 7, 8, 9, 10, 9, 8, 7,
    7, 6, 11, 12, 13, 11, 6, 7, 8, 9, 14, 10, 9, 8, 6, 11,
    12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12,
};
// Context increments of the last-coefficient flags in an 8x8 block, by scanning position. Both
// tables have 63 entries because the 64th coefficient carries neither flag.
constexpr uint8_t kLast8x8Inc[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
    5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

// The CABAC decoding engine over an RBSP, one bit at a time. Reading past
// the RBSP fails the reader for good.
class CabacEngine {
 public:
  // Keeps only a view, so the RBSP must outlive the engine. start has to run before any decision,
  // since range_ is 0 until then.
  explicit CabacEngine(ByteSpan rbsp) : data_(rbsp) {}

  // Loads the nine-bit offset that the arithmetic decoder compares with its range, starting at bit
  // `bit` of the RBSP. False when the data ends within those nine bits.
  bool start(uint64_t bit) {
    pos_ = bit;
    range_ = 510;
    offset_ = 0;
    for (int i = 0; i < 9; ++i) offset_ = (offset_ << 1) | next();
    return ok_ && offset_ < 510;  // 510 and 511 are no conforming start
  }

  // A decision under the context state `s` (pStateIdx << 1 | valMPS).
  unsigned decide(uint8_t& s) {
    unsigned state = s >> 1, mps = s & 1;
    // The range stays within 256 to 510 between decisions, so bits 6 and 7 pick one of four
    // columns. With state 0 and range 510 the column is 3 and lps is 240, which leaves 270 for the
    // probable symbol; an offset of 300 then decodes the improbable one and becomes 30 in a range
    // of 240.
    const uint32_t lps = kRangeLps[state][(range_ >> 6) & 3];
    range_ -= lps;
    unsigned bin;
    if (offset_ >= range_) {
      bin = !mps;
      offset_ -= range_;
      range_ = lps;
      // At state 0 both symbols are equally likely, so an improbable one swaps which value counts
      // as probable. This must be tested before the state is replaced.
      if (state == 0) mps = 1 - mps;
      state = kStateAfterLps[state];
    } else {
      bin = mps;
      // Adaptation stops at state 62, the most skewed one that the context initialisation and
      // these transitions reach.
      if (state < 62) ++state;
    }
    s = static_cast<uint8_t>(state << 1 | mps);
    // Renormalises: each doubling takes in one new bit until the range is at least 256 again. A
    // range of 240 needs one step, to 480; the smallest table value, 6 for the reachable states,
    // needs six.
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | next();
    }
    return bin;
  }

  // An equiprobable bin: it doubles the offset instead of halving the range, so range_ and the
  // contexts stay untouched.
  unsigned bypass() {
    offset_ = (offset_ << 1) | next();
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }

  // end_of_slice_flag and the I_PCM bin. On 1 the engine stops without
  // renormalising.
  unsigned terminate() {
    // The terminating bin always has an improbable share of 2. Returning at once on 1 leaves pos()
    // just after the last bit read, the position ends_at_stop_bit measures from.
    range_ -= 2;
    if (offset_ >= range_) return 1;
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | next();
    }
    return 0;
  }

  // Once false it stays false, so a caller may decode several bins and test it afterwards.
  bool ok() const { return ok_; }
  uint64_t pos() const { return pos_; }
  // Bits count from the most significant one of each byte: p = 10 is mask 0x20 of byte 1. There is
  // no bounds check here; next() makes it before calling.
  unsigned bit_at(uint64_t p) const { return (data_[p >> 3] >> (7 - (p & 7))) & 1; }
  uint64_t bits() const { return 8 * uint64_t{data_.size()}; }
  ByteSpan data() const { return data_; }

 private:
  unsigned next() {
    // Past the end zeros are supplied rather than stopping, so decoding goes on with meaningless
    // bins until a caller looks at ok().
    if (pos_ >= bits()) {
      ok_ = false;
      return 0;
    }
    return bit_at(pos_++);
  }

  ByteSpan data_;
  uint64_t pos_ = 0;
  uint32_t range_ = 0, offset_ = 0;
  bool ok_ = true;
};

// I_PCM has no value because a slice holding one is rejected. NxN covers both the 4x4 and the 8x8
// transform, told apart by t8.
enum class IntraMb : uint8_t { NxN, I16x16 };

// What later macroblocks' contexts need of one macroblock.
struct IntraMbState {
  IntraMb kind = IntraMb::NxN;
  // cbp_luma has one bit per 8x8 block in raster order. cbp_chroma is 0 for no chroma
  // coefficients, 1 for DC only and 2 for DC and AC.
  uint8_t cbp_luma = 0, cbp_chroma = 0;
  bool t8 = false;           // transform_size_8x8_flag
  bool chroma_pred = false;  // intra_chroma_pred_mode not 0
  bool dc = false;           // coded_block_flag of the Intra16x16 DC block
  uint16_t luma = 0;         // coded_block_flag of each 4x4 block, bit x + 4y
  uint8_t chroma_dc = 0;     // bit per component
  std::array<uint8_t, 2> chroma_ac{};  // bit x + 2y per component
};

// Context index bases of the residual syntax by block category: Intra16x16
// DC, Intra16x16 AC, luma 4x4, chroma DC, chroma AC (the 8x8 luma block has
// its own).
constexpr unsigned kCbfBase[5] = {85, 89, 93, 97, 101};
// Significance flags, in the same category order. The distance to the next base is the number of
// flags a block can carry: 15, 14, 15, 3 for chroma DC, then 14 up to the first last-coefficient
// context at 166.
constexpr unsigned kSigBase[5] = {105, 120, 134, 149, 152};
constexpr unsigned kLastBase[5] = {166, 181, 195, 210, 213};
// Level contexts: ten per category, except chroma DC with nine (257 to 265), which is why block()
// caps its increment one lower there.
constexpr unsigned kAbsBase[5] = {227, 237, 247, 257, 266};
// One past the five-entry tables above, so it must never index them; block() tests for it first.
constexpr unsigned kCat8x8 = 5;
constexpr unsigned kSigBase8x8 = 402, kLastBase8x8 = 417, kAbsBase8x8 = 426;

// Exp-Golomb suffixes of coefficient levels: longer prefixes are no 14-bit
// sample's.
constexpr unsigned kMaxLevelSuffixBits = 24;
// Bits an encoder's final flush may write past what the engine reads.
constexpr uint64_t kFlushSlackBits = 16;

// Parses one slice. It holds a view of the RBSP and a reference to the PPS, so both must outlive
// it, and it is good for a single run because contexts and neighbour states are consumed on the
// way.
class IntraSliceReader {
 public:
  IntraSliceReader(ByteSpan rbsp, const AvcSpsInfo& sps, const AvcPpsInfo& pps, const SliceFacts& f)
      : cabac_(rbsp), pps_(pps), first_(f.first_mb), width_(sps.width_mbs),
        pic_mbs_(sps.width_mbs * sps.height_map_units), chroma_(sps.chroma_format_idc == 1) {
    // The context formula is defined for 0 to 51 only, while slice QPs at higher bit depths can be
    // negative.
    const int32_t qp = std::clamp(f.slice_qp, 0, 51);
    for (unsigned i = 0; i < 460; ++i) {
      // Turns (m, n) into a starting probability, with the shift rounding down for negative
      // products. At QP 26, context 0 (20, -15) gives 32 - 15 = 17, stored as state 46 with
      // probable value 0; context 6 (-28, 127) gives -46 + 127 = 81, stored as state 17 with
      // probable value 1.
      const int32_t pre = std::clamp(((kIntraCtxInit[i][0] * qp) >> 4) + kIntraCtxInit[i][1], 1, 126);
      ctx_[i] = pre <= 63 ? static_cast<uint8_t>((63 - pre) << 1) : static_cast<uint8_t>(((pre - 64) << 1) | 1);
    }
    // The highest code a QP delta can map to: -26 at 8 bits maps to 52, and each further bit of
    // depth widens the range by 6, so 10 bits give 64.
    max_qp_delta_code_ = 52 + 6 * (sps.bit_depth_luma - 8);
  }

  // The macroblocks coded, or nothing.
  std::optional<uint32_t> run(uint64_t data_bit) {
    // Decodes from bit `data_bit` of the RBSP until a terminating bin ends the slice. Failure of a
    // step discards the count, so no partial result is returned.
    if (!cabac_.start(data_bit)) return std::nullopt;
    // The subtraction needs first_ below pic_mbs_, which read_intra_slice has checked. The
    // reservation is capped at 65536 entries, beyond which the vector grows as macroblocks really
    // decode.
    mbs_.reserve(std::min<uint64_t>(pic_mbs_ - first_, 1u << 16));
    for (uint32_t addr = first_;; ++addr) {
      // Data that has not ended by the picture's last macroblock does not belong to a picture of
      // this size.
      if (addr >= pic_mbs_) return std::nullopt;
      // The slot is added before decoding because macroblock() stores its result there. Growing
      // may move the vector, so neighbour pointers are taken only afterwards.
      mbs_.emplace_back();
      if (!macroblock(addr) || !cabac_.ok()) return std::nullopt;
      const unsigned end = cabac_.terminate();
      if (!cabac_.ok()) return std::nullopt;
      // addr is the last macroblock decoded, hence the + 1: a slice from 120 that ends on 239
      // counts 120.
      if (end) return ends_at_stop_bit() ? std::optional<uint32_t>(addr + 1 - first_) : std::nullopt;
    }
  }

 private:
  // The engine's last read lies just before the slice's stop bit (the last
  // one bit; zero bytes, cabac_zero_words, may follow it). Encoders differ
  // in how many bits their final flush writes beyond what the engine reads,
  // always under two bytes.
  bool ends_at_stop_bit() const {
    const ByteSpan d = cabac_.data();
    size_t n = d.size();
    while (n > 0 && d[n - 1] == 0) --n;
    // Data of zero bytes alone has no stop bit.
    if (n == 0) return false;
    // Bit position of the lowest set bit in the last nonzero byte. With n = 10 and a last byte of
    // 0x80 there are seven zeros below it, so stop = 80 - 1 - 7 = 72.
    const uint64_t stop = 8 * uint64_t{n} - 1 - static_cast<unsigned>(__builtin_ctz(d[n - 1]));
    const uint64_t pos = cabac_.pos();
    // pos is the next unread bit, so the stop bit may be the last bit read or lie up to 15 bits
    // past pos. For stop = 72, a pos from 57 to 73 is accepted.
    return pos >= 1 && stop + 1 >= pos && stop < pos + kFlushSlackBits;
  }

  // mbs_ starts at the slice's first macroblock, not at the picture's.
  IntraMbState& at(uint32_t addr) { return mbs_[addr - first_]; }
  // Neighbours in this slice (no slice groups: a slice is a run in raster order).
  const IntraMbState* left(uint32_t addr) const {
    // Column 0 has no left neighbour, which also keeps addr - 1 from wrapping at 0. With a width
    // of 8 and first_ = 10, macroblock 10 is in column 2 but 9 belongs to another slice, so the
    // result is null.
    return addr % width_ != 0 && addr - 1 >= first_ ? &mbs_[addr - 1 - first_] : nullptr;
  }
  // The first test keeps the subtraction from wrapping in the top row. With a width of 8 and
  // first_ = 10, the first macroblock with an upper neighbour is 18.
  const IntraMbState* above(uint32_t addr) const {
    return addr >= width_ && addr - width_ >= first_ ? &mbs_[addr - width_ - first_] : nullptr;
  }
  unsigned decide(unsigned idx) { return cabac_.decide(ctx_[idx]); }

  // Decodes one macroblock layer in syntax order: type, transform size and prediction modes, coded
  // block pattern, QP delta, residual. The state is built in `cur` and stored once complete; until
  // then neighbours are read through a and b only.
  bool macroblock(uint32_t addr) {
    const IntraMbState* a = left(addr);
    const IntraMbState* b = above(addr);
    IntraMbState cur;
    const auto not_nxn = [](const IntraMbState* n) { return n && n->kind != IntraMb::NxN; };
    // The first bin of mb_type uses context 3, 4 or 5, by how many available neighbours are not
    // NxN.
    if (!decide(3 + not_nxn(a) + not_nxn(b))) {
      cur.kind = IntraMb::NxN;
    } else if (cabac_.terminate()) {
      // I_PCM: where its raw samples begin depends on how many bits the
      // encoder's flush wrote, which encoders differ in; a slice with one
      // proves nothing here.
      return false;
    } else {
      cur.kind = IntraMb::I16x16;
      // An Intra16x16 type carries its coded block pattern within mb_type: luma is all or nothing,
      // chroma takes one or two bins.
      cur.cbp_luma = decide(6) ? 15 : 0;
      if (decide(7)) cur.cbp_chroma = decide(8) ? 2 : 1;
      // The two bins of the 16x16 prediction mode. The mode is not needed, but skipping them would
      // lose step.
      decide(9);
      decide(10);
    }
    if (cur.kind == IntraMb::NxN) {
      if (pps_.transform_8x8) cur.t8 = decide(399 + (a && a->t8) + (b && b->t8));
      // One prediction mode per transform block: a flag under context 68 and, when it is 0, three
      // more bins under context 69.
      for (int i = 0; i < (cur.t8 ? 4 : 16); ++i)
        if (!decide(68))
          for (int k = 0; k < 3; ++k) decide(69);
    }
    if (chroma_) {
      const auto pred = [](const IntraMbState* n) { return n && n->chroma_pred; };
      if (decide(64 + pred(a) + pred(b))) {
        cur.chroma_pred = true;
        // The chroma mode is unary and ends at 3 without a closing 0, so at most two bins follow
        // the first, both under context 67.
        if (decide(67)) decide(67);
      }
    }
    if (cur.kind == IntraMb::NxN) coded_block_pattern(cur, a, b);
    // A QP delta is coded for each Intra16x16 macroblock, but for NxN only when some block has
    // coefficients.
    if (cur.kind == IntraMb::I16x16 || cur.cbp_luma || cur.cbp_chroma) {
      // This context looks at the previous macroblock in decoding order, not at a spatial
      // neighbour.
      const unsigned inc = addr > first_ && last_qp_delta_ ? 1 : 0;
      unsigned code = 0;
      if (decide(60 + inc)) {
        code = 1;
        // The unary code uses context 62 for its second bin and 63 after that. The limit ends the
        // loop on data that is out of step.
        while (decide(code == 1 ? 62 : 63))
          if (++code > max_qp_delta_code_) return false;
      }
      last_qp_delta_ = code != 0;
    } else {
      // A macroblock without a delta counts as zero for the next one's context.
      last_qp_delta_ = false;
    }
    if (!residual(cur, a, b)) return false;
    at(addr) = cur;
    return true;
  }

  void coded_block_pattern(IntraMbState& cur, const IntraMbState* a, const IntraMbState* b) {
    // A neighbouring 8x8 block counts when it has no coefficients; a missing
    // neighbour does not.
    const auto empty = [](const IntraMbState* n, unsigned b8) { return n && ((n->cbp_luma >> b8) & 1) == 0; };
    // Blocks go in raster order, and bits already set in cur serve the later ones. Block 3 looks
    // at blocks 2 and 1 of this macroblock; block 0 looks at block 1 of the left one and block 2
    // of the upper one.
    for (unsigned b8 = 0; b8 < 4; ++b8) {
      const bool ca = (b8 & 1) ? ((cur.cbp_luma >> (b8 - 1)) & 1) == 0 : empty(a, b8 + 1);
      const bool cb = (b8 & 2) ? ((cur.cbp_luma >> (b8 - 2)) & 1) == 0 : empty(b, b8 + 2);
      if (decide(73 + ca + 2 * cb)) cur.cbp_luma |= static_cast<uint8_t>(1u << b8);
    }
    if (!chroma_) return;
    const auto some = [](const IntraMbState* n, unsigned min) { return n && n->cbp_chroma >= min; };
    // Contexts 77 to 80 decide whether there is any chroma, and 81 to 84 whether AC is coded too.
    // Missing neighbours add nothing.
    if (decide(77 + some(a, 1) + 2 * some(b, 1))) cur.cbp_chroma = 1 + decide(81 + some(a, 2) + 2 * some(b, 2));
  }

  // Walks the coded blocks in stream order: luma, the DC of both chroma components, then the AC of
  // both. Flags go into cur as they are read, because later blocks of the same macroblock take
  // their contexts from them.
  bool residual(IntraMbState& cur, const IntraMbState* a, const IntraMbState* b) {
    // coded_block_flag of a neighbouring block: a missing neighbour counts
    // as coded (the current macroblock is intra).
    const auto luma_cbf = [&](unsigned x, unsigned y) -> unsigned {
      // In column 0 the left block is column 3 of the left macroblock; in row 0 the upper block is
      // row 3 of the one above, bits 12 to 15.
      const unsigned l = x > 0 ? (cur.luma >> (x - 1 + 4 * y)) & 1
                               : (!a ? 1 : (a->luma >> (3 + 4 * y)) & 1);
      const unsigned t = y > 0 ? (cur.luma >> (x + 4 * (y - 1))) & 1
                               : (!b ? 1 : (b->luma >> (x + 12)) & 1);
      return l + 2 * t;
    };
    // Maps coding order, which finishes one 8x8 quarter before the next, to the bit x + 4y. Block
    // 5 is quarter 1, sub-block 1, at x = 3, y = 0, so bit 3; block 12 is bit 10.
    const auto raster = [](unsigned blk) {
      const unsigned b8 = blk >> 2, s = blk & 3;
      return ((b8 & 1) * 2 + (s & 1)) + 4 * ((b8 >> 1) * 2 + (s >> 1));
    };
    bool coded = false;
    if (cur.kind == IntraMb::I16x16) {
      const auto dc = [](const IntraMbState* n) -> unsigned {
        if (!n) return 1;
        return n->kind == IntraMb::I16x16 && n->dc;
      };
      // The DC block's flag is read whatever the coded block pattern says; only the AC blocks
      // depend on it. An NxN neighbour counts as uncoded here.
      if (!block(0, dc(a) + 2 * dc(b), 16, coded)) return false;
      cur.dc = coded;
      if (cur.cbp_luma)
        for (unsigned blk = 0; blk < 16; ++blk) {
          const unsigned r = raster(blk);
          if (!block(1, luma_cbf(r & 3, r >> 2), 15, coded)) return false;
          if (coded) cur.luma |= static_cast<uint16_t>(1u << r);
        }
    } else {
      for (unsigned b8 = 0; b8 < 4; ++b8) {
        // Nothing is read for such a quarter, and its bits in cur.luma stay 0, which is what
        // neighbours must see.
        if (((cur.cbp_luma >> b8) & 1) == 0) continue;
        if (cur.t8) {
          // 4:2:0 codes no coded_block_flag for an 8x8 block: it is coded.
          if (!block(kCat8x8, 0, 64, coded)) return false;
          // Marks the four 4x4 positions covered, so neighbours with 4x4 blocks find the right
          // flags.
          for (unsigned s = 0; s < 4; ++s) cur.luma |= static_cast<uint16_t>(1u << raster(4 * b8 + s));
          continue;
        }
        for (unsigned s = 0; s < 4; ++s) {
          const unsigned r = raster(4 * b8 + s);
          if (!block(2, luma_cbf(r & 3, r >> 2), 16, coded)) return false;
          if (coded) cur.luma |= static_cast<uint16_t>(1u << r);
        }
      }
    }
    if (!chroma_ || cur.cbp_chroma == 0) return true;
    for (unsigned c = 0; c < 2; ++c) {
      const auto dc = [c](const IntraMbState* n) -> unsigned {
        if (!n) return 1;
        return n->cbp_chroma != 0 && ((n->chroma_dc >> c) & 1);
      };
      if (!block(3, dc(a) + 2 * dc(b), 4, coded)) return false;
      if (coded) cur.chroma_dc |= static_cast<uint8_t>(1u << c);
    }
    if (cur.cbp_chroma != 2) return true;
    for (unsigned c = 0; c < 2; ++c) {
      const auto ac = [c](const IntraMbState* n, unsigned bit) -> unsigned {
        if (!n) return 1;
        return n->cbp_chroma == 2 && ((n->chroma_ac[c] >> bit) & 1);
      };
      for (unsigned blk = 0; blk < 4; ++blk) {
        const unsigned x = blk & 1, y = blk >> 1;
        // Bits are x + 2y. Block 0 looks at bit 1 of the left macroblock and bit 2 of the one
        // above; block 3 looks at bits 2 and 1 of this one.
        const unsigned l = x ? (cur.chroma_ac[c] >> (2 * y)) & 1 : ac(a, 1 + 2 * y);
        const unsigned t = y ? (cur.chroma_ac[c] >> x) & 1 : ac(b, x + 2);
        if (!block(4, l + 2 * t, 15, coded)) return false;
        if (coded) cur.chroma_ac[c] |= static_cast<uint8_t>(1u << blk);
      }
    }
    return true;
  }

  // One residual block: its coded_block_flag (not for an 8x8 block), its
  // significance map and its levels, whose values do not matter here.
  bool block(unsigned cat, unsigned cbf_inc, unsigned max, bool& coded) {
    const bool is8x8 = cat == kCat8x8;
    if (!is8x8 && !decide(kCbfBase[cat] + cbf_inc)) {
      coded = false;
      return cabac_.ok();
    }
    coded = true;
    const unsigned sig = is8x8 ? kSigBase8x8 : kSigBase[cat];
    const unsigned last = is8x8 ? kLastBase8x8 : kLastBase[cat];
    const unsigned abs = is8x8 ? kAbsBase8x8 : kAbsBase[cat];
    unsigned count = 0;
    bool ended = false;
    // Only max - 1 positions have flags. If none is marked last, the final coefficient is implied
    // to be nonzero and is counted below: in a chroma DC block with only position 0 flagged and
    // not last, count becomes 2.
    for (unsigned i = 0; i + 1 < max; ++i) {
      const unsigned inc = is8x8 ? kSig8x8Inc[i] : cat == 3 ? std::min(i, 2u) : i;
      if (!decide(sig + inc)) continue;
      ++count;
      const unsigned linc = is8x8 ? kLast8x8Inc[i] : cat == 3 ? std::min(i, 2u) : i;
      if (decide(last + linc)) {
        ended = true;
        break;
      }
    }
    if (!ended) ++count;
    // Levels seen so far with magnitude above one and equal to one; they choose the contexts of
    // the next level.
    unsigned gt1 = 0, eq1 = 0;
    for (unsigned k = 0; k < count; ++k) {
      // Until a larger level appears the increment climbs from 1 to 4 with the ones seen; after
      // that it stays 0.
      if (!decide(abs + (gt1 ? 0 : std::min(4u, 1 + eq1)))) {
        ++eq1;
      } else {
        const unsigned inc = 5 + std::min(4u - (cat == 3 ? 1u : 0u), gt1);
        // The bin just read counts as the first of the prefix. Fourteen ones mean that a
        // bypass-coded suffix follows: a unary length, then that many bits.
        unsigned prefix = 1;
        while (prefix < 14 && decide(abs + inc)) ++prefix;
        if (prefix == 14) {
          unsigned bits = 0;
          while (cabac_.bypass())
            if (++bits > kMaxLevelSuffixBits || !cabac_.ok()) return false;
          for (unsigned j = 0; j < bits; ++j) cabac_.bypass();
        }
        ++gt1;
      }
      cabac_.bypass();  // coeff_sign_flag
      if (!cabac_.ok()) return false;
    }
    return cabac_.ok();
  }

  CabacEngine cabac_;
  const AvcPpsInfo& pps_;
  uint32_t first_, width_, pic_mbs_;
  bool chroma_;
  std::array<uint8_t, 460> ctx_{};
  // One state per macroblock begun, kept for the whole slice although only the row above and the
  // left one are consulted.
  std::vector<IntraMbState> mbs_;
  bool last_qp_delta_ = false;
  unsigned max_qp_delta_code_ = 52;
};

}  // namespace

std::optional<IntraSliceSpan> read_intra_slice(ByteSpan unit, const ParamSets& sets) {
  // One byte is the NAL header, so a shorter unit has no slice data.
  if (unit.size() < 2 || sets.kind() != VideoKind::H264) return std::nullopt;
  const auto f = read_slice_header(unit, unit.size(), sets);
  if (!f || f->slice_type != 2) return std::nullopt;
  const AvcPpsInfo* pps = sets.avc_pps(f->pps_id);
  const AvcSpsInfo* sps = pps ? sets.avc_sps(pps->sps_id) : nullptr;
  // A missing PPS leaves sps null, and that test comes first, so pps is not dereferenced then. The
  // remaining conditions keep to what the reader models: frame macroblocks, and either no chroma
  // or two components of four 4x4 blocks each.
  if (!sps || !pps->cabac || !sps->frame_mbs_only || sps->separate_colour_plane || sps->chroma_format_idc > 1 ||
      sps->bit_depth_luma > 14)
    return std::nullopt;
  // Multiplied in 64 bits so that large dimensions cannot wrap before the limit is applied. With
  // frame macroblocks only, map units are macroblock rows.
  const uint64_t pic_mbs = uint64_t{sps->width_mbs} * sps->height_map_units;
  if (sps->width_mbs == 0 || pic_mbs == 0 || pic_mbs > limits::kMaxIntraCheckMbs || f->first_mb >= pic_mbs)
    return std::nullopt;
  // The header byte is dropped here, and run takes data_bit as a position in this buffer. It needs
  // a name of its own because the reader keeps just a view of it.
  const Bytes rbsp = strip_emulation_prevention(unit.subspan(1));
  IntraSliceReader reader(rbsp, *sps, *pps, *f);
  const auto mbs = reader.run(f->data_bit);
  if (!mbs) return std::nullopt;
  return IntraSliceSpan{f->first_mb, *mbs, static_cast<uint32_t>(pic_mbs)};
}

}  // namespace zelto
