/*
 * Finds where a raw AAC frame ends by walking its bitstream syntax, keeping only what decides the
 * length of later fields. parse_audio_specific_config turns a stored configuration into an
 * AacConfig; aac_frame_length checks one, caps the input and runs a FrameReader over it;
 * aac_frame_sizes repeats that frame after frame. The reader's methods share a single AacBits
 * position, so each must consume exactly its own fields, in stream order, for the next to start in
 * the right place. A refusal at any depth ends as an empty optional.
 */
#include "mp4rebuild/aac_frame.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "mp4rebuild/aac_codebooks.hpp"

namespace zelto {
namespace {

// Bits most significant first; a read past the end fails once and for all
// (the reads after it answer 0).
class AacBits {
 public:
  explicit AacBits(ByteSpan b) : b_(b), end_(uint64_t{b.size()} * 8) {}
  bool ok() const { return ok_; }
  uint64_t pos() const { return pos_; }
  // n from 0 to 32 bits.
  uint32_t read(unsigned n) {
    // pos_ stays at or below end_, so the subtraction cannot wrap, and comparing with what is left
    // avoids overflow in pos_ + n. A failure leaves the position alone and ok_ false, which lets
    // callers read several fields and check ok() once.
    if (!ok_ || n > end_ - pos_) {
      ok_ = false;
      return 0;
    }
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for n = 0, which the END
    // element's padding asks for when the position is already on a byte boundary.
    const uint32_t v = n == 0 ? 0 : peek32() >> (32 - n);
    pos_ += n;
    return v;
  }
  void skip(uint64_t n) {
    if (!ok_ || n > end_ - pos_) {
      ok_ = false;
      return;
    }
    pos_ += n;
  }
  // The next 32 bits, zeros past the end.
  uint32_t peek32() const {
    const size_t at = static_cast<size_t>(pos_ >> 3);
    uint64_t v = 0;
    // 32 bits that start inside a byte can touch five bytes. At bit 13, bytes 1 to 5 are gathered,
    // the shift by 3 drops the last three bits and the cast drops the first five.
    for (size_t i = 0; i < 5; ++i) v = (v << 8) | (at + i < b_.size() ? b_[at + i] : 0u);
    return static_cast<uint32_t>(v >> (8 - (pos_ & 7)));
  }
  // Alignment counts from the first bit of the span. The outer mask turns 8 into 0: at bit 19 five
  // bits are skipped, at bit 16 none.
  void align() { skip((8 - (pos_ & 7)) & 7); }

 private:
  ByteSpan b_;
  uint64_t end_;
  uint64_t pos_ = 0;
  bool ok_ = true;
};

// A codeword left-aligned in 32 bits, its length and its index in the book.
struct HuffCode {
  uint32_t left = 0;
  uint8_t len = 0;
  uint16_t index = 0;
};

// The index is stored before the sort because it encodes the values the codeword stands for. Code
// 10 of two bits becomes 0x80000000. An entry whose length is out of range or too short for its
// code gets len 0, which complete_prefix_code refuses, so a mistyped table stops the build.
template <size_t N, typename Code>
constexpr std::array<HuffCode, N> make_book(const Code (&codes)[N], const uint8_t (&bits)[N]) {
  std::array<HuffCode, N> b{};
  for (size_t i = 0; i < N; ++i) {
    const bool fits = bits[i] >= 1 && bits[i] <= 32 && (uint64_t{codes[i]} >> bits[i]) == 0;
    b[i] = HuffCode{fits ? static_cast<uint32_t>(uint64_t{codes[i]} << (32 - bits[i])) : 0, fits ? bits[i] : uint8_t{0},
                    static_cast<uint16_t>(i)};
  }
  std::sort(b.begin(), b.end(), [](const HuffCode& x, const HuffCode& y) { return x.left < y.left; });
  return b;
}

// Whether the codewords, in order, cover the code space exactly once: a
// complete prefix code, so every bit string starts with exactly one of them.
template <size_t N>
constexpr bool complete_prefix_code(const std::array<HuffCode, N>& b) {
  // For the codes 0, 10 and 11 the spans are 2^31, 2^30 and 2^30, each starting where the last
  // ended, and add up to 2^32. That total needs 64 bits.
  uint64_t next = 0;
  for (const HuffCode& c : b) {
    if (c.len == 0 || c.left != next) return false;
    next += uint64_t{1} << (32 - c.len);
  }
  return next == uint64_t{1} << 32;
}

constexpr auto kScalefactorBook = make_book(aac_tables::kScalefactorCodes, aac_tables::kScalefactorBits);
constexpr auto kBook1 = make_book(aac_tables::kCodes1, aac_tables::kBits1);
constexpr auto kBook2 = make_book(aac_tables::kCodes2, aac_tables::kBits2);
constexpr auto kBook3 = make_book(aac_tables::kCodes3, aac_tables::kBits3);
constexpr auto kBook4 = make_book(aac_tables::kCodes4, aac_tables::kBits4);
constexpr auto kBook5 = make_book(aac_tables::kCodes5, aac_tables::kBits5);
constexpr auto kBook6 = make_book(aac_tables::kCodes6, aac_tables::kBits6);
constexpr auto kBook7 = make_book(aac_tables::kCodes7, aac_tables::kBits7);
constexpr auto kBook8 = make_book(aac_tables::kCodes8, aac_tables::kBits8);
constexpr auto kBook9 = make_book(aac_tables::kCodes9, aac_tables::kBits9);
constexpr auto kBook10 = make_book(aac_tables::kCodes10, aac_tables::kBits10);
constexpr auto kBook11 = make_book(aac_tables::kCodes11, aac_tables::kBits11);
// huffman() depends on this: it steps back from the upper bound without testing for the beginning,
// and takes the codeword it lands on without comparing bits.
static_assert(complete_prefix_code(kScalefactorBook) && complete_prefix_code(kBook1) && complete_prefix_code(kBook2) &&
              complete_prefix_code(kBook3) && complete_prefix_code(kBook4) && complete_prefix_code(kBook5) &&
              complete_prefix_code(kBook6) && complete_prefix_code(kBook7) && complete_prefix_code(kBook8) &&
              complete_prefix_code(kBook9) && complete_prefix_code(kBook10) && complete_prefix_code(kBook11));

// The index of the codeword at the reader's position, which it passes.
std::optional<uint16_t> huffman(AacBits& r, std::span<const HuffCode> book) {
  // Near the end the peek is padded with zeros and may match a codeword longer than the bits left;
  // the skip then fails and nothing is returned.
  const uint32_t v = r.peek32();
  // The code is complete: the first codeword starts at 0, so one starts at
  // or below every value.
  auto it = std::upper_bound(book.begin(), book.end(), v, [](uint32_t x, const HuffCode& c) { return x < c.left; });
  --it;
  r.skip(it->len);
  if (!r.ok()) return std::nullopt;
  return it->index;
}

// A spectral codebook: values per codeword, whether they carry their own
// sign, and the base of the index's digits (one digit per value; the signed
// books' digits are offset by half the base).
struct SpectralBook {
  std::span<const HuffCode> codes;
  uint8_t dim;
  bool is_signed;
  uint8_t base;
};

// Indexed by the book number from section_data, which refuses 12; spectral passes over 0 and
// everything from 13, so only entries 1 to 11 are used for decoding.
constexpr SpectralBook kSpectralBooks[12] = {
    {{}, 0, false, 0},     {kBook1, 4, true, 3},   {kBook2, 4, true, 3},    {kBook3, 4, false, 3},
    {kBook4, 4, false, 3}, {kBook5, 2, true, 9},   {kBook6, 2, true, 9},    {kBook7, 2, false, 8},
    {kBook8, 2, false, 8}, {kBook9, 2, false, 13}, {kBook10, 2, false, 13}, {kBook11, 2, false, 17},
};

constexpr unsigned kZeroBook = 0, kEscBook = 11, kNoiseBook = 13;
constexpr unsigned kEscValue = 16;
constexpr unsigned kMaxGroups = 8;
constexpr unsigned kMaxBands = 64;  // max_sfb has 6 bits
// Bounds the loop in run(), since fill and data elements can repeat without advancing through the
// layout. The END element counts too.
constexpr unsigned kMaxElements = 64;
// Bytes a frame may take per channel. The standard's decoder buffer holds
// 768, but encoders pass it at low sampling rates (ffmpeg's writes 1.5 KiB
// frames of mono at 11025 Hz); no frame comes near 8 KiB.
constexpr size_t kMaxFrameBytesPerChannel = 8192;
constexpr unsigned kMaxLtpBands = 40;
constexpr unsigned kObjectMain = 1, kObjectLc = 2, kObjectLtp = 4;

enum Element : uint8_t { kSce = 0, kCpe = 1, kCce = 2, kLfe = 3, kDse = 4, kPce = 5, kFil = 6, kEnd = 7 };

// The channel elements each channel configuration's frames hold, in order.
struct Layout {
  std::array<uint8_t, 5> elements;
  uint8_t count;
};
constexpr Layout kLayouts[8] = {
    {{}, 0},
    {{kSce}, 1},
    {{kCpe}, 1},
    {{kSce, kCpe}, 2},
    {{kSce, kCpe, kSce}, 3},
    {{kSce, kCpe, kCpe}, 3},
    {{kSce, kCpe, kCpe, kLfe}, 4},
    {{kSce, kCpe, kCpe, kCpe, kLfe}, 5},
};

struct IcsInfo {
  bool short_windows = false;
  unsigned max_sfb = 0;
  unsigned groups = 1;
  std::array<uint8_t, kMaxGroups> group_len{};
};

using BandBooks = std::array<std::array<uint8_t, kMaxBands>, kMaxGroups>;

// Reads one frame per object: run() starts at the first bit and nothing rewinds. The configuration
// is held by reference and must outlive the reader, and its sampling_index and channel_config
// index tables unchecked, so config_followed has to pass first.
class FrameReader {
 public:
  FrameReader(ByteSpan data, const AacConfig& c)
      : r_(data),
        c_(c),
        long_(aac_tables::kLongBands[c.sampling_index]),
        short_(aac_tables::kShortBands[c.sampling_index]) {}

  std::optional<size_t> run() {
    const Layout& layout = kLayouts[c_.channel_config];
    unsigned next = 0;
    for (unsigned n = 0; n < kMaxElements; ++n) {
      const unsigned id = r_.read(3);
      if (!r_.ok()) return std::nullopt;
      switch (id) {
        case kSce:
        case kCpe:
        case kLfe:
          // Only these elements advance `next`; the others may stand anywhere without disturbing
          // the order.
          if (next >= layout.count || layout.elements[next] != id) return std::nullopt;
          ++next;
          r_.skip(4);  // element_instance_tag
          if (!(id == kCpe ? channel_pair() : channel_stream(nullptr))) return std::nullopt;
          break;
        case kDse: {
          r_.skip(4);
          const bool align = r_.read(1) != 0;
          unsigned count = r_.read(8);
          if (count == 255) count += r_.read(8);
          if (align) r_.align();
          r_.skip(8ull * count);
          break;
        }
        case kPce:
          if (!program_config()) return std::nullopt;
          break;
        case kFil: {
          unsigned count = r_.read(4);
          // The escape byte replaces the last unit of the 15: an escape of 10 gives 15 + 10 - 1 =
          // 24 bytes.
          if (count == 15) count += r_.read(8) - 1;
          r_.skip(8ull * count);
          break;
        }
        case kEnd: {
          if (next != layout.count) return std::nullopt;
          // byte_alignment(): zero bits.
          const unsigned pad = static_cast<unsigned>((8 - (r_.pos() & 7)) & 7);
          if (r_.read(pad) != 0 || !r_.ok()) return std::nullopt;
          return static_cast<size_t>(r_.pos() / 8);
        }
        default:  // coupling channel elements are not followed
          return std::nullopt;
      }
      if (!r_.ok()) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  bool channel_pair() {
    const bool common = r_.read(1) != 0;
    IcsInfo shared;
    if (common) {
      if (!ics_info(shared, true)) return false;
      // Value 1 sends one flag per band of each group, so the shared window layout must be known
      // by now. Values 0 and 2 send no flags, and 3 is reserved.
      const unsigned ms = r_.read(2);
      if (ms == 3) return false;
      if (ms == 1) r_.skip(uint64_t{shared.groups} * shared.max_sfb);
    }
    return channel_stream(common ? &shared : nullptr) && channel_stream(common ? &shared : nullptr);
  }

  bool ics_info(IcsInfo& info, bool common_window) {
    if (r_.read(1) != 0) return false;  // ics_reserved_bit
    const unsigned sequence = r_.read(2);
    r_.skip(1);  // window_shape
    info.short_windows = sequence == 2;
    if (info.short_windows) {
      info.max_sfb = r_.read(4);
      const unsigned grouping = r_.read(7);
      info.groups = 1;
      info.group_len = {1};
      // Each bit, highest first, tells whether the next short window joins the current group.
      // 1100101 gives groups of 3, 1, 2 and 2 windows: always eight in total, and at most eight
      // groups.
      for (int i = 6; i >= 0; --i) {
        if ((grouping >> i) & 1)
          ++info.group_len[info.groups - 1];
        else
          info.group_len[info.groups++] = 1;
      }
      return r_.ok() && info.max_sfb <= short_.count;
    }
    info.max_sfb = r_.read(6);
    info.groups = 1;
    info.group_len = {1};
    // Checked before anything is sized by it: later steps use max_sfb to index the band table.
    if (!r_.ok() || info.max_sfb > long_.count) return false;
    if (r_.read(1)) {  // predictor_data_present
      if (c_.object_type == kObjectMain) {
        if (r_.read(1)) {
          const unsigned group = r_.read(5);  // predictor_reset_group_number
          if (group == 0 || group > 30) return false;
        }
        r_.skip(std::min<unsigned>(info.max_sfb, aac_tables::kPredictorBands[c_.sampling_index]));
      } else if (c_.object_type == kObjectLtp) {
        if (r_.read(1) && !ltp_data(info.max_sfb)) return false;
        if (common_window && r_.read(1) && !ltp_data(info.max_sfb)) return false;
      } else {
        return false;  // LC has no prediction
      }
    }
    return r_.ok();
  }

  bool ltp_data(unsigned max_sfb) {
    r_.skip(11 + 3);  // ltp_lag, ltp_coef
    r_.skip(std::min(max_sfb, kMaxLtpBands));
    return r_.ok();
  }

  // individual_channel_stream(): `shared` is the pair's common window.
  bool channel_stream(const IcsInfo* shared) {
    r_.skip(8);  // global_gain
    IcsInfo own;
    if (!shared && !ics_info(own, false)) return false;
    const IcsInfo& info = shared ? *shared : own;
    // The sections come first because their books decide which bands have scale factors and how
    // the spectral data is coded; everything between must be consumed exactly to reach that data.
    BandBooks books{};
    if (!section_data(info, books) || !scale_factors(info, books)) return false;
    if (r_.read(1)) {  // pulse_data_present
      if (info.short_windows) return false;
      const unsigned pulses = r_.read(2) + 1;
      if (r_.read(6) >= long_.count) return false;
      r_.skip(9ull * pulses);
    }
    if (r_.read(1) && !tns(info)) return false;
    if (r_.read(1)) return false;  // gain control: the SSR profile only
    return r_.ok() && spectral(info, books);
  }

  bool section_data(const IcsInfo& info, BandBooks& books) {
    const unsigned bits = info.short_windows ? 3 : 5;
    const unsigned esc = (1u << bits) - 1;
    for (unsigned g = 0; g < info.groups; ++g) {
      unsigned k = 0;
      // A section of length 0 leaves k unchanged, but every pass consumes bits, so the loop ends
      // at the latest when the data runs out.
      while (k < info.max_sfb) {
        const unsigned book = r_.read(4);
        if (book == 12) return false;  // reserved
        unsigned len = 0;
        // A length is a sum of increments, continued while the increment is all ones: in a long
        // window 31 then 6 makes 37 bands.
        for (;;) {
          const unsigned inc = r_.read(bits);
          if (!r_.ok()) return false;
          len += inc;
          if (inc != esc) break;
        }
        if (len > info.max_sfb - k) return false;
        std::fill_n(books[g].begin() + k, len, static_cast<uint8_t>(book));
        k += len;
      }
    }
    return true;
  }

  bool scale_factors(const IcsInfo& info, const BandBooks& books) {
    bool first_noise = true;
    for (unsigned g = 0; g < info.groups; ++g) {
      for (unsigned sfb = 0; sfb < info.max_sfb; ++sfb) {
        const unsigned book = books[g][sfb];
        if (book == kZeroBook) continue;
        // The flag spans all groups of the channel: only its first noise band has the 9-bit value.
        // Later noise bands, and the intensity bands, use the scale factor book like ordinary
        // ones.
        if (book == kNoiseBook && first_noise) {
          first_noise = false;
          r_.skip(9);  // the first noise energy, as a plain value
          continue;
        }
        if (!huffman(r_, kScalefactorBook)) return false;
      }
    }
    return r_.ok();
  }

  bool tns(const IcsInfo& info) {
    const bool s = info.short_windows;
    const unsigned windows = s ? 8 : 1;
    const unsigned max_order = s ? 7 : (c_.object_type == kObjectMain ? 20 : 12);
    for (unsigned w = 0; w < windows; ++w) {
      const unsigned filters = r_.read(s ? 1 : 2);
      if (filters == 0) continue;
      const unsigned res = r_.read(1);
      for (unsigned f = 0; f < filters; ++f) {
        r_.skip(s ? 4 : 6);  // length
        const unsigned order = r_.read(s ? 3 : 5);
        if (order > max_order) return false;
        if (order == 0) continue;
        r_.skip(1);  // direction
        const unsigned compress = r_.read(1);
        // Coefficients take 3 or 4 bits by resolution, one less when compressed: order 12 with res
        // 1 and compress 1 skips 12 * 3 = 36 bits.
        r_.skip(uint64_t{order} * (3 + res - compress));
      }
    }
    return r_.ok();
  }

  bool escape() {
    unsigned n = 0;
    // A run of n ones and a zero announces n + 4 more bits; n above 8 is refused, so at most 12
    // follow.
    while (r_.read(1)) {
      if (++n > 8) return false;
    }
    r_.skip(n + 4);
    return r_.ok();
  }

  bool spectral(const IcsInfo& info, const BandBooks& books) {
    const aac_tables::BandTable& bands = info.short_windows ? short_ : long_;
    for (unsigned g = 0; g < info.groups; ++g) {
      for (unsigned sfb = 0; sfb < info.max_sfb; ++sfb) {
        const unsigned book = books[g][sfb];
        if (book == kZeroBook || book >= kNoiseBook) continue;  // no values: zero, noise, intensity
        const SpectralBook& b = kSpectralBooks[book];
        // A group's windows share their books and are coded together: a band 4 wide in a group of
        // 3 windows holds 12 values.
        const unsigned values = (bands.offsets[sfb + 1] - bands.offsets[sfb]) * info.group_len[g];
        for (unsigned k = 0; k < values; k += b.dim) {
          const auto index = huffman(r_, b.codes);
          if (!index) return false;
          if (b.is_signed) continue;
          unsigned digits[4];
          unsigned rest = *index;
          // The last value is the lowest digit. In book 11, index 50 splits into 2 and 16 (2 * 17
          // + 16): two sign bits follow, then one escape for the 16.
          for (unsigned d = b.dim; d-- > 0;) {
            digits[d] = rest % b.base;
            rest /= b.base;
          }
          unsigned signs = 0;
          for (unsigned d = 0; d < b.dim; ++d) signs += digits[d] != 0;
          // All the signs of a codeword come before its escapes, so they are skipped first.
          r_.skip(signs);
          if (book == kEscBook)
            for (unsigned d = 0; d < b.dim; ++d)
              if (digits[d] == kEscValue && !escape()) return false;
        }
        if (!r_.ok()) return false;
      }
    }
    return true;
  }

  bool program_config() {
    r_.skip(4 + 2 + 4);  // tag, object type, sampling frequency index
    // The counts must be read in this order; they give the size of the element lists skipped
    // below. The layout described here is not compared with the configuration's.
    const unsigned front = r_.read(4), side = r_.read(4), back = r_.read(4);
    const unsigned lfe = r_.read(2), assoc = r_.read(3), cc = r_.read(4);
    if (r_.read(1)) r_.skip(4);  // mono mixdown
    if (r_.read(1)) r_.skip(4);  // stereo mixdown
    if (r_.read(1)) r_.skip(3);  // matrix mixdown
    r_.skip(5ull * (front + side + back) + 4ull * (lfe + assoc) + 5ull * cc);
    r_.align();
    r_.skip(8ull * r_.read(8));  // comment
    return r_.ok();
  }

  AacBits r_;
  const AacConfig& c_;
  const aac_tables::BandTable& long_;
  const aac_tables::BandTable& short_;
};

bool config_followed(const AacConfig& c) {
  return (c.object_type == kObjectMain || c.object_type == kObjectLc || c.object_type == kObjectLtp) &&
         c.sampling_index <= 12 && c.channel_config >= 1 && c.channel_config <= 7;
}

}  // namespace

// Configuration 7 is one single, three pairs and an LFE: 1 + 6 + 1 = 8. Any value above 7 gives 0.
unsigned aac_channel_count(uint8_t channel_config) {
  if (channel_config == 7) return 8;
  return channel_config <= 6 ? channel_config : 0;
}

std::optional<AacConfig> parse_audio_specific_config(ByteSpan asc) {
  AacBits r(asc);
  // 31 is an escape to six more bits. As a whole example, the bytes 12 10 (hex) read as type 2,
  // index 4, two channels and three zero flags.
  const auto object_type = [&r] {
    unsigned t = r.read(5);
    if (t == 31) t = 32 + r.read(6);
    return t;
  };
  AacConfig c;
  unsigned type = object_type();
  const unsigned index = r.read(4);
  const unsigned channels = r.read(4);
  // SBR and PS: the extension's frequency, then the core's object type.
  if (type == 5 || type == 29) {
    // Index 15 means a 24-bit frequency follows. The extension's rate is dropped, and `index`
    // keeps the core's.
    if (r.read(4) == 15) r.skip(24);
    type = object_type();
  }
  if (!r.ok() || type > 255 || index > 12) return std::nullopt;
  c.object_type = static_cast<uint8_t>(type);
  c.sampling_index = static_cast<uint8_t>(index);
  c.sample_rate = aac_tables::kSampleRates[index];
  c.channel_config = static_cast<uint8_t>(channels);
  if (!config_followed(c)) return std::nullopt;
  // GASpecificConfig: 1024-sample frames, and no extension flag (which the
  // error-resilient object types alone may set).
  if (r.read(1) != 0) return std::nullopt;  // frameLengthFlag
  if (r.read(1)) r.skip(14);                // coreCoderDelay
  if (r.read(1) != 0 || !r.ok()) return std::nullopt;
  return c;
}

std::optional<size_t> aac_frame_length(ByteSpan data, const AacConfig& config) {
  if (!config_followed(config)) return std::nullopt;
  // For stereo this is 16384 bytes, which also bounds the work spent on bytes that are not a
  // frame.
  const size_t window = kMaxFrameBytesPerChannel * aac_channel_count(config.channel_config);
  FrameReader reader(data.first(std::min(data.size(), window)), config);
  auto len = reader.run();
  // A length of at least 1 is what makes the loop in aac_frame_sizes advance.
  if (!len || *len == 0) return std::nullopt;
  return len;
}

std::optional<std::vector<uint32_t>> aac_frame_sizes(ByteSpan data, const AacConfig& config, size_t max_frames) {
  // Trimming cannot cut into a frame: the END element is three one bits, so a frame's last byte
  // holds at least one of them and is not zero.
  size_t end = data.size();
  while (end > 0 && data[end - 1] == 0) --end;
  std::vector<uint32_t> sizes;
  size_t pos = 0;
  while (pos < end) {
    // Tested only while bytes remain, so exactly max_frames frames are accepted.
    if (sizes.size() >= max_frames) return std::nullopt;
    auto len = aac_frame_length(data.subspan(pos), config);
    if (!len) return std::nullopt;
    sizes.push_back(static_cast<uint32_t>(*len));
    pos += *len;
  }
  return sizes;
}

}  // namespace zelto
