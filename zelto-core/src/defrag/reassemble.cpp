#include "defrag/reassemble.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "jpegscan/jpegscan.hpp"
#include "limits.hpp"
#include "source/spread.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

constexpr uint64_t kMaxRead = limits::kMaxJpegReadBytes;
constexpr uint64_t kCheckpointEvery = 512;
constexpr uint64_t kSearchBefore = 64ull << 20;  // candidates this far before the JPEG
constexpr uint64_t kSearchAfter = 512ull << 20;  // and this far after the cut
constexpr uint64_t kMaxCandidatesPerPass = 20000;
constexpr size_t kCandidateRead = 8192;
constexpr size_t kMinCandidateRead = 1024;
// A followed piece's bytes are first read this far, then four times as far
// while the picture decodes on to the end of them.
constexpr uint64_t kFollowFirstRead = 256 << 10;
// MCUs rendered from the cut on (c, c + 1, …), scored from c + 1: the rest of
// the cut's MCU row and a few MCUs of the row below, at least 37. Where the
// picture changes sharply from one MCU row to the next (bands, bars), the
// right piece meets the row above the cut as badly as any; the MCUs of the
// next row left of the cut's column then meet MCUs of the picture itself,
// which only the right piece does.
constexpr uint32_t kMinSeamMcus = 37;
constexpr uint32_t kSeamMcusPastRow = 8;
constexpr uint32_t kMaxSeamMcus = 136;  // a wide picture costs no more than this
uint32_t seam_mcus(const JpegHeader& h) {
  return std::clamp(h.mcus_across + kSeamMcusPastRow, kMinSeamMcus, kMaxSeamMcus);
}
constexpr uint64_t kMinComparisons = 40;
constexpr size_t kRanked = 120;
constexpr uint64_t kMinPartial = 12288;
constexpr double kMaxPartialScore = 25.0;
constexpr int kPasses = 3;
constexpr uint64_t kBackOffs = 4;
// Candidate blocks are read through windows of this size (they come in
// ascending order), instead of 8 KiB at a time.
constexpr uint64_t kReadWindow = 1ull << 20;
// ... as long as no two of the candidates it holds lie further apart than
// this: reading past a wider gap costs more than a read of its own.
constexpr uint64_t kReadWindowGap = 128ull << 10;

// Runs work(i) for every i below count on this thread and as many helper
// threads as the reassembly may have.
void spread(size_t count, const std::function<void(size_t)>& work) {
  spread_pieces(count, work, limits::kMaxReassemblyHelpers);
}

uint64_t down(uint64_t v, uint64_t unit) { return v - v % unit; }

// The first EOI at [max(p − 2, 0), min(len − 1, p + 64)).
std::optional<uint64_t> eoi_near(ByteSpan d, uint64_t p) {
  if (d.size() < 2) return std::nullopt;
  const uint64_t from = p >= 2 ? p - 2 : 0, to = std::min<uint64_t>(d.size() - 1, p + 64);
  for (uint64_t i = from; i < to; ++i)
    if (d[i] == 0xFF && d[i + 1] == 0xD9) return i;
  return std::nullopt;
}

Bytes read_or_nothing(const ByteSource& src, uint64_t offset, uint64_t length) {
  try {
    return read_range(src, offset, length);
  } catch (const CoreError&) {
    return {};
  }
}

uint64_t continuation_length(const ByteSource& src, uint64_t o) {
  return o < src.size() ? std::min(src.size() - o, kMaxRead) : 0;
}

const DecoderState* last_checkpoint_at_or_before(const std::vector<DecoderState>& cps, uint64_t pos) {
  const DecoderState* best = nullptr;
  for (const DecoderState& s : cps) {
    if (s.pos > pos) break;
    best = &s;
  }
  return best;
}

const DecoderState* last_checkpoint_up_to_mcu(const std::vector<DecoderState>& cps, uint32_t mcu) {
  const DecoderState* best = nullptr;
  for (const DecoderState& s : cps) {
    if (s.mcu > mcu) break;
    best = &s;
  }
  return best;
}

// A decode of `prefix[from.pos, cut)` followed by `tail`, from `from`, with
// positions reported in the coordinates of the whole assembled buffer.
struct Joined {
  Bytes bytes;
  uint64_t base = 0;
  uint64_t full_length = 0;  // cut + the tail's length
};
// Into `j`, reusing its buffer.
void join_into(Joined& j, ByteSpan assembled, uint64_t resume_pos, uint64_t cut, ByteSpan tail) {
  j.base = std::min(resume_pos, cut);
  j.bytes.clear();
  j.bytes.reserve(cut - j.base + tail.size());
  j.bytes.insert(j.bytes.end(), assembled.begin() + static_cast<ptrdiff_t>(j.base),
                 assembled.begin() + static_cast<ptrdiff_t>(cut));
  j.bytes.insert(j.bytes.end(), tail.begin(), tail.end());
  j.full_length = cut + tail.size();
}
McuScan decode_joined(const JpegHeader& h, const Joined& j, DecoderState from, uint32_t max, uint64_t cps,
                      const McuCallback* cb) {
  from.pos -= j.base;
  McuScan m = decode_mcus(h, j.bytes, from, max, cps, cb);
  m.state.pos += j.base;
  if (m.stop == DecodeStop::Marker || m.stop == DecodeStop::Corrupt || m.stop == DecodeStop::End)
    m.stop_position += j.base;
  for (DecoderState& s : m.checkpoints) s.pos += j.base;
  return m;
}

// Candidate blocks read through a window that moves forward.
class BlockReader {
 public:
  explicit BlockReader(const ByteSource& src) : src_(src) {}
  // Whether the window holds the bytes at `offset`.
  bool holds(uint64_t offset) const { return offset >= start_ && offset + kCandidateRead <= start_ + window_.size(); }
  // The bytes at `offset` (up to 8 KiB), or none after a read error. A new
  // window reaches to `until` (the end of the candidates that share it).
  // The bytes stay valid until the next call.
  std::optional<ByteSpan> read(uint64_t offset, uint64_t until) {
    if (!holds(offset)) {
      start_ = offset;
      window_.clear();
      try {
        window_ = read_range(src_, offset, std::clamp<uint64_t>(until > offset ? until - offset : 0, kCandidateRead, kReadWindow));
      } catch (const CoreError&) {
        // Some sector of the window failed: read this block alone.
        try {
          single_ = read_range(src_, offset, kCandidateRead);
          return ByteSpan(single_);
        } catch (const CoreError&) {
          return std::nullopt;
        }
      }
    }
    const size_t at = static_cast<size_t>(offset - start_);
    const size_t n = std::min(kCandidateRead, window_.size() - at);
    return ByteSpan(window_.data() + at, n);
  }

 private:
  const ByteSource& src_;
  uint64_t start_ = 0;
  Bytes window_;
  Bytes single_;
};

// Whether [o, o + 4096) overlaps a run of the sorted, merged list.
bool overlaps_sorted(const std::vector<Extent>& runs, uint64_t o) {
  auto it = std::upper_bound(runs.begin(), runs.end(), o,
                             [](uint64_t v, const Extent& e) { return v < e.offset + e.len; });
  return it != runs.end() && it->offset < o + kJpegBlock;
}
bool overlaps_any(const std::vector<Extent>& runs, uint64_t o) {
  for (const Extent& e : runs)
    if (e.len && e.offset < o + kJpegBlock && o < e.offset + e.len) return true;
  return false;
}

struct Scored {
  double score;
  uint64_t offset;
  double seam = 0;  // the seam score itself, when `score` ranks it further back
};

struct Search {
  const ByteSource& src;
  uint64_t offset;
  const JpegBlockMap& map;
  std::vector<Extent> avoid;  // sorted and merged
  const JpegHeader& h;
  uint64_t check_good;        // the good length of the check
  Bytes assembled;
  uint64_t good;
  uint64_t undamped_good;     // the good length before the DC test shortened it
  uint64_t frag_disk;
  uint64_t frag_start;
  std::vector<DecoderState> cps;
  std::vector<Extent> fragments;
  std::vector<int32_t> dc;  // per MCU of the picture decoded so far
};

// The MCUs before the cut that the seam score looks at (the row above the
// new MCUs and the one on their left), and the row above those, rendered
// from the last checkpoint before them. Only these are ever read back from
// the canvas, so only these are kept: a huge frame costs no more than a
// small one.
struct SeamCanvas {
  uint32_t first = 0;
  uint32_t painted = 0;  // MCUs before the cut: c
  std::vector<Tile> tiles;
};

struct EdgeDifference {
  double across = 0;  // between a tile and the one on its left
  double down = 0;    // between a tile and the one above
};

struct CutPlan {
  uint64_t bcut, dcut;
  DecoderState resume;
  // The last state after an MCU of the prefix whose bits all come from
  // before the cut: every candidate decodes the same up to it, so scoring
  // starts there.
  DecoderState seam_from;
  uint32_t c;
  double bpm;
  SeamCanvas canvas;
  EdgeDifference edge;  // the picture's own tile edges before the cut
  // The cut's MCU row meets the row above, left of the cut, far more
  // sharply than the picture's tiles meet elsewhere (the edge of a band).
  bool sharp_row = false;
};

// The bytes of the current fragment up to the first cut position. A stop on
// the last byte of a cluster (the 0xFF of a stuffed byte or of a restart
// marker split by the piece's end) counts that byte in: the piece ends after
// it, and cutting a whole cluster earlier would lose the picture.
uint64_t cut_span(const Search& s, uint64_t good_length) {
  // The good length may lie past the bytes held (it is at least one cluster
  // past the last cut, and a continuation at the source's end is short).
  const uint64_t held = s.assembled.size() > s.frag_start ? s.assembled.size() - s.frag_start : 0;
  const uint64_t good = std::min(good_length > s.frag_start ? good_length - s.frag_start : 0, held);
  return std::min(down(good + 1, kJpegBlock), down(held, kJpegBlock));
}

// Summed absolute differences of the pixels that meet where `cur` touches
// the tile on its left, or the tile above it.
uint64_t left_edge_difference(const Tile& left, const Tile& cur) {
  uint64_t d = 0;
  for (uint32_t r = 0; r < cur.height; ++r) d += static_cast<uint64_t>(std::abs(cur.at(r, 0) - left.at(r, left.width - 1)));
  return d;
}
uint64_t top_edge_difference(const Tile& up, const Tile& cur) {
  uint64_t d = 0;
  for (uint32_t x = 0; x < cur.width; ++x) d += static_cast<uint64_t>(std::abs(cur.at(0, x) - up.at(up.height - 1, x)));
  return d;
}

// How much neighbouring tiles of the picture differ across their shared
// edge, on average: what a right seam should look like. On pictures with
// hard edges or fine texture a true seam differs as much as any other tile
// edge, and a wrong, smoother candidate would otherwise beat it.
EdgeDifference edge_difference(const JpegHeader& h, const SeamCanvas& canvas) {
  uint64_t diff_h = 0, n_h = 0, diff_v = 0, n_v = 0;
  // The last row of MCUs before the cut.
  const uint32_t from = std::max(canvas.first, canvas.painted + 1 > h.mcus_across ? canvas.painted + 1 - h.mcus_across : 0);
  for (uint32_t m = from; m < canvas.painted; ++m) {
    const Tile& cur = canvas.tiles[m - canvas.first];
    if (cur.pixels.empty()) continue;
    if (m > from && m % h.mcus_across != 0) {
      const Tile& left = canvas.tiles[m - 1 - canvas.first];
      if (!left.pixels.empty() && left.height == cur.height) {
        diff_h += left_edge_difference(left, cur);
        n_h += cur.height;
      }
    }
    // Block rows inside a tall MCU meet like MCU rows do.
    for (uint32_t r = 8; r < cur.height; r += 8) {
      for (uint32_t x = 0; x < cur.width; ++x) diff_v += static_cast<uint64_t>(std::abs(cur.at(r, x) - cur.at(r - 1, x)));
      n_v += cur.width;
    }
  }
  EdgeDifference e;
  e.across = n_h ? static_cast<double>(diff_h) / static_cast<double>(n_h) : 0.0;
  e.down = n_v ? static_cast<double>(diff_v) / static_cast<double>(n_v) : e.across;
  return e;
}

// MCUs of the cut's row before the cut that show how it meets the row above.
constexpr uint32_t kMinRowEdgeMcus = 4;
// A row edge this many times the picture's tile edges, and this much more
// per pixel, is the edge of a band.
constexpr double kSharpRowEdgeFactor = 3.0;
constexpr double kSharpRowEdgeSlack = 8.0;

// Whether the cut's MCU row, left of the cut, meets the row above far more
// sharply than the picture's tiles meet elsewhere: a band or bar edge runs
// along it, and the right piece will meet the row above as badly as any.
bool sharp_row_edge(const JpegHeader& h, const CutPlan& p) {
  const uint32_t across = h.mcus_across;
  const uint32_t col = p.c % across;
  if (col < kMinRowEdgeMcus || p.c < across + col || p.c - col - across < p.canvas.first) return false;
  uint64_t diff = 0, n = 0;
  for (uint32_t m = p.c - col; m < p.c; ++m) {
    const Tile& cur = p.canvas.tiles[m - p.canvas.first];
    const Tile& up = p.canvas.tiles[m - across - p.canvas.first];
    if (cur.pixels.empty() || up.pixels.empty() || up.width != cur.width) return false;
    diff += top_edge_difference(up, cur);
    n += cur.width;
  }
  return static_cast<double>(diff) / static_cast<double>(n) > kSharpRowEdgeFactor * p.edge.down + kSharpRowEdgeSlack;
}

// The plan of cutting the current fragment `rel` bytes after its start.
std::optional<CutPlan> plan_cut(const Search& s, int pass, uint64_t rel) {
  CutPlan p;
  p.bcut = s.frag_start + rel;
  p.dcut = s.frag_disk + rel;
  if (const DecoderState* cp = last_checkpoint_at_or_before(s.cps, p.bcut)) p.resume = *cp;
  else if (pass == 0) p.resume = initial_state(s.h);
  else return std::nullopt;
  const ByteSpan prefix(s.assembled.data(), p.bcut);
  // Bytes per MCU of the picture so far, and how many MCUs lie before the cut,
  // decoded on from the checkpoint (it resumes exactly, so this is what a
  // decode from the start would give).
  const McuScan rest = decode_mcus(s.h, prefix, p.resume, kAllMcus, 1);
  p.c = rest.state.mcu;
  // A state whose reader met the cut would hold other bits with bytes
  // behind it.
  p.seam_from = p.resume;
  for (const DecoderState& cp : rest.checkpoints)
    if (cp.pos + 2 <= p.bcut) p.seam_from = cp;
  const double used = static_cast<double>(rest.state.pos - s.h.entropy_start);
  p.bpm = std::max(0.5, used / std::max<double>(static_cast<double>(p.c), 1.0));
  // The canvas: MCUs c + 1 − 2 × across … c − 1.
  const uint32_t across = s.h.mcus_across;
  p.canvas.painted = p.c;
  p.canvas.first = p.c + 1 > 2 * across ? p.c + 1 - 2 * across : 0;
  const DecoderState* from = last_checkpoint_up_to_mcu(s.cps, p.canvas.first);
  DecoderState start = from && from->pos <= p.bcut ? *from : initial_state(s.h);
  if (start.pos > p.bcut) start = initial_state(s.h);
  p.canvas.tiles.resize(p.c - p.canvas.first);
  SeamCanvas& canvas = p.canvas;
  const McuCallback paint = [&](uint32_t m, const int32_t* blocks, size_t n) {
    if (m >= canvas.first && m < canvas.painted) canvas.tiles[m - canvas.first] = render_mcu_tile(s.h, blocks, n);
  };
  if (p.c > start.mcu) decode_mcus(s.h, prefix, start, p.c - start.mcu, 0, &paint);
  p.edge = edge_difference(s.h, p.canvas);
  p.sharp_row = sharp_row_edge(s.h, p);
  return p;
}

// Bytes into the candidate before a state can count as the candidate's own:
// the bits held then come from its bytes only (4 bytes, each maybe stuffed).
constexpr uint64_t kOwnStateFrom = 10;

// How a candidate block's bytes decode on their own, from their first byte
// with nothing buffered: the state after each MCU that took a byte, and the
// first component's coefficients of every MCU. Huffman codes fall back into
// step within a few codes whatever state they are entered in, so a decode of
// the block from any cut soon stands after some MCU in exactly a state
// recorded here; from there on it decodes as this one did, with the DC
// values shifted by the difference of the predictors. Scoring the block
// against the next cut then decodes only those first few MCUs.
struct BlockDecode {
  uint64_t length = 0;  // of the bytes decoded
  struct Step {
    uint32_t pos;     // from the block's first byte
    uint32_t bits;
    uint8_t nbits;
    uint32_t mcus;    // MCUs decoded
    int32_t pred;     // the first component's DC predictor
  };
  std::vector<Step> steps;     // ascending pos
  std::vector<uint32_t> pos_after;  // [k]: position after k MCUs
  std::vector<int32_t> dc;     // per MCU and first-component block
  std::vector<int16_t> ac;     // per MCU and first-component block: coefficients 1-63
  uint32_t mcus = 0;
  bool ended = false;          // stopped on its own (not at the cap): stop, marker, end_pos say how
  DecodeStop stop = DecodeStop::Done;
  uint8_t marker = 0;
  uint64_t end_pos = 0;        // the state's position when it stopped
  uint64_t stop_position = 0;  // where a corrupt stop was found
  uint64_t bytes() const {
    return sizeof(BlockDecode) + steps.size() * sizeof(Step) + pos_after.size() * 4 + dc.size() * 4 + ac.size() * 2;
  }
};
// MCUs a block's own decode goes through: a cut's decode falls into step
// within the first few, and needs seam_mcus() after that.
constexpr uint32_t kBlockDecodeMcusBeyondSeam = 12;
// MCUs of a cut's decode of a block looked at for the step, in two goes.
constexpr uint32_t kStepInMcus = 16;
constexpr std::array<uint32_t, 2> kStepChunks = {4, kStepInMcus - 4};

BlockDecode decode_block_from(const JpegHeader& h, ByteSpan block, uint64_t start) {
  BlockDecode b;
  b.length = block.size();
  const size_t nb = size_t{h.comps[0].h} * h.comps[0].v;
  const McuCallback keep = [&](uint32_t, const int32_t* blocks, size_t n) {
    for (size_t i = 0; i < nb; ++i) {
      const int32_t* c = i < n ? blocks + i * 64 : nullptr;
      b.dc.push_back(c ? c[0] : 0);
      for (size_t k = 1; k < 64; ++k) b.ac.push_back(c ? static_cast<int16_t>(c[k]) : int16_t{0});
    }
  };
  DecoderState from;
  from.pos = start;
  const McuScan m = decode_mcus(h, block, from, seam_mcus(h) + kBlockDecodeMcusBeyondSeam, 1, &keep);
  b.mcus = m.state.mcu;
  b.pos_after.assign(size_t{b.mcus} + 1, static_cast<uint32_t>(start));
  for (const DecoderState& cp : m.checkpoints) {
    b.steps.push_back(BlockDecode::Step{static_cast<uint32_t>(cp.pos), cp.bits, static_cast<uint8_t>(cp.nbits), cp.mcu,
                                        cp.pred[0]});
    if (cp.mcu <= b.mcus) b.pos_after[cp.mcu] = static_cast<uint32_t>(cp.pos);
  }
  for (size_t k = 1; k < b.pos_after.size(); ++k) b.pos_after[k] = std::max(b.pos_after[k], b.pos_after[k - 1]);
  b.ended = m.stop != DecodeStop::Done;
  b.stop = m.stop;
  b.marker = m.marker;
  b.end_pos = m.state.pos;
  b.stop_position = m.stop_position;
  return b;
}

// Entered in the middle of a code, a block's own decode now and then fails
// within a few MCUs where a decode from a cut, entered with other bits,
// goes on through the block; the codes then never fall into step with it.
// It is started again from the byte after where it failed (in the first
// half of the block, a few times at most), and the last one is kept.
constexpr int kBlockDecodeRestarts = 8;
BlockDecode decode_block(const JpegHeader& h, ByteSpan block) {
  BlockDecode b = decode_block_from(h, block, 0);
  for (int k = 0; k < kBlockDecodeRestarts && b.stop == DecodeStop::Corrupt && b.stop_position < block.size() / 2; ++k)
    b = decode_block_from(h, block, b.stop_position + 1);
  return b;
}

// The candidate blocks' own decodes, by offset, for one picture's tables.
// Only read while candidates are scored on several threads; the decodes
// made meanwhile are added afterwards, in candidate order.
struct BlockDecodes {
  std::unordered_map<uint64_t, BlockDecode> by_offset;
  uint64_t bytes = 0;
  uint64_t room() const {
    return bytes < limits::kMaxJpegBlockDecodeCacheBytes ? limits::kMaxJpegBlockDecodeCacheBytes - bytes : 0;
  }
  void add(uint64_t offset, BlockDecode&& b) {
    if (by_offset.count(offset)) return;
    bytes += b.bytes();
    by_offset.emplace(offset, std::move(b));
  }
};
// Decodes made by one run of scoring, to be added to the cache.
using NewDecodes = std::vector<std::pair<uint64_t, std::unique_ptr<BlockDecode>>>;

// Buffers the candidates of one run of scoring share.
struct ScoreScratch {
  Joined joined;
  std::vector<int32_t> coefficients;     // the new MCUs' first-component blocks
  std::vector<Tile> fresh;               // MCUs c, c + 1, …
  const BlockDecodes* decodes = nullptr;  // none: every candidate decoded in full
  NewDecodes* made = nullptr;            // where decodes missing from `decodes` go
  std::atomic<uint64_t>* room = nullptr;  // bytes the cache has left for them
  std::unique_ptr<BlockDecode> spare;     // one made when that room ran out meanwhile
};

// The block's own decode: from the cache, or made now when the cache has
// room for it; none when not.
const BlockDecode* own_decode(const JpegHeader& h, uint64_t offset, ByteSpan block, ScoreScratch& scratch) {
  if (!scratch.decodes) return nullptr;
  auto it = scratch.decodes->by_offset.find(offset);
  if (it != scratch.decodes->by_offset.end()) return it->second.length == block.size() ? &it->second : nullptr;
  if (!scratch.made || !scratch.room || scratch.room->load(std::memory_order_relaxed) == 0) return nullptr;
  auto b = std::make_unique<BlockDecode>(decode_block(h, block));
  const uint64_t size = b->bytes();
  uint64_t left = scratch.room->load(std::memory_order_relaxed);
  while (left >= size && !scratch.room->compare_exchange_weak(left, left - size, std::memory_order_relaxed)) {
  }
  if (left < size) {
    scratch.room->store(0, std::memory_order_relaxed);
    scratch.spare = std::move(b);
    return scratch.spare.get();
  }
  scratch.made->emplace_back(offset, std::move(b));
  return scratch.made->back().second.get();
}

// What scoring needs of a candidate's decode from the cut.
struct SeamDecode {
  DecodeStop stop = DecodeStop::Done;
  uint8_t marker = 0;
  uint64_t mcus = 0;  // decoded from the seam state on
  uint64_t pos = 0;   // where it stopped
};

// The decode of the prefix's last MCUs and the candidate from the seam state,
// up to MCU c + seam_mcus() − 1, the new MCUs' coefficients into the scratch.
// From the block's own decode where the two fall into step, else in full.
SeamDecode decode_seam(const Search& s, const CutPlan& p, ByteSpan block, uint64_t offset, ScoreScratch& scratch) {
  const Joined& j = scratch.joined;
  const uint32_t before = p.c > p.seam_from.mcu ? p.c - p.seam_from.mcu : 0;
  const uint32_t max = before + seam_mcus(s.h);
  const size_t nb = size_t{s.h.comps[0].h} * s.h.comps[0].v;
  const size_t per_mcu = nb * 64;
  std::vector<int32_t>& coefs = scratch.coefficients;
  coefs.clear();
  const McuCallback collect = [&](uint32_t m, const int32_t* blocks, size_t n) {
    if (m >= p.c && n * 64 == per_mcu) coefs.insert(coefs.end(), blocks, blocks + per_mcu);
  };
  const auto outcome = [&](const McuScan& t) {
    return SeamDecode{t.stop, t.marker, t.dc.size(), t.state.pos};
  };
  const BlockDecode* own = s.h.restart_interval == 0 ? own_decode(s.h, offset, block, scratch) : nullptr;
  if (!own || max <= kStepInMcus) return outcome(decode_joined(s.h, j, p.seam_from, max, 0, &collect));
  const uint64_t total = s.h.total_mcus();
  const uint64_t limit = std::min<uint64_t>(uint64_t{p.seam_from.mcu} + max, total);  // the MCU count it stops at
  // Looked at after a few MCUs, and again after a few more: most decodes
  // are in step after two or three.
  DecoderState from = p.seam_from;
  uint64_t decoded = 0;
  for (const uint32_t chunk : kStepChunks) {
    const McuScan t = decode_joined(s.h, j, from, chunk, 1, &collect);
    decoded += t.dc.size();
    if (t.stop != DecodeStop::Done || t.state.mcu >= limit) {
      SeamDecode d = outcome(t);
      d.mcus = decoded;
      return d;
    }
    from = t.state;
    bool behind = false;
    for (const DecoderState& cp : t.checkpoints) {
      // Bits held then must all come from the block.
      if (cp.pos < p.bcut + kOwnStateFrom || cp.pos + 2 > j.full_length) continue;
      const uint64_t rel = cp.pos - p.bcut;
      auto it = std::lower_bound(own->steps.begin(), own->steps.end(), rel,
                                 [](const BlockDecode::Step& st, uint64_t v) { return st.pos < v; });
      if (it == own->steps.end() || it->pos != rel || it->nbits != cp.nbits) continue;
      const uint32_t mask = cp.nbits >= 32 ? 0xFFFFFFFFu : (1u << cp.nbits) - 1;
      if (((it->bits ^ cp.bits) & mask) != 0) continue;
      // In step: MCU q of this decode is MCU q − shift of the block's own.
      const uint64_t from_own = it->mcus;
      // Modulo 2^64: every count it gives below is one of this decode's.
      const uint64_t shift = uint64_t{cp.mcu} - from_own;
      const uint64_t need_own = limit - cp.mcu + from_own;  // own MCU count this decode ends at, if nothing stops it
      SeamDecode d;
      uint64_t own_end = 0;
      if (own->mcus >= need_own) {
        own_end = need_own;
        d.stop = DecodeStop::Done;
        d.pos = p.bcut + own->pos_after[need_own];
      } else if (own->ended) {
        own_end = own->mcus;
        d.stop = own->stop;
        d.marker = own->marker;
        d.pos = p.bcut + own->end_pos;
      } else {
        behind = true;  // the block's own decode ends before this one would
        break;
      }
      d.mcus = own_end + shift - p.seam_from.mcu;
      // Coefficients: those decoded here before the step, then the block's own.
      const size_t kept = cp.mcu > p.c ? size_t{cp.mcu - p.c} * per_mcu : 0;
      // The block's own MCUs from the one that is MCU c of this decode.
      const uint64_t first_own = std::min<uint64_t>(own_end, from_own + (cp.mcu < p.c ? p.c - cp.mcu : 0));
      coefs.resize(kept + static_cast<size_t>(own_end > first_own ? own_end - first_own : 0) * per_mcu);
      int32_t* out = coefs.data() + kept;
      const uint32_t delta = static_cast<uint32_t>(cp.pred[0]) - static_cast<uint32_t>(it->pred);
      for (uint64_t k = first_own; k < own_end; ++k)
        for (size_t b = 0; b < nb; ++b, out += 64) {
          const size_t at = static_cast<size_t>(k) * nb + b;
          out[0] = static_cast<int32_t>(static_cast<uint32_t>(own->dc[at]) + delta);
          const int16_t* ac = own->ac.data() + at * 63;
          for (size_t i = 0; i < 63; ++i) out[i + 1] = ac[i];
        }
      return d;
    }
    if (behind) break;
  }
  // Not in step within the first MCUs: decode on from where it stands.
  const McuScan rest = decode_joined(s.h, j, from, static_cast<uint32_t>(limit - from.mcu), 0, &collect);
  SeamDecode d = outcome(rest);
  d.mcus += decoded;
  return d;
}

// `enough`: a candidate whose score is sure to be above it is not scored
// to the end (none is given).
std::optional<double> score_candidate(const Search& s, const CutPlan& p, ByteSpan block, uint64_t offset,
                                      ScoreScratch& scratch, double enough = HUGE_VAL) {
  join_into(scratch.joined, s.assembled, p.seam_from.pos, p.bcut, block);
  const uint32_t before = p.c > p.seam_from.mcu ? p.c - p.seam_from.mcu : 0;
  // The coefficients are kept while decoding and only turned into pixels
  // when the candidate decodes at all: most wrong blocks fail within a few
  // MCUs and cost no IDCT.
  const size_t per_mcu = size_t{s.h.comps[0].h} * s.h.comps[0].v * 64;
  const std::vector<int32_t>& coefs = scratch.coefficients;
  const SeamDecode t = decode_seam(s, p, block, offset, scratch);
  if (t.stop == DecodeStop::Corrupt || (t.stop == DecodeStop::Marker && t.marker != 0xD9)) return std::nullopt;
  const int64_t new_mcus = static_cast<int64_t>(t.mcus) - static_cast<int64_t>(before);
  const int64_t new_bytes = static_cast<int64_t>(t.pos) - static_cast<int64_t>(p.bcut);
  double penalty = 0;
  if (new_bytes > 0 && new_mcus > 4)
    penalty = 20 * std::fabs(std::log(static_cast<double>(new_bytes) / static_cast<double>(new_mcus) / p.bpm));
  // The pixel terms only add to the rate penalty: a candidate that spends
  // bytes too unlike the picture needs no IDCT.
  if (penalty > enough) return std::nullopt;
  std::vector<Tile>& fresh = scratch.fresh;
  const size_t count = coefs.size() / per_mcu;
  fresh.resize(count);
  for (size_t i = 0; i < count; ++i) render_mcu_tile_into(s.h, coefs.data() + i * per_mcu, per_mcu / 64, fresh[i]);
  const auto tile = [&](uint32_t m) -> const Tile* {
    if (m < p.canvas.painted) {
      if (m < p.canvas.first) return nullptr;
      const Tile& t0 = p.canvas.tiles[m - p.canvas.first];
      return t0.pixels.empty() ? nullptr : &t0;
    }
    return m - p.c < fresh.size() ? &fresh[m - p.c] : nullptr;
  };
  const uint32_t across = s.h.mcus_across;
  uint64_t diff_h = 0, n_h = 0, diff_v = 0, n_v = 0;
  const uint32_t seam_end = p.c + seam_mcus(s.h);
  for (uint32_t jx = p.c + 1; jx < seam_end; ++jx) {
    const Tile* cur = tile(jx);
    if (!cur) break;
    if (jx % across != 0)
      if (const Tile* left = tile(jx - 1)) {
        diff_h += left_edge_difference(*left, *cur);
        n_h += cur->height;
      }
    // Across a band's edge the row above says nothing.
    if (jx >= across && !(p.sharp_row && jx / across == p.c / across))
      if (const Tile* up = tile(jx - across)) {
        diff_v += top_edge_difference(*up, *cur);
        n_v += cur->width;
      }
  }
  const uint64_t comparisons = n_h + n_v;
  if (comparisons < kMinComparisons) return std::nullopt;
  // The level of the new MCUs against the MCUs right above them. A block of
  // another picture decodes with that picture's DC differences on top of this
  // picture's predictor, so its whole run sits brighter or darker than the
  // picture; averaged over many MCUs this holds on textures where pixel
  // edges say nothing.
  uint64_t sum_new = 0, sum_above = 0, level_pixels = 0;
  for (uint32_t jx = std::max(p.c, across); jx < seam_end; ++jx) {
    const Tile* cur = tile(jx);
    if (!cur) break;
    const uint32_t above = jx - across;
    // The row above the new MCUs only (MCU c's own is one more row up).
    if (above + across <= p.c || above < p.canvas.first || above >= p.canvas.painted) continue;
    if (p.sharp_row && jx / across == p.c / across) continue;
    const Tile& up = p.canvas.tiles[above - p.canvas.first];
    if (up.pixels.empty() || up.pixels.size() != cur->pixels.size()) continue;
    for (const uint8_t v : cur->pixels) sum_new += v;
    for (const uint8_t v : up.pixels) sum_above += v;
    level_pixels += cur->pixels.size();
  }
  const double level =
      level_pixels ? std::fabs(static_cast<double>(sum_new) - static_cast<double>(sum_above)) / static_cast<double>(level_pixels)
                   : 0.0;
  // How far the seam's edges are from the picture's own edges, weighted by
  // how many pixels each direction compared.
  const double seam =
      (std::fabs(static_cast<double>(diff_h) - p.edge.across * static_cast<double>(n_h)) +
       std::fabs(static_cast<double>(diff_v) - p.edge.down * static_cast<double>(n_v))) /
      static_cast<double>(comparisons);
  return seam + level + penalty;
}

// Whether the block before `o` on the disk runs on into it as one stream:
// decoded from inside that block, the entropy data goes on across the
// boundary without a stop, and the MCUs there meet each other as the MCUs
// around them do. Such a block lies inside a run of some file: it rarely
// begins the piece a picture goes on with, even when it meets the seam well
// (a picture of fine texture, or one like it, meets it about as well
// anywhere). A piece that begins after another file's data does not run on
// from it: the decode stops there, or the MCUs across the boundary do not
// meet. False when that cannot be told.
constexpr uint32_t kRunOnMcusBefore = 5;   // decoded MCUs wholly before the boundary, at least
constexpr uint32_t kRunOnMcusAfter = 7;    // and after it
constexpr uint32_t kRunOnAround = 10;      // MCU edges each side the boundary's are compared with
constexpr uint64_t kRunOnMinLead = 256;    // bytes before the boundary a decode must start by
constexpr double kRunOnMaxEdgeRatio = 3.0;  // the boundary's edges to the median edge around it
bool runs_on_from_block_before(const Search& s, uint64_t o) {
  if (o < kJpegBlock || s.h.restart_interval != 0) return false;
  const Bytes b = read_or_nothing(s.src, o - kJpegBlock, 2 * kJpegBlock);
  if (b.size() < 2 * kJpegBlock) return false;
  std::vector<Tile> tiles;
  const McuCallback keep = [&](uint32_t, const int32_t* blocks, size_t n) {
    tiles.push_back(render_mcu_tile(s.h, blocks, n));
  };
  // Decoded from the block's first byte, and after each stop before the
  // boundary from the byte after it: entered anywhere, the codes fall into
  // step within a few.
  size_t at = 0;  // the MCU that takes the boundary's bytes
  for (uint64_t start = 0;;) {
    tiles.clear();
    DecoderState from;
    from.pos = start;
    const McuScan m = decode_mcus(s.h, b, from, kAllMcus, 1, &keep);
    const auto past = std::find_if(m.checkpoints.begin(), m.checkpoints.end(),
                                   [](const DecoderState& cp) { return cp.pos > kJpegBlock; });
    if (past != m.checkpoints.end()) {
      at = past->mcu - 1;
      if (at < kRunOnMcusBefore || at + kRunOnMcusAfter > tiles.size()) return false;
      break;
    }
    const bool stopped = m.stop == DecodeStop::Corrupt || m.stop == DecodeStop::Marker;
    if (!stopped || m.stop_position >= kJpegBlock) return false;
    start = std::max(start + 1, m.stop_position + 1);
    if (start + kRunOnMinLead >= kJpegBlock) return false;
  }
  const auto edge = [&](size_t i) {
    const Tile& left = tiles[i - 1];
    const Tile& cur = tiles[i];
    if (left.pixels.empty() || cur.pixels.empty() || left.height != cur.height) return 0.0;
    return static_cast<double>(left_edge_difference(left, cur)) / cur.height;
  };
  std::vector<double> around;
  for (size_t i = at > kRunOnAround + 2 ? at - kRunOnAround : 2; i + 1 < at; ++i) around.push_back(edge(i));
  for (size_t i = at + 4; i < at + 4 + kRunOnAround && i < tiles.size(); ++i) around.push_back(edge(i));
  if (around.empty()) return false;
  std::nth_element(around.begin(), around.begin() + static_cast<ptrdiff_t>(around.size() / 2), around.end());
  const double typical = around[around.size() / 2];
  const double boundary = std::max({edge(at), edge(at + 1), edge(at + 2)});
  return boundary / (typical + 1.0) < kRunOnMaxEdgeRatio;
}

// How a candidate decodes on: complete (an EOI right after the last MCU) or
// the bytes it carries the picture past the cut. The continuation is read
// only as far as the decoder goes on with it: a wrong block fails within a
// few kilobytes, so the 48 MiB the verification may read are read for the
// right one only.
struct Verdict {
  bool complete = false;
  uint64_t extent = 0;
};

// Where one verification's decode went through a candidate's bytes: the
// position (from the candidate's first byte) and the bits held after every
// MCU, and where it ended. Huffman codes fall back into step within a few
// codes whatever state they are entered in, so a later verification of the
// same candidate from another cut soon stands after some MCU in exactly
// the state this one had there: from then on it decodes the same, only its
// MCU count differs by a fixed number, and where it ends follows from the
// record without decoding the rest again.
constexpr uint32_t kUnknown = 0xFFFFFFFF;
struct Trajectory {
  uint32_t first_mcu = 0;      // the MCU count of rel[0]
  std::vector<uint32_t> rel;   // position after each MCU, kUnknown where not known
  std::vector<uint8_t> nbits;  // bits held there, 0xFF where not known
  uint32_t reach = 0;          // MCUs decoded when it ended
  bool done = false;           // it got to the last MCU of the frame
  Verdict verdict;
  bool sound = false;          // every read succeeded: the record may stand for others
};

void record_states(Trajectory& t, const std::vector<DecoderState>& cps, const DecoderState& from, uint64_t bcut,
                   uint64_t len) {
  // States from `from` on are decoded again: drop what an earlier, shorter
  // read left there.
  if (!t.rel.empty() && from.mcu + 1 - t.first_mcu < t.rel.size()) {
    t.rel.resize(from.mcu + 1 > t.first_mcu ? from.mcu + 1 - t.first_mcu : 0);
    t.nbits.resize(t.rel.size());
  }
  for (const DecoderState& cp : cps) {
    // A state whose reader met the end of the bytes held is not the one
    // more bytes would give.
    if (cp.pos < bcut + kOwnStateFrom || cp.pos + 2 > len) continue;
    if (t.rel.empty()) t.first_mcu = cp.mcu;
    if (cp.mcu < t.first_mcu) continue;
    const size_t i = cp.mcu - t.first_mcu;
    if (i < t.rel.size()) {
      t.rel[i] = static_cast<uint32_t>(cp.pos - bcut);
      t.nbits[i] = static_cast<uint8_t>(cp.nbits);
      continue;
    }
    // An MCU that took no new byte left no checkpoint: its position is the
    // one before it.
    const uint32_t prev = t.rel.empty() ? kUnknown : t.rel.back();
    while (t.rel.size() < i) {
      t.rel.push_back(prev);
      t.nbits.push_back(0xFF);
    }
    t.rel.push_back(static_cast<uint32_t>(cp.pos - bcut));
    t.nbits.push_back(static_cast<uint8_t>(cp.nbits));
  }
}

// Whether a decode of the bytes held up to `len` may still end otherwise
// when more bytes follow: a stop at the edge of what was read, or an
// end-marker search window that reaches past it.
bool decode_meets_edge(const McuScan& m, uint64_t len) {
  return m.stop == DecodeStop::Done ? m.state.pos + 80 > len : m.stop_position + 16 >= len;
}

// Each longer read decodes on from the last checkpoint well before the end of
// the shorter one (where the bytes read so far cannot have changed the
// decoder's state), not again from the cut.
constexpr uint64_t kVerifyResumeMargin = 4096;
Verdict verify(const Search& s, const CutPlan& p, uint64_t o, Trajectory& t) {
  const uint64_t full = continuation_length(s.src, o);
  uint64_t want = std::min<uint64_t>(full, 64 << 10);
  DecoderState from = p.resume;
  Joined j;
  t = Trajectory{};
  while (true) {
    // The continuation's bytes are read from `skip` on: those before the
    // state decoding resumes from are not needed again (a few are kept for
    // the end-marker search just behind it).
    const uint64_t skip = from.pos > p.bcut + 16 ? from.pos - 16 - p.bcut : 0;
    Bytes tail = read_or_nothing(s.src, o + skip, want - skip);
    // A read that fails gives nothing to decode: the candidate carries the
    // picture no further.
    if (tail.empty() && skip > 0) return Verdict{};
    const bool whole = skip + tail.size() >= full || tail.size() < want - skip;
    const bool short_read = skip + tail.size() < full && tail.size() < want - skip;
    if (skip == 0) {
      join_into(j, s.assembled, from.pos, p.bcut, tail);
    } else {
      j.base = p.bcut + skip;
      j.bytes = std::move(tail);
      j.full_length = j.base + j.bytes.size();
    }
    const McuScan m = decode_joined(s.h, j, from, kAllMcus, 1, nullptr);
    const uint64_t len = j.full_length;
    record_states(t, m.checkpoints, from, p.bcut, len);
    const uint64_t read = len - p.bcut;  // bytes of the continuation held
    if (whole || !decode_meets_edge(m, len)) {
      Verdict v;
      if (m.stop == DecodeStop::Done) {
        const ByteSpan view(j.bytes);
        const uint64_t rel = m.state.pos - j.base;
        if (eoi_near(view, rel)) v.complete = true;
        else v.extent = whole ? read : full;
      } else if (m.stop == DecodeStop::End) {
        v.extent = whole ? read : full;
      } else {
        v.extent = m.stop_position > p.bcut ? m.stop_position - p.bcut : 0;
      }
      t.reach = m.state.mcu;
      t.done = m.stop == DecodeStop::Done;
      t.verdict = v;
      // Read short of what the source claims: the record holds for this
      // decode only.
      t.sound = !short_read;
      if (t.done && m.state.pos >= p.bcut + kOwnStateFrom && t.reach >= t.first_mcu && !t.rel.empty()) {
        const size_t i = t.reach - t.first_mcu;
        if (i < t.rel.size()) t.rel[i] = static_cast<uint32_t>(m.state.pos - p.bcut);
        else if (i == t.rel.size()) {
          t.rel.push_back(static_cast<uint32_t>(m.state.pos - p.bcut));
          t.nbits.push_back(0xFF);
        }
      }
      return v;
    }
    for (const DecoderState& cp : m.checkpoints)
      if (cp.pos > p.bcut && cp.pos + kVerifyResumeMargin <= len) from = cp;
    want = std::min(full, want * 4);
  }
}

// The verdict of verifying candidate `o` from cut `p`, from the record of an
// earlier verification of it, when the decode falls into step with that one
// within the first MCUs behind the seam; none when it does not, or when the
// record cannot tell.
constexpr uint32_t kStepMcus = 64;
std::optional<Verdict> replay(const Search& s, const CutPlan& p, uint64_t o, const Trajectory& t, Joined& j) {
  if (!t.sound || t.rel.empty() || s.h.restart_interval != 0) return std::nullopt;
  const uint64_t full = continuation_length(s.src, o);
  const Bytes head = read_or_nothing(s.src, o, std::min<uint64_t>(full, kCandidateRead));
  if (head.empty()) return std::nullopt;
  join_into(j, s.assembled, p.seam_from.pos, p.bcut, head);
  const uint32_t before = p.c > p.seam_from.mcu ? p.c - p.seam_from.mcu : 0;
  const McuScan m = decode_joined(s.h, j, p.seam_from, before + kStepMcus, 1, nullptr);
  const uint64_t total = s.h.total_mcus();
  for (const DecoderState& cp : m.checkpoints) {
    if (cp.pos < p.bcut + kOwnStateFrom || cp.pos + 2 > j.full_length || cp.mcu >= total) continue;
    const uint32_t rel = static_cast<uint32_t>(cp.pos - p.bcut);
    auto it = std::lower_bound(t.rel.begin(), t.rel.end(), rel);
    for (; it != t.rel.end() && *it == rel; ++it) {
      const size_t i = static_cast<size_t>(it - t.rel.begin());
      if (t.nbits[i] != cp.nbits) continue;
      // In step: this decode is at MCU cp.mcu where the recorded one was at
      // first_mcu + i, and stays the same from here on. It gets to the
      // last MCU where the recorded one had decoded `end` MCUs.
      const int64_t shift = int64_t{cp.mcu} - (int64_t{t.first_mcu} + static_cast<int64_t>(i));
      const int64_t end = static_cast<int64_t>(total) - shift;
      if (end > int64_t{t.reach}) {
        if (t.done) return std::nullopt;  // past where the record ends
        return t.verdict;                 // it stops where the recorded one stopped
      }
      if (end < int64_t{t.first_mcu}) return std::nullopt;
      const size_t at = static_cast<size_t>(end - t.first_mcu);
      if (at >= t.rel.size() || t.rel[at] == kUnknown) return std::nullopt;
      const uint64_t pos = t.rel[at];
      // The end-marker window of the check, in the candidate's bytes.
      const uint64_t from = pos - 2, to = std::min<uint64_t>(full - 1, pos + 64);
      Verdict v;
      if (from < to) {
        const Bytes around = read_or_nothing(s.src, o + from, to + 1 - from);
        for (uint64_t k = 0; k + 1 < around.size() && k < to - from; ++k)
          if (around[k] == 0xFF && around[k + 1] == 0xD9) {
            v.complete = true;
            return v;
          }
        if (around.size() < to + 1 - from) return std::nullopt;
      }
      v.extent = full;
      return v;
    }
  }
  return std::nullopt;
}

// The records of verifications, by candidate offset, for pictures whose
// entropy-coded data decodes alike: the same Huffman tables, components and
// sampling (the quantisation does not change where codes begin and end).
struct Records {
  Bytes decoding;  // what the records hold for: decoding_signature()
  std::unordered_map<uint64_t, Trajectory> seen;
  uint64_t bytes = 0;
  BlockDecodes blocks;
};

Bytes decoding_signature(const JpegHeader& h) {
  Bytes sig;
  const auto put = [&sig](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    sig.insert(sig.end(), b, b + n);
  };
  put(&h.ncomps, sizeof h.ncomps);
  put(&h.restart_interval, sizeof h.restart_interval);
  for (size_t ci = 0; ci < h.ncomps && ci < h.comps.size(); ++ci) {
    const ScanComponent& c = h.comps[ci];
    put(&c.h, sizeof c.h);
    put(&c.v, sizeof c.v);
    for (const HuffmanTable* t : {&h.dc[c.dc & 3], &h.ac[c.ac & 3]}) {
      put(&t->defined, sizeof t->defined);
      put(t->mincode.data(), sizeof t->mincode);
      put(t->maxcode.data(), sizeof t->maxcode);
      put(t->valptr.data(), sizeof t->valptr);
      put(t->symbols.data(), sizeof t->symbols);
    }
  }
  return sig;
}

struct VerifyMemo {
  Records& records;
  // Per block, for this picture: whether the block before it runs on into it.
  std::unordered_map<uint64_t, bool> runs_on;
};

// The verdicts of the candidates at `offsets`, in order. They are verified
// on several cores at once, each from the record of an earlier verification
// where one stands, and the new records are kept afterwards, in order.
std::vector<Verdict> verify_candidates(const Search& s, const CutPlan& p, const std::vector<uint64_t>& offsets,
                                       VerifyMemo& memo) {
  Records& r = memo.records;
  std::vector<Verdict> verdicts(offsets.size());
  std::vector<std::optional<Trajectory>> made(offsets.size());
  spread(offsets.size(), [&](size_t i) {
    const uint64_t o = offsets[i];
    auto it = r.seen.find(o);
    if (it != r.seen.end()) {
      Joined scratch;
      if (const std::optional<Verdict> v = replay(s, p, o, it->second, scratch)) {
        verdicts[i] = *v;
        return;
      }
    }
    Trajectory t;
    verdicts[i] = verify(s, p, o, t);
    if (t.sound) made[i] = std::move(t);
  });
  const auto size = [](const Trajectory& x) {
    return uint64_t{x.rel.size()} * (sizeof(uint32_t) + sizeof(uint8_t)) + sizeof(Trajectory) + 64;
  };
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (!made[i]) continue;
    const Trajectory& t = *made[i];
    if (auto old = r.seen.find(offsets[i]); old != r.seen.end()) {
      r.bytes -= std::min(r.bytes, size(old->second));
      r.seen.erase(old);
    }
    if (r.bytes + size(t) > limits::kMaxJpegVerifyCacheBytes) {
      r.seen.clear();
      r.bytes = 0;
    }
    r.bytes += size(t);
    r.seen.emplace(offsets[i], std::move(*made[i]));
  }
  return verdicts;
}

uint64_t truncated_after_search(const Search& s) {
  uint64_t accepted = 0;
  for (const Extent& e : s.fragments) accepted += e.len;
  const uint64_t tail = down(std::min<uint64_t>(s.good > s.frag_start ? s.good - s.frag_start : 0, 0x4000), 512);
  const uint64_t v = std::min(std::max<uint64_t>(512, accepted + tail), s.check_good);
  return std::max<uint64_t>(512, down(v, 512));
}

JpegRepair truncated(uint64_t length) { return JpegRepair{JpegRepair::Kind::Truncated, length, {}}; }

// The cut positions of one pass, most likely first. First the cluster
// boundaries where the bytes that follow on the disk fit the picture worst:
// when a piece of another picture with the same Huffman tables follows, the
// decoder goes on through it (often to the last MCU) and the DC test may not
// answer, but that piece meets the picture across the seam far worse than
// the picture's own next cluster meets it anywhere else. Then the clusters
// just before where the decoder itself stops, then those before where the
// DC test puts the break. A piece followed by unrelated data stops the
// decoder within a few hundred bytes of the seam, so the second set holds
// it; the DC test answers on hard edges inside a sound picture too, so it
// comes last.
struct CutPosition {
  uint64_t rel;  // from the current fragment's start
  int set;       // 0: seam-like boundaries, 1: before the decoder's stop, 2: before the DC test's answer
};
constexpr double kSeamLikeScore = 25.0;  // the bytes on disk fit worse than any accepted partial
// Runs of seam-like boundaries tried, the worst first: hard edges inside a
// picture make such runs too, and outscore many a true seam.
constexpr size_t kSeamLikeRuns = 3;
// The boundary before a run's worst is tried too when its own fit is at
// least this share of the worst one's.
constexpr double kSeamBeforeWorst = 0.5;
// The worst seam a complete candidate may have, at any cut. A block of
// another picture now and then decodes on to the last MCU and finds an end
// marker by chance; on the benchmark layouts true continuations that end
// the picture score below 24 (or far above any limit), and the chance ones
// that come that far above 26, some of them at the cuts the good length
// gives.
constexpr double kMaxCompleteScore = 24.0;
// Boundaries examined from the fragment's start: 4 MiB of a piece, more than
// a photo's, so a stream that decodes on through megabytes costs a bound.
constexpr uint64_t kMaxSeamBoundaries = 1024;
// How well the bytes on the disk go on with the fragment at each cluster
// boundary: [i] is the seam score of the cluster after the boundary at
// (i + 1) clusters, none where it does not decode as part of the picture
// at all (foreign data, or the frame's end), or lies past the boundaries
// examined.
struct OwnFit {
  std::vector<std::optional<double>> at;
  double operator()(uint64_t rel) const {
    const uint64_t i = rel / kJpegBlock;
    return i >= 1 && i - 1 < at.size() && at[i - 1] ? *at[i - 1] : HUGE_VAL;
  }
};
struct Cuts {
  std::vector<CutPosition> positions;
  OwnFit own;
};
// The first whole cluster of zero bytes in the current fragment, after its
// first cluster and up to `span` bytes into it: where it begins, from the
// fragment's start.
std::optional<uint64_t> first_zero_cluster(const Search& s, uint64_t span) {
  for (uint64_t rel = kJpegBlock; rel < span; rel += kJpegBlock) {
    const uint64_t at = s.frag_start + rel;
    if (at + kJpegBlock > s.assembled.size()) break;
    const auto first = s.assembled.begin() + static_cast<ptrdiff_t>(at);
    if (std::all_of(first, first + static_cast<ptrdiff_t>(kJpegBlock), [](uint8_t b) { return b == 0; })) return rel;
  }
  return std::nullopt;
}
Cuts cut_positions(const Search& s, int pass) {
  Cuts cuts;
  std::vector<CutPosition>& out = cuts.positions;
  const auto add = [&out](uint64_t rel, int set) {
    if (std::none_of(out.begin(), out.end(), [&](const CutPosition& c) { return c.rel == rel; }))
      out.push_back(CutPosition{rel, set});
  };
  {
    // How badly the cluster after each boundary fits (0 where it cannot be
    // scored).
    const uint64_t span = cut_span(s, s.undamped_good);
    const uint64_t last = std::min(span, kMaxSeamBoundaries * kJpegBlock);
    std::vector<std::optional<double>>& fit = cuts.own.at;
    fit.assign(static_cast<size_t>(last / kJpegBlock), std::nullopt);  // [i]: the boundary at (i + 1) clusters
    std::vector<double> own(fit.size(), 0.0);  // the same, 0 where the next 8 KiB cannot be scored
    spread(fit.size(), [&](size_t i) {
      const uint64_t rel = (i + 1) * kJpegBlock;
      const std::optional<CutPlan> plan = plan_cut(s, pass, rel);
      if (!plan) return;
      const Bytes next = read_or_nothing(s.src, s.frag_disk + rel, kCandidateRead);
      if (next.size() < kMinCandidateRead) return;
      ScoreScratch scratch;
      fit[i] = score_candidate(s, *plan, next, s.frag_disk + rel, scratch);
      own[i] = fit[i].value_or(0.0);
      // The cluster alone, when what follows it stops the decode (the next
      // file's header right behind the piece's last cluster): it still goes
      // on with the picture as far as it reaches.
      if (!fit[i] && next.size() > kJpegBlock)
        fit[i] = score_candidate(s, *plan, ByteSpan(next).first(kJpegBlock), s.frag_disk + rel, scratch);
    });
    // A seam shows as a run of neighbouring boundaries that fit badly, not
    // as one: behind it, the other picture's first cluster, decoded on as if
    // it were this one's, spoils the tiles the next boundary or two are
    // judged against, and the next boundary often fits even worse than the
    // seam. The seam is the worst boundary of its run, or the one before it,
    // which then fits nearly as badly.
    struct Run {
      size_t first, last, worst;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < own.size(); ++i) {
      if (own[i] < kSeamLikeScore) continue;
      if (!runs.empty() && runs.back().last + 1 == i) {
        runs.back().last = i;
        if (own[i] > own[runs.back().worst]) runs.back().worst = i;
      } else {
        runs.push_back(Run{i, i, i});
      }
    }
    std::stable_sort(runs.begin(), runs.end(), [&own](const Run& a, const Run& c) { return own[a.worst] > own[c.worst]; });
    for (size_t r = 0; r < runs.size() && r < kSeamLikeRuns; ++r) {
      const size_t w = runs[r].worst;
      add((w + 1) * kJpegBlock, 0);
      if (w > runs[r].first && own[w - 1] >= kSeamBeforeWorst * own[w]) add(w * kJpegBlock, 0);
    }
  }
  int set = 1;
  for (const uint64_t good : {s.undamped_good, s.good}) {
    const uint64_t span = cut_span(s, good);
    // A cluster of zero bytes holds no picture's entropy-coded data, yet the
    // decoder runs on through it (with the usual tables zero bits are
    // codes) and on through whatever follows, often many clusters past it:
    // the piece ends before it at the latest.
    if (const std::optional<uint64_t> zero = first_zero_cluster(s, span)) add(*zero, set);
    for (uint64_t b = 0; b < kBackOffs && span > b * kJpegBlock; ++b) add(span - b * kJpegBlock, set);
    ++set;
  }
  return cuts;
}

// Candidates scored by one piece of work, at most and at least (but for the
// last): the pieces run on several cores, each reading its candidates
// through a window of its own.
constexpr size_t kMaxScorePiece = 256;
constexpr size_t kMinScorePiece = 32;

// The scores below `ceiling` of the candidates at `offsets` (ascending) that can rank among
// the best kRanked, in disk order. Equal scores keep their disk order when
// sorted, so a candidate that only equals the worst ranked before it is left
// out, as one that scores worse. Each piece ranks its own candidates: one
// left out there is behind kRanked better or earlier ones of its own piece,
// so it cannot rank over all pieces either.
std::vector<Scored> score_candidates(const Search& s, const CutPlan& p, const std::vector<uint64_t>& offsets,
                                     BlockDecodes& decodes, double ceiling) {
  const size_t threads = size_t{spread_helper_count(limits::kMaxReassemblyHelpers)} + 1;
  const size_t per_piece = std::clamp((offsets.size() + threads - 1) / threads, kMinScorePiece, kMaxScorePiece);
  const size_t pieces = (offsets.size() + per_piece - 1) / per_piece;
  std::vector<std::vector<Scored>> scored(pieces);
  std::vector<NewDecodes> made(pieces);
  std::atomic<uint64_t> room{decodes.room()};
  spread(pieces, [&](size_t piece) {
    BlockReader reader(s.src);
    ScoreScratch scratch;
    scratch.decodes = &decodes;
    scratch.made = &made[piece];
    scratch.room = &room;
    // The scores of the best kRanked so far, the worst on top: a candidate
    // sure to score above all of them cannot be ranked.
    std::vector<double> best;
    std::vector<Scored>& out = scored[piece];
    const size_t end = std::min(offsets.size(), (piece + 1) * per_piece);
    for (size_t i = piece * per_piece; i < end; ++i) {
      const uint64_t o = offsets[i];
      // A new window holds the candidates that follow this one closely,
      // without a wide gap between two of them: where marked blocks lie far
      // apart, a whole window for each would read the disk many times over.
      size_t last = i;
      if (!reader.holds(o))
        while (last + 1 < end && offsets[last + 1] + kCandidateRead <= o + kReadWindow &&
               offsets[last + 1] - offsets[last] <= kReadWindowGap)
          ++last;
      const std::optional<ByteSpan> block = reader.read(o, offsets[last] + kCandidateRead);
      if (!block || block->size() < kMinCandidateRead) continue;
      const double enough = best.size() < kRanked ? ceiling : std::min(ceiling, best.front());
      const std::optional<double> score = score_candidate(s, p, *block, o, scratch, enough);
      if (!score || *score >= ceiling || (best.size() == kRanked && *score >= best.front())) continue;
      out.push_back(Scored{*score, o, *score});
      best.push_back(*score);
      std::push_heap(best.begin(), best.end());
      if (best.size() > kRanked) {
        std::pop_heap(best.begin(), best.end());
        best.pop_back();
      }
    }
  });
  std::vector<Scored> all;
  for (size_t piece = 0; piece < pieces; ++piece) {
    all.insert(all.end(), scored[piece].begin(), scored[piece].end());
    for (auto& [offset, decode] : made[piece]) decodes.add(offset, std::move(*decode));
  }
  return all;
}

// Candidates that the block before them runs on into rank as if their seam
// scored kRunOnRank times as much; looked at only for those that could then
// still rank before the best.
constexpr double kRunOnRank = 2.0;
void rank_runs_on_behind(const Search& s, std::vector<Scored>& scored, VerifyMemo& memo) {
  if (scored.empty()) return;
  const double reach = scored.front().score * kRunOnRank + 1.0;
  size_t n = 0;
  while (n < scored.size() && scored[n].score < reach) ++n;
  std::vector<uint64_t> unknown;
  for (size_t k = 0; k < n; ++k)
    if (!memo.runs_on.count(scored[k].offset)) unknown.push_back(scored[k].offset);
  std::vector<char> found(unknown.size(), 0);
  spread(unknown.size(), [&](size_t k) { found[k] = runs_on_from_block_before(s, unknown[k]) ? 1 : 0; });
  for (size_t k = 0; k < unknown.size(); ++k) memo.runs_on[unknown[k]] = found[k] != 0;
  for (size_t k = 0; k < n; ++k)
    if (memo.runs_on[scored[k].offset]) scored[k].score *= kRunOnRank;
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& c) { return a.score < c.score; });
}

// One pass's cut positions with their candidates: the continuations worth
// following, the likeliest first. A candidate that completes the picture is
// taken at once, alone; otherwise the partial continuation with the best seam
// over all cut positions comes first, then the next best partials (each block
// once) in case the first leads nowhere.
struct Choice {
  uint64_t offset;
  size_t plan;  // index into Choices::plans
};
struct Choices {
  std::vector<CutPlan> plans;
  std::vector<Choice> ranked;
};
// Partials kept beside the first: a look-alike (a piece of a picture of the
// same scene, or one shifted a few MCUs) can meet the seam a little better
// than the true piece, which then ranks second or third.
constexpr size_t kOtherPartials = 2;
// ... and only those that meet the seam nearly as well as the first: at most
// this many times its score, plus a little for scores near zero.
constexpr double kOtherPartialWithin = 1.25;
constexpr double kOtherPartialSlack = 0.25;
// Below this the first partial's seam is flat (the canvas holds a plain
// area, or foreign data the decoder ran on through): every candidate fits
// there, the ranking says nothing, and none but the first is followed.
constexpr double kFlatSeam = 1.0;
// The worst seam a complete candidate may have once the chain has left its
// first choice somewhere: each further chain tried is one more chance for a
// block of another picture to end the frame by chance. On the test layouts
// such chains ended right below 10 and wrongly above 12 nearly always.
constexpr double kMaxCompleteScoreStrayed = 12.0;
// A candidate must meet the seam at least this much better than the
// cluster that follows the cut on the disk. Pictures break at a cluster
// boundary, where the next cluster is another file's; the seams of the
// picture's own clusters score low, and a look-alike from elsewhere scores
// as low by chance far more often than it beats them by half.
constexpr double kOwnFitShare = 0.5;
Choices try_cuts(Search& s, int pass, VerifyMemo& memo, bool strayed) {
  struct Partial {
    double score;
    uint64_t offset;
    size_t plan;
    bool first;  // the first partial of its cut in ranked order
  };
  Choices out;
  std::vector<Partial> partials;
  const Cuts all_cuts = cut_positions(s, pass);
  const std::vector<CutPosition>& cuts = all_cuts.positions;
  // Each cut's canvas is built from the picture's start: as many side by
  // side as there are threads, ahead of the cuts that need them (a complete
  // candidate ends the pass, and the cuts after it need none).
  std::vector<std::optional<CutPlan>> plans(cuts.size());
  const size_t ahead = size_t{spread_helper_count(limits::kMaxReassemblyHelpers)} + 1;
  size_t planned = 0;
  uint64_t counter = 0;
  bool exhausted = false;
  for (size_t i = 0; i < cuts.size(); ++i) {
    if (i == planned) {
      const size_t n = std::min(ahead, cuts.size() - i);
      spread(n, [&](size_t k) { plans[i + k] = plan_cut(s, pass, cuts[i + k].rel); });
      planned = i + n;
    }
    // Each set of cut positions has its own candidate budget.
    if (i > 0 && cuts[i].set != cuts[i - 1].set) {
      counter = 0;
      exhausted = false;
    }
    std::optional<CutPlan>& plan = plans[i];
    if (!plan) continue;
    std::vector<Scored> scored;
    if (!exhausted) {
      const uint64_t first = (s.offset > kSearchBefore ? s.offset - kSearchBefore : 0) / kJpegBlock;
      const uint64_t last = (plan->dcut + kSearchAfter) / kJpegBlock;  // excluded
      std::vector<uint64_t> candidates;
      for (uint64_t w = first >> 6; w < s.map.word_count() && (w << 6) < last && !exhausted; ++w) {
        // Blocks that end a picture early can only complete it: a picture's
        // last piece may be shorter than a block.
        uint64_t bits = s.map.word(w) | s.map.end_word(w);
        while (bits) {
          const uint64_t k = (w << 6) + static_cast<uint64_t>(std::countr_zero(bits));
          bits &= bits - 1;
          if (k < first || k >= last) continue;
          const uint64_t o = k * kJpegBlock;
          if (o >= s.frag_disk && o < plan->dcut + kJpegBlock) continue;
          if (overlaps_sorted(s.avoid, o) || overlaps_any(s.fragments, o)) continue;
          if (++counter > kMaxCandidatesPerPass) {
            exhausted = true;
            break;
          }
          candidates.push_back(o);
        }
      }
      // A candidate that meets the seam about as well as the bytes already
      // on the disk there says nothing about the picture ending at this
      // boundary; where those bytes do not go on with it at all, any may.
      // One whose seam reaches the partial limit can end up neither partial
      // nor complete (whose limit is lower), so it is not scored to the end
      // nor ranked: nor can it push a usable one out of the ranks.
      static_assert(kMaxCompleteScore <= kMaxPartialScore && kMaxCompleteScoreStrayed <= kMaxPartialScore);
      scored = score_candidates(s, *plan, candidates, memo.records.blocks,
                                std::min(all_cuts.own(cuts[i].rel) * kOwnFitShare, kMaxPartialScore));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& c) { return a.score < c.score; });
    if (scored.size() > kRanked) scored.resize(kRanked);
    rank_runs_on_behind(s, scored, memo);
    bool have_partial = false;
    // Verified as many at once as there are threads: the first candidate
    // that completes the picture ends the pass, and those after it need no
    // verifying (most often the first ranked).
    std::vector<Verdict> verdicts;
    for (size_t k = 0; k < scored.size(); ++k) {
      const Scored& c = scored[k];
      if (k == verdicts.size()) {
        std::vector<uint64_t> batch;
        for (size_t b = k; b < scored.size() && b < k + ahead; ++b) batch.push_back(scored[b].offset);
        const std::vector<Verdict> more = verify_candidates(s, *plan, batch, memo);
        verdicts.insert(verdicts.end(), more.begin(), more.end());
      }
      const Verdict& v = verdicts[k];
      // A candidate that decodes to the end marker is taken at once, if its
      // seam fits too.
      if (v.complete && c.seam < (strayed ? kMaxCompleteScoreStrayed : kMaxCompleteScore)) {
        out.plans.assign(1, std::move(*plan));
        out.ranked.assign(1, Choice{c.offset, 0});
        return out;
      }
      if (v.extent >= kMinPartial && c.seam < kMaxPartialScore) {
        partials.push_back(Partial{c.score, c.offset, out.plans.size(), !have_partial});
        have_partial = true;
      }
    }
    if (have_partial) out.plans.push_back(std::move(*plan));
  }
  // The first: the best of each cut's first partial, the earlier cut on equal
  // scores.
  const Partial* lead = nullptr;
  for (const Partial& c : partials)
    if (c.first && (!lead || c.score < lead->score)) lead = &c;
  if (!lead) return out;
  out.ranked.push_back(Choice{lead->offset, lead->plan});
  if (lead->score < kFlatSeam) return out;
  std::stable_sort(partials.begin(), partials.end(), [](const Partial& a, const Partial& c) { return a.score < c.score; });
  for (const Partial& c : partials) {
    if (out.ranked.size() > kOtherPartials) break;
    if (c.score > lead->score * kOtherPartialWithin + kOtherPartialSlack) break;
    if (std::none_of(out.ranked.begin(), out.ranked.end(), [&c](const Choice& x) { return x.offset == c.offset; }))
      out.ranked.push_back(Choice{c.offset, c.plan});
  }
  return out;
}

// Follows the continuation at `o` from cut `p`: the fragment it closes is
// added, and the picture decoded on through the candidate's bytes. The
// answer when that completes the picture; otherwise the state is set up for
// the next pass. The continuation is read only as far as the picture
// decodes on through it, as a verification reads it: a piece seldom runs
// for more than a few hundred kilobytes, and the 48 MiB that may be read
// would otherwise be read from the disk at every piece followed.
std::optional<JpegRepair> follow(Search& s, uint64_t o, const CutPlan& p) {
  s.fragments.push_back(Extent{s.frag_disk, p.bcut - s.frag_start, false});
  const uint64_t full = continuation_length(s.src, o);
  s.assembled.resize(p.bcut);
  uint64_t want = std::min(full, kFollowFirstRead);
  McuScan d;
  while (true) {
    const uint64_t held = s.assembled.size() - p.bcut;
    // A read that fails ends the continuation with the bytes before it.
    const Bytes more = want > held ? read_or_nothing(s.src, o + held, want - held) : Bytes{};
    s.assembled.insert(s.assembled.end(), more.begin(), more.end());
    d = decode_mcus(s.h, s.assembled, p.resume, kAllMcus, kCheckpointEvery);
    const bool whole = held + more.size() >= full || more.size() < want - held;
    if (whole || !decode_meets_edge(d, s.assembled.size())) break;
    want = std::min(full, want * 4);
  }
  if (d.stop == DecodeStop::Done)
    if (auto e = eoi_near(s.assembled, d.state.pos)) {
      s.fragments.push_back(Extent{o, *e + 2 - p.bcut, false});
      return merge_fragments(s.fragments);
    }
  // Every MCU decoded but no end marker behind the last: the bytes after
  // the last MCU are not this picture's, whatever follows.
  uint64_t good = d.stop == DecodeStop::Marker || d.stop == DecodeStop::Corrupt ? d.stop_position
                  : d.stop == DecodeStop::Done                                   ? d.state.pos
                                                                                 : s.assembled.size();
  s.undamped_good = std::max(good, p.bcut + kJpegBlock);
  // The DC values of the whole picture so far: those before the resume
  // state are the last decode's (the bytes before the cut are the same),
  // the rest this decode's. A decode from the picture's start would give
  // the same, at twice the work.
  if (s.dc.size() >= p.resume.mcu) {
    s.dc.resize(p.resume.mcu);
    s.dc.insert(s.dc.end(), d.dc.begin(), d.dc.end());
  } else {
    s.dc = decode_mcus(s.h, s.assembled, initial_state(s.h), kAllMcus, 0).dc;
  }
  if (auto m = find_dc_break(s.h, s.dc))
    if (const DecoderState* cp = last_checkpoint_up_to_mcu(d.checkpoints, *m))
      if (cp->pos > p.bcut && cp->pos < good) good = cp->pos;
  s.good = std::max(good, p.bcut + kJpegBlock);
  s.frag_disk = o;
  s.frag_start = p.bcut;
  s.cps = d.checkpoints;
  return std::nullopt;
}

// Passes one picture may spend: the greedy chain takes at most kPasses; the
// rest go to the next best partials when that chain stops short of the end.
constexpr uint32_t kMaxPassesPerPicture = 9;

// The search from pass `pass` on. The best continuation is followed first;
// when the chain it starts never reaches the end marker, the next best ones
// are followed in turn while passes are left, and the first chain that ends
// the picture is the answer: every MCU of the frame must come out between the
// start and an end marker right behind the last, which a wrong chain seldom
// does, and its last seam must fit well. With none, the answer is the first
// chain's, as if the others had not been tried.
JpegRepair search_from(Search& s, int pass, VerifyMemo& memo, uint32_t& passes_left, bool strayed) {
  if (pass >= kPasses || passes_left == 0) return truncated(truncated_after_search(s));
  --passes_left;
  Choices choices = try_cuts(s, pass, memo, strayed);
  if (choices.ranked.empty()) return truncated(truncated_after_search(s));
  // In the last pass only a complete candidate can end the picture, and
  // one comes alone.
  const size_t tried = pass + 1 < kPasses ? choices.ranked.size() : 1;
  std::optional<JpegRepair> first;
  for (size_t i = 0; i < tried; ++i) {
    if (i > 0 && passes_left == 0) break;
    const Choice& c = choices.ranked[i];
    // The last branch may take the state itself; the others work on a copy.
    std::optional<Search> copy;
    if (i + 1 < tried) copy.emplace(s);
    Search& branch = copy ? *copy : s;
    std::optional<JpegRepair> r = follow(branch, c.offset, choices.plans[c.plan]);
    if (!r) r = search_from(branch, pass + 1, memo, passes_left, strayed || i > 0);
    if (r->kind != JpegRepair::Kind::Truncated) return *r;
    if (!first) first = std::move(*r);
  }
  return *first;
}

JpegRepair search(Search& s, Records* kept) {
  Records local;
  Records& records = kept ? *kept : local;
  Bytes decoding = decoding_signature(s.h);
  if (records.decoding != decoding) {
    records.seen.clear();
    records.bytes = 0;
    records.blocks = BlockDecodes{};
    records.decoding = std::move(decoding);
  }
  VerifyMemo memo{records, {}};
  uint32_t passes_left = kMaxPassesPerPicture;
  return search_from(s, 0, memo, passes_left, false);
}

}  // namespace

JpegRepair merge_fragments(const std::vector<Extent>& fragments) {
  JpegRepair r;
  for (const Extent& f : fragments) {
    if (!r.extents.empty() && r.extents.back().offset + r.extents.back().len == f.offset) r.extents.back().len += f.len;
    else r.extents.push_back(Extent{f.offset, f.len, false});
    r.length += f.len;
  }
  r.kind = r.extents.size() == 1 ? JpegRepair::Kind::Complete : JpegRepair::Kind::Fragments;
  if (r.kind == JpegRepair::Kind::Complete) r.extents.clear();
  return r;
}

struct JpegVerifyCache::Impl {
  // The records' type is local to this file, so the cache holds them through
  // a pointer that knows how to delete them rather than by value.
  std::shared_ptr<void> records = std::make_shared<Records>();
};
JpegVerifyCache::JpegVerifyCache() : impl(std::make_unique<Impl>()) {}
JpegVerifyCache::~JpegVerifyCache() = default;

JpegRepair reassemble_jpeg(const ByteSource& source, uint64_t offset, uint64_t hint, const JpegBlockMap& map,
                           const std::vector<Extent>& avoid, bool search_on, JpegVerifyCache* cache) {
  Bytes buf;
  try {
    buf = read_range(source, offset, std::min(std::max<uint64_t>(hint, kJpegBlock), kMaxRead));
  } catch (const CoreError&) {
    return {};
  }
  const std::optional<JpegHeader> h = parse_jpeg_headers(buf);
  if (!h) return {};
  const McuScan scan = decode_mcus(*h, buf, initial_state(*h), kAllMcus, kCheckpointEvery);
  const std::optional<uint32_t> brk = find_dc_break(*h, scan.dc);
  // Every MCU of the frame decoded and the end marker right behind the last:
  // the file is whole, whatever the DC test says. Pictures with hard edges
  // (bars, text, graphics) make the DC test answer inside whole files, and a
  // whole file must not be cut down to that answer.
  if (scan.stop == DecodeStop::Done)
    if (auto e = eoi_near(buf, scan.state.pos)) return JpegRepair{JpegRepair::Kind::Complete, *e + 2, {}};
  uint64_t good = scan.stop == DecodeStop::Marker || scan.stop == DecodeStop::Corrupt ? scan.stop_position : buf.size();
  const uint64_t undamped = good;
  if (brk) {
    const DecoderState* cp = last_checkpoint_up_to_mcu(scan.checkpoints, *brk);
    good = cp ? std::min(good, cp->pos) : h->entropy_start;
  }
  if (!search_on || offset % kJpegBlock != 0) return truncated(std::max<uint64_t>(512, down(good, 512)));

  Search s{source, offset, map, {}, *h, good, std::move(buf), good, undamped, offset, 0, scan.checkpoints, {}, scan.dc};
  // Normalised, so that a binary search finds the run a block could overlap.
  s.avoid = normalize_extents(avoid);
  return search(s, cache ? static_cast<Records*>(cache->impl->records.get()) : nullptr);
}

}  // namespace zelto
