#include "defrag/candidates.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>

#include "defrag/seam.hpp"

namespace zelto::reassembly {
namespace {

constexpr uint64_t kSearchBefore = 64ull << 20;  // candidates this far before the JPEG
constexpr uint64_t kSearchAfter = 512ull << 20;  // and this far after the cut
constexpr uint64_t kMaxCandidatesPerPass = 20000;
// Candidates scored at one cut, at most: the nearest.
constexpr size_t kNearestCandidates = 512;
// Candidate blocks are read through windows of this size (they come in
// ascending order), instead of 8 KiB at a time.
constexpr uint64_t kReadWindow = 1ull << 20;
// ... as long as no two of the candidates it holds lie further apart than
// this: reading past a wider gap costs more than a read of its own.
constexpr uint64_t kReadWindowGap = 128ull << 10;

// Candidate blocks read through a window that moves forward. The window's
// buffer is the thread's own and kept from piece to piece: a fresh megabyte
// for every piece cost as much in page faults as the reading. A thread
// holds one reader at a time.
class BlockReader {
 public:
  explicit BlockReader(const ByteSource& src) : src_(src) {
    if (window_.size() < kReadWindow) window_.resize(kReadWindow);
  }
  // Whether the window holds the bytes at `offset`.
  bool holds(uint64_t offset) const { return held_ && offset >= start_ && offset + kCandidateRead <= start_ + held_; }
  // The bytes at `offset` (up to 8 KiB), or none after a read error. A new
  // window reaches to `until` (the end of the candidates that share it).
  // The bytes stay valid until the next call.
  std::optional<ByteSpan> read(uint64_t offset, uint64_t until) {
    if (!holds(offset)) {
      start_ = offset;
      held_ = 0;
      const uint64_t want = std::clamp<uint64_t>(until > offset ? until - offset : 0, kCandidateRead, kReadWindow);
      try {
        held_ = read_full(src_, offset, std::span<uint8_t>(window_.data(), static_cast<size_t>(want)));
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
    const size_t n = std::min<size_t>(kCandidateRead, held_ - at);
    return ByteSpan(window_.data() + at, n);
  }

 private:
  const ByteSource& src_;
  uint64_t start_ = 0;
  size_t held_ = 0;  // the bytes the window holds from start_
  static thread_local Bytes window_;
  Bytes single_;
};
thread_local Bytes BlockReader::window_;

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

// Candidates scored by one piece of work, each piece reading its candidates
// through a window of its own. The pieces are small and claimed by the
// threads as they come free: the costly candidates (pieces of pictures of
// the same tables, which decode on for rows) lie together on the disk, and
// the thread that met them held up every other at the end of the cut.
constexpr size_t kScorePiece = 16;

constexpr uint32_t kRunOnMcusBefore = 5;   // decoded MCUs wholly before the boundary, at least
constexpr uint32_t kRunOnMcusAfter = 7;    // and after it
constexpr uint32_t kRunOnAround = 10;      // MCU edges each side the boundary's are compared with
constexpr uint64_t kRunOnMinLead = 256;    // bytes before the boundary a decode must start by
constexpr double kRunOnMaxEdgeRatio = 3.0;  // the boundary's edges to the median edge around it

}  // namespace

std::vector<uint64_t> candidate_blocks(const Search& s, const CutPlan& plan, uint64_t& counter, bool& exhausted) {
  std::vector<uint64_t> candidates;
  const uint64_t first = (s.offset > kSearchBefore ? s.offset - kSearchBefore : 0) / kJpegBlock;
  const uint64_t last = (plan.dcut + kSearchAfter) / kJpegBlock;  // excluded
  for (uint64_t w = first >> 6; w < s.map.word_count() && (w << 6) < last && !exhausted; ++w) {
    // Blocks that end a picture early can only complete it: a picture's
    // last piece may be shorter than a block.
    uint64_t bits = s.map.word(w) | s.map.end_word(w);
    while (bits) {
      const uint64_t k = (w << 6) + static_cast<uint64_t>(std::countr_zero(bits));
      bits &= bits - 1;
      if (k < first || k >= last) continue;
      const uint64_t o = k * kJpegBlock;
      if (o >= s.frag_disk && o < plan.dcut + kJpegBlock) continue;
      if (overlaps_any(s.fragments, o)) continue;
      s.note_consulted(o, o + kJpegBlock);
      if (overlaps_sorted(s.avoid, o)) continue;
      candidates.push_back(o);
    }
  }
  // The nearest to the cut, on either side: a file system writes the pieces
  // of a file near each other (the pieces of files written at once take
  // turns), and a piece far off is one of thousands of marked blocks on a
  // large disk, each costing a decode at every cut.
  if (candidates.size() > kNearestCandidates) {
    const uint64_t at = plan.dcut;
    const auto nearer = [at](uint64_t a, uint64_t b) {
      const uint64_t da = a > at ? a - at : at - a, db = b > at ? b - at : at - b;
      return da != db ? da < db : a < b;
    };
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(kNearestCandidates),
                     candidates.end(), nearer);
    candidates.resize(kNearestCandidates);
    std::sort(candidates.begin(), candidates.end());
  }
  if (counter + candidates.size() > kMaxCandidatesPerPass) {
    candidates.resize(counter < kMaxCandidatesPerPass ? kMaxCandidatesPerPass - counter : 0);
    exhausted = true;
  }
  counter += candidates.size();
  return candidates;
}

std::vector<Scored> score_candidates(const Search& s, const CutPlan& p, const std::vector<uint64_t>& offsets,
                                     BlockDecodes& decodes, double ceiling) {
  const size_t pieces = (offsets.size() + kScorePiece - 1) / kScorePiece;
  std::vector<std::vector<Scored>> scored(pieces);
  std::vector<NewDecodes> made(pieces);
  std::atomic<uint64_t> room{decodes.room()};
  spread(pieces, [&](size_t piece) {
    BlockReader reader(s.src);
    ScoreScratch scratch;
    scratch.decodes = &decodes;
    scratch.made = &made[piece];
    scratch.room = &room;
    std::vector<Scored>& out = scored[piece];
    const size_t end = std::min(offsets.size(), (piece + 1) * kScorePiece);
    for (size_t i = piece * kScorePiece; i < end && !s.over(); ++i) {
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
      const std::optional<double> score = score_candidate(s, p, *block, o, scratch, ceiling);
      if (score && *score < ceiling) out.push_back(Scored{*score, o, *score});
    }
  });
  std::vector<Scored> all;
  for (size_t piece = 0; piece < pieces; ++piece) {
    all.insert(all.end(), scored[piece].begin(), scored[piece].end());
    for (auto& [offset, decode] : made[piece])
      if (decode->bytes() <= decodes.room()) decodes.add(offset, std::move(*decode));
  }
  return all;
}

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
    const McuScan m = decode_counted(s, b, from, kAllMcus, 1, &keep);
    s.count_tiles(m.dc.size());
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
  // The typical edge on each side apart, and the smaller counts: bytes
  // that are no picture's (another format's data, a progressive scan read
  // with this picture's tables) decode before the boundary as noise, whose
  // edges are so large that any boundary would pass for typical of them.
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> before, after;
  for (size_t i = at > kRunOnAround + 2 ? at - kRunOnAround : 2; i + 1 < at; ++i) before.push_back(edge(i));
  for (size_t i = at + 4; i < at + 4 + kRunOnAround && i < tiles.size(); ++i) after.push_back(edge(i));
  if (before.empty() || after.empty()) return false;
  const double typical = std::min(median(before), median(after));
  const double boundary = std::max({edge(at), edge(at + 1), edge(at + 2)});
  return boundary / (typical + 1.0) < kRunOnMaxEdgeRatio;
}

}  // namespace zelto::reassembly
