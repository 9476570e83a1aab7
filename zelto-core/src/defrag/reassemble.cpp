#include "defrag/reassemble.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "defrag/candidates.hpp"
#include "defrag/continuity.hpp"
#include "defrag/cuts.hpp"
#include "defrag/search_state.hpp"
#include "defrag/seam.hpp"
#include "defrag/verify.hpp"
#include "source/spread.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace reassembly {
namespace {

constexpr int kPasses = 3;
// The work of one picture's search: kWorkPerOwnSize decodes of its own
// size, and at least kMinWork bytes (a small photo's pieces lie among as
// many candidates as a large one's, each scored over two MCU rows and
// verified over tens of kilobytes, however small the photo is).
constexpr uint64_t kWorkPerOwnSize = 3;
constexpr uint64_t kMinWork = 32ull << 20;
// Where the end marker lies behind a decode that ended every MCU before the
// last two of `bytes` (none of its reads looked past them); none otherwise.
std::optional<uint64_t> ends_within(const McuScan& scan, ByteSpan bytes) {
  if (scan.stop != DecodeStop::Done || scan.state.pos + 2 > bytes.size()) return std::nullopt;
  return eoi_near(bytes, scan.state.pos);
}

// The hint is where the probe met the first end marker, or at most 4 MiB
// when it met none: a picture cut further in, with bytes behind it that
// hold no end marker (zeros, erased flash), decodes on to the end of what
// the hint covers and would stop there, short of its cut. So while the
// decode runs on to the end of the bytes read, more are read, four times as
// many each time, up to the read limit; the decode goes on from a
// checkpoint well before where the last one ended. A cluster of zero bytes
// already read ends the picture's bytes anyway (unless its tables code flat
// blocks as zero bits), and nothing more is read for it.
// A picture that decoded whole, with its end marker, within the bytes read
// is not read on: its decode stopped before their last two bytes, so none of
// its reads looked past them, and more bytes behind change nothing.
//
// The hint of a picture cut short runs on through whatever follows its
// piece, tens of megabytes of it, and the decode stops within the first
// megabytes or so: the hint's bytes too are read a first part at a time,
// then twice as many (into room kept for them all), the next only while the
// decode may still look at them: it went on to the end of those held, or
// stopped within kCheckTail of it (the looks for a cluster of zeros and an
// end marker behind where it stopped read that far). What the check and the
// search read is then the same as with every byte the hint covers held.
constexpr uint64_t kCheckResumeMargin = 4096;
constexpr uint64_t kCheckFirstRead = 1ull << 20;
constexpr uint64_t kCheckTail = 2 * kJpegBlock;
// Where the decode's reads ended in bytes `held`: past its stop, or at their end.
uint64_t decode_end(const McuScan& scan, uint64_t held) {
  switch (scan.stop) {
    case DecodeStop::Done: return scan.state.pos;
    case DecodeStop::Marker:
    case DecodeStop::Corrupt: return scan.stop_position;
    case DecodeStop::End: break;
  }
  return held;
}
// `buf` holds the first of the `hinted` bytes the hint covers. A read of the
// rest that fails ends the check (CoreError), as a read of them all at once
// would; past them, a read that fails only ends the reading.
McuScan decode_on_past_hint(const ByteSource& src, uint64_t offset, const JpegHeader& h, Bytes& buf, uint64_t hinted) {
  buf.reserve(static_cast<size_t>(hinted));
  McuScan scan = decode_mcus(h, buf, initial_state(h), kAllMcus, kCheckpointEvery);
  const bool zeros_are_data = zero_bits_code_flat_blocks(h);
  while (true) {
    const uint64_t held = buf.size();
    const bool in_hint = held < hinted;
    uint64_t to = 0;
    if (in_hint) {
      if (!decode_meets_edge(scan, held) && decode_end(scan, held) + kCheckTail <= held) break;
      to = std::min(hinted, held * 2);
    } else {
      if (!decode_meets_edge(scan, held) || ends_within(scan, buf) || held >= kMaxRead || offset + held >= src.size())
        break;
      if (!zeros_are_data && first_zero_run(buf, h.entropy_start, held)) break;
      to = std::min(kMaxRead, held * 4);
    }
    // Read straight behind the bytes held.
    buf.resize(static_cast<size_t>(to));
    size_t got = 0;
    try {
      got = read_full(src, offset + held, std::span<uint8_t>(buf).subspan(static_cast<size_t>(held)));
    } catch (const CoreError&) {
      buf.resize(static_cast<size_t>(held));
      if (in_hint) throw;
    }
    buf.resize(static_cast<size_t>(held + got));
    // The source ends within the hint: what it holds is all the hint covers.
    if (in_hint && got < to - held) hinted = held + got;
    if (got == 0) {
      if (in_hint) continue;
      break;
    }
    size_t keep = 0;  // checkpoints kept: those up to the one decoding goes on from
    while (keep < scan.checkpoints.size() && scan.checkpoints[keep].pos + kCheckResumeMargin <= held) ++keep;
    const DecoderState from = keep ? scan.checkpoints[keep - 1] : initial_state(h);
    McuScan on = decode_mcus(h, buf, from, kAllMcus, kCheckpointEvery);
    scan.checkpoints.resize(keep);
    scan.checkpoints.insert(scan.checkpoints.end(), on.checkpoints.begin(), on.checkpoints.end());
    scan.dc.resize(from.mcu);
    scan.dc.insert(scan.dc.end(), on.dc.begin(), on.dc.end());
    scan.stop = on.stop;
    scan.marker = on.marker;
    scan.stop_position = on.stop_position;
    scan.state = on.state;
  }
  return scan;
}
// A followed piece's bytes are first read this far, then four times as far
// while the picture decodes on to the end of them.
constexpr uint64_t kFollowFirstRead = 256 << 10;
constexpr uint64_t kFollowResumeMargin = 4096;

uint64_t truncated_after_search(const Search& s) {
  uint64_t accepted = 0;
  for (const Extent& e : s.fragments) accepted += e.len;
  const uint64_t tail = down(std::min<uint64_t>(s.good > s.frag_start ? s.good - s.frag_start : 0, 0x4000), 512);
  const uint64_t v = std::min(std::max<uint64_t>(512, accepted + tail), s.check_good);
  return std::max<uint64_t>(512, down(v, 512));
}

// The worst seam a complete candidate may have, at any cut. A block of
// another picture now and then decodes on to the last MCU and finds an end
// marker by chance; on the benchmark layouts true continuations that end
// the picture score below 24 (or far above any limit), and the chance ones
// that come that far above 26, some of them at the cuts the good length
// gives.
constexpr double kMaxCompleteScore = 24.0;

struct VerifyMemo {
  Records& records;
  // Per block, for this picture: whether the block before it runs on into it.
  std::unordered_map<uint64_t, bool> runs_on;
};

// A cut's best candidate whose seam is above the limits but this many times
// better than the next best stands out, up to this score.
constexpr double kStandOut = 1.3;
constexpr double kMaxStandOutScore = 60.0;

// Whether the candidate at `o` goes on with the picture across the cut.
Continuity continuity_at(const Search& s, const CutPlan& p, uint64_t o) {
  const Bytes block = read_or_nothing(s.src, o, kCandidateRead);
  if (block.size() < kMinCandidateRead) return Continuity::Unknown;
  ScoreScratch scratch;
  Continuity c = Continuity::Unknown;
  score_candidate(s, p, block, o, scratch, HUGE_VAL, &c);
  return c;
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
  double score = 0;
  double rival = HUGE_VAL;  // the best other candidate's score at the same cut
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
// The partials followed when the first one leads nowhere: those within
// this many times its score, and a little more.
constexpr double kOtherPartialReach = 2.0;
constexpr double kOtherPartialReachSlack = 1.0;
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
// The score of the best candidate of a cut other than scored[k]: how far
// that one stood out.
double rival_of(const std::vector<Scored>& scored, size_t k) {
  for (size_t j = 0; j < scored.size(); ++j)
    if (j != k) return scored[j].score;
  return HUGE_VAL;
}
Choices try_cuts(Search& s, int pass, VerifyMemo& memo, bool strayed) {
  struct Partial {
    double score;
    uint64_t offset;
    size_t plan;
    bool first;  // the first partial of its cut in ranked order
    double rival;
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
    // Past the picture's work, the cuts not reached are not tried: what
    // was found so far still counts.
    if (s.over()) break;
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
      const std::vector<uint64_t> candidates = candidate_blocks(s, *plan, counter, exhausted);
      // A candidate that meets the seam about as well as the bytes already
      // on the disk there says nothing about the picture ending at this
      // boundary; where those bytes do not go on with it at all, any may.
      // One whose seam reaches the partial limit can end up neither partial
      // nor complete (whose limit is lower), so it is not scored to the end
      // nor ranked: nor can it push a usable one out of the ranks.
      static_assert(kMaxCompleteScore <= kMaxPartialScore && kMaxCompleteScoreStrayed <= kMaxPartialScore);
      scored = score_candidates(s, *plan, candidates, memo.records.blocks,
                                std::min(all_cuts.own(cuts[i].rel) * kOwnFitShare, kMaxStandOutScore * kStandOut));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& c) { return a.score < c.score; });
    if (scored.size() > kRanked) scored.resize(kRanked);
    rank_runs_on_behind(s, scored, memo);
    bool have_partial = false;
    const double complete_limit = strayed ? kMaxCompleteScoreStrayed : kMaxCompleteScore;
    const auto may_stand_out = [&scored](size_t k) {
      return k == 0 && scored[k].seam < kMaxStandOutScore && scored[k].seam * kStandOut <= rival_of(scored, k);
    };
    // Verified as many at once as there are threads: the first candidate
    // that completes the picture ends the pass, and those after it need no
    // verifying (most often the first ranked). The seam alone tells what a
    // verdict can still change: one that can neither complete the picture
    // nor stand out needs to be followed only as far as a partial must
    // reach, and one that cannot be a partial either is not verified.
    std::vector<Verdict> verdicts;
    for (size_t k = 0; k < scored.size(); ++k) {
      const Scored& c = scored[k];
      if (k == verdicts.size()) {
        if (s.over()) break;
        std::vector<Asked> batch;
        std::vector<size_t> at;  // the batch's candidates, by rank
        for (size_t b = k; b < scored.size() && b < k + ahead; ++b) {
          if (scored[b].seam < complete_limit || may_stand_out(b)) batch.push_back(Asked{scored[b].offset});
          else if (scored[b].seam < kMaxPartialScore) batch.push_back(Asked{scored[b].offset, kMinPartial});
          else continue;
          at.push_back(b);
        }
        const std::vector<Verdict> more = verify_candidates(s, *plan, batch, memo.records);
        verdicts.resize(std::min(scored.size(), k + ahead));
        for (size_t b = 0; b < at.size(); ++b) verdicts[at[b]] = more[b];
      }
      const Verdict& v = verdicts[k];
      bool complete = v.complete && c.seam < complete_limit;
      bool partial = (v.extent >= kMinPartial && c.seam < kMaxPartialScore) ||
                     (v.extent >= kMinShortPartial && c.seam < kMaxShortPartialScore);
      // A seam the decoder passes proves nothing: another picture's piece
      // with the same tables decodes on, to an end marker even, and may
      // meet the cut's pixels well enough. The picture's own continuity
      // across the seam is the proof: a candidate whose MCUs meet the rows
      // above with a step of their own is not this picture's.
      const bool maybe = may_stand_out(k) && (v.complete || v.extent >= kMinShortPartial);
      if (complete || partial || maybe) {
        const Continuity goes_on = continuity_at(s, *plan, c.offset);
        if (goes_on == Continuity::Breaks) continue;
        // On pictures of hard edges (charts, graphics) the right piece's
        // seam may fit worse than any limit, yet far better than any other
        // candidate's: it is taken where the picture's continuity across
        // the seam proves it.
        if (maybe && goes_on == Continuity::Continues) {
          complete = complete || v.complete;
          partial = partial || !v.complete;
        }
      }
      // A candidate that decodes to the end marker, its seam not proven
      // wrong, is taken at once.
      if (complete) {
        out.plans.assign(1, std::move(*plan));
        out.ranked.assign(1, Choice{c.offset, 0, c.score, rival_of(scored, k)});
        return out;
      }
      if (partial) {
        partials.push_back(
            Partial{c.score, c.offset, out.plans.size(), !have_partial, rival_of(scored, k)});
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
  out.ranked.push_back(Choice{lead->offset, lead->plan, lead->score, lead->rival});
  if (lead->score < kFlatSeam) return out;
  // The lead's figures, before the sort moves the partials around.
  const double lead_score = lead->score;
  // The best of each other cut first: where the first partial's cut is
  // wrong (a hard edge of the picture's own looks like a seam), all the
  // candidates there are, and another cut's best is the one worth trying.
  std::stable_sort(partials.begin(), partials.end(), [](const Partial& a, const Partial& c) {
    return a.first != c.first ? a.first : a.score < c.score;
  });
  for (const Partial& c : partials) {
    if (out.ranked.size() > kOtherPartials) break;
    if (c.score > lead_score * kOtherPartialReach + kOtherPartialReachSlack) continue;
    if (std::none_of(out.ranked.begin(), out.ranked.end(), [&c](const Choice& x) { return x.offset == c.offset; }))
      out.ranked.push_back(Choice{c.offset, c.plan, c.score, c.rival});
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
  // Each longer read decodes on from the last checkpoint well before the
  // end of the shorter one (the bytes read since cannot have changed the
  // state there), not again from the cut: the states, DC values and stop
  // are those of one decode from the cut.
  DecoderState from = p.resume;
  while (true) {
    const uint64_t held = s.assembled.size() - p.bcut;
    // Read straight behind the bytes held. A read that fails ends the
    // continuation with the bytes before it.
    size_t got = 0;
    if (want > held) {
      const size_t at = s.assembled.size();
      s.assembled.resize(at + static_cast<size_t>(want - held));
      try {
        got = read_full(s.src, o + held, std::span<uint8_t>(s.assembled).subspan(at));
      } catch (const CoreError&) {
        got = 0;
      }
      s.assembled.resize(at + got);
    }
    McuScan on = decode_counted(s, s.assembled, from, kAllMcus, kCheckpointEvery);
    d.checkpoints.insert(d.checkpoints.end(), on.checkpoints.begin(), on.checkpoints.end());
    d.dc.insert(d.dc.end(), on.dc.begin(), on.dc.end());
    d.stop = on.stop;
    d.marker = on.marker;
    d.stop_position = on.stop_position;
    d.state = on.state;
    const bool whole = held + got >= full || got < want - held;
    if (whole || !decode_meets_edge(d, s.assembled.size())) break;
    const uint64_t end = s.assembled.size();
    size_t keep = 0;  // checkpoints kept: those up to the one decoding goes on from
    while (keep < d.checkpoints.size() && d.checkpoints[keep].pos + kFollowResumeMargin <= end) ++keep;
    d.checkpoints.resize(keep);
    from = keep ? d.checkpoints.back() : p.resume;
    d.dc.resize(from.mcu - p.resume.mcu);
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
    s.dc = decode_counted(s, s.assembled, initial_state(s.h), kAllMcus, 0).dc;
  }
  // The states of a decode of the whole assembled picture: the last pass's
  // before the cut, this decode's after it.
  std::vector<DecoderState> states;
  for (const DecoderState& cp : s.cps)
    if (cp.pos <= p.resume.pos) states.push_back(cp);
  states.insert(states.end(), d.checkpoints.begin(), d.checkpoints.end());
  if (auto m = confirmed_dc_break(s.h, s.assembled, states, s.dc))
    if (const DecoderState* cp = last_checkpoint_up_to_mcu(d.checkpoints, *m))
      if (cp->pos > p.bcut && cp->pos < good) good = cp->pos;
  s.good = std::max(good, p.bcut + kJpegBlock);
  s.frag_disk = o;
  s.frag_start = p.bcut;
  s.cps = d.checkpoints;
  return std::nullopt;
}

// Whether every seam of a chain was told apart from the other candidates
// of its cut. Where the picture is flat across a seam (a plain area, the
// same in many pictures of one scene or layout), pieces of other pictures
// meet it as well as its own, and one that meets it about as well as the
// best other says nothing: a chain through it is a guess, though it may
// end the picture (a look-alike piece of a picture of the same size and
// tables carries it to the last MCU as well as the right one). Elsewhere
// a look-alike meets a sound seam nearly as well too, but the chain must
// then go on to the end marker through pieces whose seams fit, which a
// wrong one seldom does.
bool seams_proven(const std::vector<SeamMargin>& seams) {
  return std::none_of(seams.begin(), seams.end(), [](const SeamMargin& m) {
    return m.score < kFlatSeam && m.rival <= m.score * kOtherPartialWithin + kOtherPartialSlack;
  });
}

// Whether two pieces of a chain lie over the same bytes of the disk. No
// file system gives a file one cluster twice; a chain that takes a block
// inside a piece it goes on to take whole (the picture's own rows, met again
// further down its last piece, fit a flat seam as well as any) is no file.
bool takes_a_cluster_twice(const std::vector<Extent>& pieces) {
  std::vector<Extent> sorted(pieces);
  std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& c) { return a.offset < c.offset; });
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i - 1].offset + sorted[i - 1].len > sorted[i].offset) return true;
  return false;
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
  if (pass >= kPasses || passes_left == 0 || s.over()) return truncated(truncated_after_search(s));
  --passes_left;
  Choices choices = try_cuts(s, pass, memo, strayed);
  if (choices.ranked.empty()) return truncated(truncated_after_search(s));
  // In the last pass only a complete candidate can end the picture, and
  // one comes alone.
  const size_t tried = pass + 1 < kPasses ? choices.ranked.size() : 1;
  const uint64_t proven = truncated_after_search(s);
  std::optional<JpegRepair> first;
  for (size_t i = 0; i < tried; ++i) {
    if (i > 0 && (passes_left == 0 || s.over())) break;
    const Choice& c = choices.ranked[i];
    // The last branch may take the state itself; the others work on a copy,
    // which holds only the bytes before the cut (following the candidate
    // replaces those after it; a piece followed before may have left
    // megabytes there).
    std::optional<Search> copy;
    if (i + 1 < tried) {
      const uint64_t bcut = choices.plans[c.plan].bcut;
      Bytes held;
      held.swap(s.assembled);
      copy.emplace(s);
      held.swap(s.assembled);
      copy->assembled.assign(s.assembled.begin(), s.assembled.begin() + static_cast<ptrdiff_t>(bcut));
    }
    Search& branch = copy ? *copy : s;
    branch.seams.push_back(SeamMargin{c.score, c.rival});
    std::optional<JpegRepair> r = follow(branch, c.offset, choices.plans[c.plan]);
    // A chain that ends the picture across a seam nothing told apart is a
    // guess, however well it ends, and one that takes a cluster twice is
    // wrong: the answer stays as carved.
    if (r && (!seams_proven(branch.seams) || takes_a_cluster_twice(r->extents))) r = truncated(proven);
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
  // Records of pictures searched before, kept beneath this one's: read only
  // where they hold for the same decoding.
  if (records.base && records.base->decoding != records.decoding) records.base = nullptr;
  records.blocks.base = records.base ? &records.base->blocks : nullptr;
  VerifyMemo memo{records, {}};
  uint32_t passes_left = kMaxPassesPerPicture;
  const SearchCrew crew;
  return search_from(s, 0, memo, passes_left, false);
}

}  // namespace
}  // namespace reassembly

using reassembly::down;
using reassembly::eoi_near;
using reassembly::kCheckpointEvery;
using reassembly::kMaxRead;
using reassembly::last_checkpoint_up_to_mcu;
using reassembly::Search;
using reassembly::truncated;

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
  reassembly::Records records;
};
JpegVerifyCache::JpegVerifyCache() : impl(std::make_unique<Impl>()) {}
JpegVerifyCache::JpegVerifyCache(const JpegVerifyCache* under) : impl(std::make_unique<Impl>()) {
  if (under) impl->records.base = &under->impl->records;
}
JpegVerifyCache::~JpegVerifyCache() = default;
void JpegVerifyCache::take(JpegVerifyCache&& newer) { reassembly::absorb(impl->records, std::move(newer.impl->records)); }

std::optional<JpegRepair> whole_jpeg_in(ByteSpan bytes) {
  const std::optional<JpegHeader> h = parse_jpeg_headers(bytes);
  if (!h) return JpegRepair{};
  // Without checkpoints: only the end of the decode is looked at.
  const McuScan scan = decode_mcus(*h, bytes, initial_state(*h), kAllMcus, 0);
  if (const std::optional<uint64_t> e = reassembly::ends_within(scan, bytes))
    return JpegRepair{JpegRepair::Kind::Complete, *e + 2, {}};
  return std::nullopt;
}

struct JpegCheck {
  uint64_t offset = 0;
  uint64_t hint = 0;
  uint64_t held = 0;  // the bytes from `offset` the decode held
  size_t held_hash = 0;  // ... their hash: a disk that gives other bytes now gets a check of its own
  JpegHeader h;
  std::vector<DecoderState> checkpoints;
  std::vector<int32_t> dc;
  uint64_t good = 0;      // the check's good length
  uint64_t undamped = 0;  // ... before the DC test shortened it
};

uint64_t held_bytes(const JpegCheck& check) {
  return sizeof(JpegCheck) + check.checkpoints.size() * sizeof(DecoderState) + check.dc.size() * sizeof(int32_t);
}

namespace {

// The check's decode of the picture and the bytes it held, when the answer
// without the search is no more than Truncated.
struct Checked {
  JpegCheck check;
  Bytes buf;
};

size_t bytes_hash(ByteSpan bytes) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The check: its answer (NotJpeg, Complete) or what it found.
std::variant<JpegRepair, Checked> check_picture(const ByteSource& source, uint64_t offset, uint64_t hint) {
  const uint64_t hinted = std::min(std::max<uint64_t>(hint, kJpegBlock), kMaxRead);
  Bytes buf;
  std::optional<JpegHeader> h;
  McuScan scan;
  try {
    buf = read_range(source, offset, std::min(hinted, reassembly::kCheckFirstRead));
    h = parse_jpeg_headers(buf);
    // Headers longer than the first read (large metadata segments).
    if (!h && buf.size() < hinted) {
      buf = read_range(source, offset, hinted);
      h = parse_jpeg_headers(buf);
    }
    if (!h) return JpegRepair{};
    scan = reassembly::decode_on_past_hint(source, offset, *h, buf, hinted);
  } catch (const CoreError&) {
    return JpegRepair{};
  }
  // Every MCU of the frame decoded and the end marker right behind the last:
  // the file is whole, whatever the DC test says. Pictures with hard edges
  // (bars, text, graphics) make the DC test answer inside whole files, and a
  // whole file must not be cut down to that answer.
  if (scan.stop == DecodeStop::Done)
    if (auto e = eoi_near(buf, scan.state.pos)) return JpegRepair{JpegRepair::Kind::Complete, *e + 2, {}};
  // Every MCU decoded but no end marker behind the last: the bytes after the
  // last MCU are not this picture's (zero bytes, through which the decoder
  // runs on, or a piece of another picture of the same tables), and a
  // length past them would hide what lies there.
  uint64_t good = scan.stop == DecodeStop::Marker || scan.stop == DecodeStop::Corrupt ? scan.stop_position
                  : scan.stop == DecodeStop::Done                                       ? scan.state.pos
                                                                                        : buf.size();
  // A cluster's worth of zero bytes is not this picture's data (unless its
  // tables code flat areas as zero bits), though the decoder runs on through
  // it: the picture's bytes end before it.
  if (!zero_bits_code_flat_blocks(*h))
    if (const std::optional<uint64_t> z = reassembly::first_zero_run(buf, h->entropy_start, good)) good = *z;
  const uint64_t undamped = good;
  // The DC test answers at hard edges of a sound picture too (text, bars,
  // the first detail after a plain area, sharper still under grain); an
  // answer counts only where the picture's MCUs there stop meeting the rows
  // above as its own rows do.
  if (const std::optional<uint32_t> brk = reassembly::confirmed_dc_break(*h, buf, scan.checkpoints, scan.dc)) {
    const DecoderState* cp = last_checkpoint_up_to_mcu(scan.checkpoints, *brk);
    good = cp ? std::min(good, cp->pos) : h->entropy_start;
  }
  Checked c;
  c.check = JpegCheck{offset, hint, buf.size(), 0, std::move(*h), std::move(scan.checkpoints), std::move(scan.dc), good,
                      undamped};
  c.buf = std::move(buf);
  return c;
}

JpegRepair check_answer(const JpegCheck& c) { return truncated(std::max<uint64_t>(512, down(c.good, 512))); }

// The check kept for this picture, its bytes read again; none where it was
// made for other inputs, or the source now gives other bytes or none (an
// unsound disk read through another view): the check is then made again, as
// it would have been without one kept.
std::optional<Checked> checked_again(const ByteSource& source, uint64_t offset, uint64_t hint,
                                     const JpegCheck* kept) {
  if (!kept || kept->offset != offset || kept->hint != hint) return std::nullopt;
  Checked c;
  try {
    c.buf = read_range(source, offset, kept->held);
  } catch (const CoreError&) {
    return std::nullopt;
  }
  if (c.buf.size() != kept->held || bytes_hash(c.buf) != kept->held_hash) return std::nullopt;
  c.check = *kept;
  return c;
}

}  // namespace

JpegRepair check_jpeg(const ByteSource& source, uint64_t offset, uint64_t hint, JpegCheckPtr* check) {
  std::variant<JpegRepair, Checked> r = check_picture(source, offset, hint);
  if (JpegRepair* answer = std::get_if<JpegRepair>(&r)) return std::move(*answer);
  Checked& c = std::get<Checked>(r);
  const JpegRepair answer = check_answer(c.check);
  if (check && offset % kJpegBlock == 0) {
    c.check.held_hash = bytes_hash(c.buf);
    *check = std::make_shared<const JpegCheck>(std::move(c.check));
  }
  return answer;
}

JpegRepair reassemble_jpeg(const ByteSource& source, uint64_t offset, uint64_t hint, const JpegBlockMap& map,
                           const std::vector<Extent>& avoid, bool search_on, JpegVerifyCache* cache,
                           std::vector<Extent>* consulted, const JpegCheck* checked) {
  std::optional<Checked> again;
  if (search_on && offset % kJpegBlock == 0) again = checked_again(source, offset, hint, checked);
  std::variant<JpegRepair, Checked> r = again ? std::variant<JpegRepair, Checked>(std::move(*again))
                                              : check_picture(source, offset, hint);
  if (JpegRepair* answer = std::get_if<JpegRepair>(&r)) return std::move(*answer);
  Checked& c = std::get<Checked>(r);
  const JpegCheck& k = c.check;
  if (!search_on || offset % kJpegBlock != 0) return check_answer(k);
  const JpegHeader& h = k.h;
  const uint64_t good = k.good;
  const uint64_t undamped = k.undamped;

  // The search's work: kWorkPerOwnSize decodes of the picture's own size
  // (told by its MCU count and the bytes per MCU the check decoded), at
  // least kMinWork.
  reassembly::Work work;
  {
    const DecoderState* at = reassembly::last_checkpoint_at_or_before(k.checkpoints, undamped);
    const uint64_t mcus = at && at->mcu > 0 ? at->mcu : std::max<uint64_t>(k.dc.size(), 1);
    const double bpm = std::max(0.5, static_cast<double>(undamped - std::min(undamped, h.entropy_start)) /
                                         static_cast<double>(mcus));
    const double est = static_cast<double>(h.entropy_start) + static_cast<double>(h.total_mcus()) * bpm;
    const uint64_t own = std::min<uint64_t>(std::max<uint64_t>(static_cast<uint64_t>(est), undamped), kMaxRead);
    work.limit = std::max(reassembly::kWorkPerOwnSize * own, reassembly::kMinWork);
    work.tile_cost = bpm;
  }
  Search s{source,     offset, map, {}, h, good, std::move(c.buf), good, undamped, offset, 0, std::move(c.check.checkpoints),
           {},         std::move(c.check.dc), {}, &work, work.tile_cost};
  // Normalised, so that a binary search finds the run a block could overlap.
  s.avoid = normalize_extents(avoid);
  s.consulted = consulted;
  JpegRepair r2 = reassembly::search(s, cache ? &cache->impl->records : nullptr);
  if (consulted) *consulted = normalize_extents(std::move(*consulted));
  return r2;
}

}  // namespace zelto
