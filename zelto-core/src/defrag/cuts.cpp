#include "defrag/cuts.hpp"

#include <algorithm>
#include <cmath>

#include "defrag/seam.hpp"
#include "source/spread.hpp"

namespace zelto::reassembly {
namespace {

// Cut positions tried before each good length: the cluster boundary at or
// before it and the three before that.
constexpr uint64_t kBackOffs = 4;
constexpr double kSeamLikeScore = 25.0;  // the bytes on disk fit worse than any accepted partial
// Runs of seam-like boundaries tried, the worst first: hard edges inside a
// picture make such runs too, and outscore many a true seam.
constexpr size_t kSeamLikeRuns = 3;
// The boundary before a run's worst is tried too when its own fit is at
// least this share of the worst one's.
constexpr double kSeamBeforeWorst = 0.5;
// Boundaries examined from the fragment's start: 4 MiB of a piece, more than
// a photo's, so a stream that decodes on through megabytes costs a bound.
constexpr uint64_t kMaxSeamBoundaries = 1024;
// Boundaries one thread takes in order, at least: each run decodes two MCU
// rows before its first.
constexpr size_t kMinOwnFitRun = 16;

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

// Where the current fragment meets the first run another file holds (a
// photo put together before, a file checked whole), from the fragment's
// start, rounded down to a cluster boundary: the fragment ends there at the
// latest, however well the decoder goes on through that file's bytes (a
// piece of a picture of the same size and tables). None where the fragment
// begins inside such a run: that run's claim, not this picture, is in doubt.
std::optional<uint64_t> first_claimed(const Search& s) {
  const auto it = std::upper_bound(s.avoid.begin(), s.avoid.end(), s.frag_disk,
                                   [](uint64_t v, const Extent& e) { return v < e.offset + e.len; });
  s.note_consulted(s.frag_disk, it == s.avoid.end() ? UINT64_MAX : std::max(it->offset, s.frag_disk + 1));
  if (it == s.avoid.end() || it->offset <= s.frag_disk) return std::nullopt;
  return down(it->offset - s.frag_disk, kJpegBlock);
}

// The longest the current piece can be: what is left of the picture's MCUs
// at its start, at twice the picture's bytes per MCU so far (detail costs
// more than plain areas), and a little more. A decoder running on through
// megabytes of other pictures' pieces of the same tables would otherwise
// have every cluster boundary of them scored.
constexpr uint64_t kPieceSlack = 64 << 10;
uint64_t longest_piece(const Search& s) {
  if (s.bpm <= 0) return UINT64_MAX;
  const DecoderState* at = last_checkpoint_at_or_before(s.cps, s.frag_start);
  const uint64_t done = at ? at->mcu : 0;
  const uint64_t left = s.h.total_mcus() > done ? s.h.total_mcus() - done : 0;
  return std::max(down(static_cast<uint64_t>(2.0 * s.bpm * static_cast<double>(left)) + kPieceSlack, kJpegBlock), kJpegBlock);
}

}  // namespace

Cuts cut_positions(const Search& s, int pass) {
  Cuts cuts;
  std::vector<CutPosition>& out = cuts.positions;
  const std::optional<uint64_t> claimed = first_claimed(s);
  // A cluster of zero bytes holds no picture's entropy-coded data (unless
  // its tables code flat blocks as zero bits), yet the decoder runs on
  // through it and on through whatever follows: the piece ends before it at
  // the latest. A cut past it would be judged against the flat MCUs the
  // zeros decode to, which any candidate meets about as well.
  const bool zeros_are_data = zero_bits_code_flat_blocks(s.h);
  const uint64_t zeroed =
      zeros_are_data ? UINT64_MAX
                     : first_zero_cluster(s, cut_span(s, std::max(s.undamped_good, s.good))).value_or(UINT64_MAX);
  const auto add = [&out, &claimed, zeroed](uint64_t rel, int set) {
    if (rel == 0 || (claimed && rel > *claimed)) return;  // into the other file's bytes
    if (rel > zeroed) return;                             // past the zeros that end the piece
    if (std::none_of(out.begin(), out.end(), [&](const CutPosition& c) { return c.rel == rel; }))
      out.push_back(CutPosition{rel, set});
  };
  {
    // How badly the cluster after each boundary fits (0 where it cannot be
    // scored).
    const uint64_t span = cut_span(s, s.undamped_good);
    const uint64_t last = std::min({span, kMaxSeamBoundaries * kJpegBlock, longest_piece(s)});
    std::vector<std::optional<double>>& fit = cuts.own.at;
    fit.assign(static_cast<size_t>(last / kJpegBlock), std::nullopt);  // [i]: the boundary at (i + 1) clusters
    std::vector<double> own(fit.size(), 0.0);  // the same, 0 where the next 8 KiB cannot be scored
    // The boundaries in runs that follow each other, one run per thread:
    // each run's canvases come from one decode of its stretch of the piece.
    const size_t threads = size_t{spread_helper_count(limits::kMaxReassemblyHelpers)} + 1;
    const size_t per_run = std::max<size_t>(kMinOwnFitRun, (fit.size() + threads - 1) / threads);
    spread((fit.size() + per_run - 1) / per_run, [&](size_t run) {
      OwnDecode piece(s);
      TileRoll roll(s, &piece);
      ScoreScratch scratch;
      for (size_t i = run * per_run; i < fit.size() && i < (run + 1) * per_run && !s.over(); ++i) {
        const uint64_t rel = (i + 1) * kJpegBlock;
        const std::optional<CutPlan> plan = plan_cut(s, pass, rel, &roll);
        if (!plan) continue;
        // The piece's own bytes behind the boundary: those held behind the cut
        // (the piece was read from the disk in one run), scored from the
        // piece's own decode; read from the disk where the bytes held end.
        const bool held = plan->bcut + kCandidateRead <= s.assembled.size();
        Bytes read;
        if (!held) read = read_or_nothing(s.src, s.frag_disk + rel, kCandidateRead);
        const ByteSpan next = held ? ByteSpan(s.assembled.data() + plan->bcut, kCandidateRead) : ByteSpan(read);
        if (next.size() < kMinCandidateRead) continue;
        // Zeros behind the boundary are no picture's bytes: how well the
        // flat MCUs they decode to meet the picture says nothing of it.
        if (!zeros_are_data && next.size() >= kJpegBlock &&
            std::all_of(next.begin(), next.begin() + static_cast<ptrdiff_t>(kJpegBlock), [](uint8_t b) { return b == 0; }))
          continue;
        const auto score = [&](uint64_t length) {
          return held ? score_own_bytes(s, *plan, length, piece, scratch)
                      : score_candidate(s, *plan, next.first(length), s.frag_disk + rel, scratch);
        };
        fit[i] = score(next.size());
        own[i] = fit[i].value_or(0.0);
        // The cluster alone, when what follows it stops the decode (the next
        // file's header right behind the piece's last cluster): it still goes
        // on with the picture as far as it reaches.
        if (!fit[i] && next.size() > kJpegBlock) fit[i] = score(kJpegBlock);
        piece.drop_before(std::min(plan->canvas.first, plan->seam_from.mcu));
      }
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
    // The zeros that end the piece, as a cut of their own (the decoder runs
    // on through them, often many clusters past).
    if (const std::optional<uint64_t> zero = first_zero_cluster(s, span)) add(*zero, set);
    for (uint64_t b = 0; b < kBackOffs && span > b * kJpegBlock; ++b) add(span - b * kJpegBlock, set);
    ++set;
  }
  // With every other position past it, right before the other file's
  // bytes: the fragment reaches that far at least. Otherwise that boundary
  // is only a bound (the picture's own piece may end a few clusters before
  // it, random clusters between).
  if (claimed && out.empty()) add(*claimed, 1);
  return cuts;
}

}  // namespace zelto::reassembly
