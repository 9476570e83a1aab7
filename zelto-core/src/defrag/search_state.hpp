#pragma once
// What the stages of the JPEG reassembly share: the state of one picture's
// search (the bytes assembled so far, the current piece and its checkpoints),
// the plan of cutting the current piece at one cluster boundary, and the
// helpers that join the picture's bytes with a candidate's and decode them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "defrag/block_map.hpp"
#include "defrag/reassemble.hpp"
#include "jpegscan/jpegscan.hpp"
#include "limits.hpp"
#include "source/byte_source.hpp"
#include "source/spread.hpp"
#include "types/data_loc.hpp"

namespace zelto::reassembly {

inline constexpr uint64_t kMaxRead = limits::kMaxJpegReadBytes;
inline constexpr uint64_t kCheckpointEvery = 512;
// A candidate block is judged on this many bytes, and skipped with fewer.
inline constexpr size_t kCandidateRead = 8192;
inline constexpr size_t kMinCandidateRead = 1024;
// MCUs rendered from the cut on (c, c + 1, …), scored from c + 1: the rest of
// the cut's MCU row and a few MCUs of the row below, at least 37. Where the
// picture changes sharply from one MCU row to the next (bands, bars), the
// right piece meets the row above the cut as badly as any; the MCUs of the
// next row left of the cut's column then meet MCUs of the picture itself,
// which only the right piece does.
inline constexpr uint32_t kMinSeamMcus = 37;
inline constexpr uint32_t kSeamMcusPastRow = 8;
inline constexpr uint32_t kMaxSeamMcus = 136;  // a wide picture costs no more than this
inline uint32_t seam_mcus(const JpegHeader& h) {
  return std::clamp(h.mcus_across + kSeamMcusPastRow, kMinSeamMcus, kMaxSeamMcus);
}
// Candidates ranked at one cut, at most.
inline constexpr size_t kRanked = 16;
// A continuation that carries the picture at least this far past the cut,
// with a seam below the score, is a partial candidate.
inline constexpr uint64_t kMinPartial = 12288;
inline constexpr double kMaxPartialScore = 25.0;
// A piece of one or two clusters between two others (a file system filling
// small holes) carries the picture less far: it is a partial candidate too
// when it goes on with the picture through at least its first cluster (the
// decode stops no sooner than that cluster's last byte) and its seam fits
// this well.
inline constexpr uint64_t kMinShortPartial = 4095;
inline constexpr double kMaxShortPartialScore = 12.0;
// Bytes into the candidate before a state can count as the candidate's own:
// the bits held then come from its bytes only (4 bytes, each maybe stuffed).
inline constexpr uint64_t kOwnStateFrom = 10;

// Runs work(i) for every i below count on this thread and as many helper
// threads as the reassembly on this thread may have (see ReassemblyHelpers),
// taken from the search's crew while one is on this thread.
void spread(size_t count, const std::function<void(size_t)>& work);

// One search's helper threads: the spreads this thread makes while it
// lasts take their helpers from it instead of starting threads for each
// (a search spreads thousands of small steps). Its threads end with it.
class SearchCrew {
 public:
  SearchCrew();
  ~SearchCrew();
  SearchCrew(const SearchCrew&) = delete;
  SearchCrew& operator=(const SearchCrew&) = delete;

 private:
  SpreadCrew crew_;
  SpreadCrew* before_;
};

inline uint64_t down(uint64_t v, uint64_t unit) { return v - v % unit; }
inline uint64_t pixel_sum(const Tile& t) {
  uint64_t sum = 0;
  for (const uint8_t v : t.pixels) sum += v;
  return sum;
}

// The first EOI at [max(p − 2, 0), min(len − 1, p + 64)).
std::optional<uint64_t> eoi_near(ByteSpan d, uint64_t p);
// Where the first run of a whole cluster (kJpegBlock) of zero bytes in `d`
// at or after `from` begins, if it begins before `before`.
std::optional<uint64_t> first_zero_run(ByteSpan d, uint64_t from, uint64_t before);
// The bytes, or none when the read fails.
Bytes read_or_nothing(const ByteSource& src, uint64_t offset, uint64_t length);
// The bytes a continuation at `o` may span.
uint64_t continuation_length(const ByteSource& src, uint64_t o);
const DecoderState* last_checkpoint_at_or_before(const std::vector<DecoderState>& cps, uint64_t pos);
const DecoderState* last_checkpoint_up_to_mcu(const std::vector<DecoderState>& cps, uint32_t mcu);

// The work one picture's search may spend and has spent, in bytes of
// entropy-coded data decoded: a few decodes of the picture's own size,
// whatever the disk holds, so that a card full of broken photos costs a
// bounded multiple of reading it. An MCU turned into pixels counts as the
// picture's bytes per MCU (an IDCT of a tile costs about what decoding it
// does). Shared by the branches of one search; counted on several threads.
struct Work {
  uint64_t limit = UINT64_MAX;
  double tile_cost = 0;  // bytes an MCU rendered counts for
  std::atomic<uint64_t> spent{0};
  bool over() const { return spent.load(std::memory_order_relaxed) >= limit; }
  void add(uint64_t bytes) { spent.fetch_add(bytes, std::memory_order_relaxed); }
  void add_tiles(uint64_t n) { add(static_cast<uint64_t>(static_cast<double>(n) * tile_cost)); }
};

// A decode of `prefix[from.pos, cut)` followed by `tail`, from `from`, with
// positions reported in the coordinates of the whole assembled buffer.
struct Joined {
  Bytes bytes;
  uint64_t base = 0;
  uint64_t full_length = 0;  // cut + the tail's length
};
// Into `j`, reusing its buffer.
void join_into(Joined& j, ByteSpan assembled, uint64_t resume_pos, uint64_t cut, ByteSpan tail);
struct Search;
// A decode of `bytes`, which stand at `base` of the whole assembled buffer,
// from `from`, with positions reported in the whole buffer's coordinates.
McuScan decode_at(const Search& s, ByteSpan bytes, uint64_t base, DecoderState from, uint32_t max, uint64_t cps,
                  const McuCallback* cb);
McuScan decode_joined(const Search& s, const Joined& j, DecoderState from, uint32_t max, uint64_t cps,
                      const McuCallback* cb);
// decode_mcus, its work counted against the search's.
McuScan decode_counted(const Search& s, ByteSpan data, const DecoderState& from, uint32_t max, uint64_t cps,
                       const McuCallback* cb = nullptr);

struct Scored {
  double score;
  uint64_t offset;
  double seam = 0;  // the seam score itself, when `score` ranks it further back
};

// How a followed seam's candidate stood out at its cut: its score and the
// best other candidate's there (HUGE_VAL with none).
struct SeamMargin {
  double score;
  double rival;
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
  std::vector<SeamMargin> seams;  // per fragment after the first, in file order
  Work* work = nullptr;  // none: unbounded
  double bpm = 0;        // the picture's bytes per MCU, as the check found them; 0: not known
  // Where the search asked `avoid` whether it holds something, or none: the
  // ranges whose holding or not the answers of those questions depend on.
  std::vector<Extent>* consulted = nullptr;
  bool over() const { return work && work->over(); }
  // Noted from the search's own thread only (never inside a spread).
  void note_consulted(uint64_t from, uint64_t to) const {
    if (!consulted || to <= from) return;
    if (!consulted->empty() && consulted->back().offset <= from &&
        consulted->back().offset + consulted->back().len >= from) {
      Extent& last = consulted->back();
      last.len = std::max(last.len, to - last.offset);
      return;
    }
    consulted->push_back(Extent{from, to - from, false});
  }
  void count_tiles(uint64_t n) const {
    if (work) work->add_tiles(n);
  }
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
  std::vector<uint64_t> sums;  // of each tile's pixels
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

JpegRepair truncated(uint64_t length);

}  // namespace zelto::reassembly
