#pragma once
// The JPEG stream scanner: how far the entropy-coded data of a baseline or
// extended sequential Huffman JPEG (one scan holding every component) really
// decodes, without producing an image. It finds the true end of a complete
// JPEG, where a broken one stops making sense, resumes decoding from a saved
// state with other bytes behind it, and renders the first component of
// chosen MCUs as grey tiles so that pixels on both sides of a seam can be
// compared. Everything works on caller-owned bytes; nothing here fails: bad
// headers give no header, bad data ends decoding with a reason and a position.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "source/binary.hpp"

namespace zelto {

// A canonical Huffman decoding table (MINCODE, MAXCODE and VALPTR per code
// length), with a 9-bit look-up for the short codes.
struct HuffmanTable {
  bool defined = false;
  std::array<int32_t, 17> mincode{};
  std::array<int32_t, 17> maxcode{};  // -1: no code of that length
  std::array<int32_t, 17> valptr{};
  std::array<uint8_t, 256> symbols{};
  // Codes of at most 9 bits: (length << 8) | symbol, or 0 for longer ones.
  std::array<uint16_t, 512> fast{};
  // For AC decoding, what the first kAcLookupBits bits start with, as the
  // code-by-code search finds it: (value << 16) | (kind << 12) | (run << 8)
  // | (value bits << 4) | code length, where kind is one of AcLookup (the
  // value only for a coefficient whose code and value bits both fit).
  static constexpr uint32_t kAcLookupBits = 11;
  enum AcLookup : uint32_t { kAcNone = 0, kAcCoefficient = 1, kAcEndOfBlock = 2, kAcSixteenZeros = 3, kAcSymbol = 4 };
  std::array<int32_t, size_t{1} << kAcLookupBits> fast_ac{};
  // The same look-up for the MCU loop's fast path: (kind << 13) | (value
  // bits << 9) | (run << 5) | bits taken (code and value for a coefficient,
  // the code alone otherwise).
  std::array<uint16_t, size_t{1} << kAcLookupBits> fast_run{};
  // The first code length worth trying once the look-up missed with 9 bits
  // at hand: 10, unless a length up to 9 holds more codes than fit in it
  // (such codes stay out of the look-up but may still match).
  uint8_t slow_from = 10;
};

struct ScanComponent {
  uint8_t quant = 0;  // 0-3
  uint8_t dc = 0;     // 0-3
  uint8_t ac = 0;     // 0-3
  uint8_t h = 1;      // 1-4
  uint8_t v = 1;      // 1-4
};

struct JpegHeader {
  std::array<std::array<uint16_t, 64>, 4> quant;  // zig-zag order
  std::array<HuffmanTable, 4> dc;
  std::array<HuffmanTable, 4> ac;
  std::array<ScanComponent, 4> comps;
  uint8_t ncomps = 0;
  uint64_t entropy_start = 0;  // from the SOI
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t restart_interval = 0;
  uint32_t mcus_across = 0;
  uint32_t mcus_down = 0;
  uint64_t total_mcus() const { return uint64_t{mcus_across} * mcus_down; }
};

// The whole state of the entropy decoder: a copy resumes exactly where it
// was taken, bit buffer included.
struct DecoderState {
  std::array<int32_t, 4> pred{};
  uint64_t pos = 0;       // next unread byte
  uint32_t bits = 0;      // fetched bits, the newest in the low end
  uint32_t nbits = 0;
  uint32_t mcu = 0;       // MCUs decoded since the scan's start
  uint32_t since_restart = 0;
  uint8_t next_restart = 0;
  bool operator==(const DecoderState&) const = default;
};

enum class DecodeStop : uint8_t { Done = 0, Marker = 1, Corrupt = 2, End = 3 };

struct McuScan {
  std::vector<int32_t> dc;  // per MCU: the first block's DC of the first component
  std::vector<DecoderState> checkpoints;
  DecodeStop stop = DecodeStop::Done;
  uint8_t marker = 0;          // for Marker: the byte after 0xFF
  uint64_t stop_position = 0;  // Marker: the 0xFF; Corrupt, End: the position; Done: the MCU index
  DecoderState state;          // where decoding stopped
};

// After every MCU: (MCU index, the first component's blocks as 64
// coefficients each in zig-zag order, not dequantised, block count).
using McuCallback = std::function<void(uint32_t, const int32_t*, size_t)>;

inline constexpr uint32_t kAllMcus = 0xFFFFFFFF;

std::optional<JpegHeader> parse_jpeg_headers(ByteSpan data);
// The state a scan starts from: zeros, the position at the entropy start.
DecoderState initial_state(const JpegHeader& header);
// A checkpoint is kept once `checkpoint_interval` bytes were taken since the
// last (none with 0), or after every MCU with kCheckpointEveryMcu.
inline constexpr uint64_t kCheckpointEveryMcu = UINT64_MAX;
McuScan decode_mcus(const JpegHeader& header, ByteSpan data, const DecoderState& from, uint32_t max_mcus,
                    uint64_t checkpoint_interval, const McuCallback* callback = nullptr);
// Whether zero bits are data an encoder writes: they are when every scan
// component's all-zero codes are a DC difference of 0 and the end of block
// (optimised tables of a picture with large flat areas), so that a flat
// area codes as zero bits. With other tables (the usual ones) zero bits code
// what no encoder writes for long, such as every AC coefficient −1, and a
// run of zero bytes is not this picture's data.
bool zero_bits_code_flat_blocks(const JpegHeader& header);
// The MCU where the DC values jump away from the picture's own rhythm.
std::optional<uint32_t> find_dc_break(const JpegHeader& header, const std::vector<int32_t>& dc);
// The first answer of the same test that `accept` takes: an answer it turns
// down (a hard edge of the picture's own) does not end the walk.
std::optional<uint32_t> find_dc_break(const JpegHeader& header, const std::vector<int32_t>& dc,
                                      const std::function<bool(uint32_t)>& accept);

// The first component of one MCU in 8-bit grey: H × 8 wide, V × 8 high.
struct Tile {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows top to bottom
  uint8_t at(uint32_t row, uint32_t col) const { return pixels[size_t{row} * width + col]; }
};
Tile render_mcu_tile(const JpegHeader& header, const int32_t* blocks, size_t count);
// The same into `tile`, reusing its pixel buffer.
void render_mcu_tile_into(const JpegHeader& header, const int32_t* blocks, size_t count, Tile& tile);
std::array<uint8_t, 64> idct_block(const int32_t* coefficients, const std::array<uint16_t, 64>& quant);

// A grey picture tiles are pasted into.
struct Canvas {
  uint64_t stride = 0;       // bytes per row
  uint32_t tile_width = 0;
  uint32_t tile_height = 0;
  uint64_t rows = 0;
  uint32_t painted = 0;      // highest MCU index pasted plus one
  std::vector<uint8_t> pixels;
};
// A canvas for the whole frame's first component, all zero. It takes
// (MCUs across × H × 8) × (MCUs down × V × 8) bytes: callers that meet frames
// of any size keep only the tiles they need instead.
Canvas make_canvas(const JpegHeader& header);
void paste_tile(Canvas& canvas, const JpegHeader& header, uint32_t mcu, const Tile& tile);

}  // namespace zelto
