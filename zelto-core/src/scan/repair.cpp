#include "scan/repair.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "defrag/reassemble.hpp"
#include "limits.hpp"
#include "open/open.hpp"
#include "source/spread.hpp"

namespace zelto {
namespace {

// The complete videos whose configurations serve as donors, nearest first.
constexpr size_t kDonorVideos = 6;

// The first data byte of a carved file on the source.
uint64_t start_of(const Found& f) {
  if (const auto* e = std::get_if<DataLoc::Extents>(&f.data.v)) {
    for (const Extent& x : e->extents)
      if (!x.sparse) return x.offset;
  } else if (const auto* p = std::get_if<DataLoc::Parts>(&f.data.v)) {
    for (const Part& part : p->parts)
      if (const auto* run = std::get_if<Part::Run>(&part.v)) return run->offset;
  }
  return 0;
}

// The configurations of the complete videos found, by their run, for the
// pass: the same videos are the nearest donors of every headless video
// among them.
using DonorConfigs = std::map<std::pair<uint64_t, uint64_t>, CodecConfigPtr>;

std::vector<CodecConfigPtr> donors_for(const CarveSink& carver, uint64_t start,
                                       const std::vector<CodecConfigPtr>& references,
                                       const VideoRebuilder& rebuilder, DonorConfigs& known) {
  std::vector<CodecConfigPtr> donors = references;
  auto near = carver.complete_videos();
  const auto distance = [start](const std::pair<uint64_t, uint64_t>& v) {
    return v.first > start ? v.first - start : start - v.first;
  };
  std::stable_sort(near.begin(), near.end(), [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
  if (near.size() > kDonorVideos) near.resize(kDonorVideos);
  // Each looked for once in the pass: finding a configuration reads
  // through the video's start.
  for (const auto& v : near)
    if (!known.contains(v)) known.emplace(v, rebuilder.find_codec_config(carver.source(), v.first, v.second));
  for (const auto& v : near)
    if (const CodecConfigPtr& c = known.at(v)) donors.push_back(c);
  return donors;
}

Bytes mdat_header(uint64_t payload) {
  Bytes h = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  const uint64_t size = payload + 16;
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return h;
}

void repair_video(CarveSink& carver, const RepairCandidate& c, const std::vector<CodecConfigPtr>& references,
                  const VideoRebuilder& rebuilder, DonorConfigs& known) {
  const ByteSource& source = carver.source();
  const uint64_t start = start_of(c.found);
  const std::vector<CodecConfigPtr> donors = donors_for(carver, start, references, rebuilder, known);
  std::optional<RebuiltIndex> v = rebuilder.rebuild_mp4(source, start, c.length, nullptr);
  for (size_t i = 0; !v && i < donors.size(); ++i) v = rebuilder.rebuild_mp4(source, start, c.length, donors[i].get());
  // An index that points before its own payload, or a header too large to
  // hold, is not a rebuild the examiner can use.
  if (!v || v->payload_end < v->payload_start || v->prefix_len > limits::kMaxTableBytes) return;
  Bytes header;
  try {
    header = read_range(source, start, v->prefix_len);
  } catch (const CoreError&) {
    return;
  }
  const uint64_t payload = v->payload_end - v->payload_start;
  Found f = c.found;
  DataLoc::Parts parts;
  const uint64_t header_got = header.size();
  parts.parts.push_back(Part{Part::Bytes{std::move(header)}});
  parts.parts.push_back(Part{Part::Bytes{mdat_header(payload)}});
  parts.parts.push_back(Part{Part::Run{v->payload_start, payload}});
  const uint64_t moov_len = v->moov.size();
  parts.parts.push_back(Part{Part::Bytes{v->moov}});
  f.data = DataLoc{std::move(parts)};
  f.size = header_got + 16 + payload + moov_len;
  f.ext = "mp4";
  f.name = "arquivo_" + std::to_string(f.id) + ".mp4";
  f.confidence = Confidence::Medium;
  f.note = rebuilt_video_note(*v);
  carver.claim_run(Extent{v->payload_start, payload, false});
  carver.job().update_found(std::move(f));
}

// What the repair pass knows of the carved runs before it changes any.
struct CarvedBefore {
  size_t runs = 0;                   // carved_runs() entries made while carving
  // The starts of the JPEGs whose carved runs are guesses, ascending: the
  // queued ones, and those no decoder followed to their end.
  std::vector<uint64_t> broken_jpegs;
};

// The runs a broken JPEG's search must not take, as the carver holds them
// now: every other file's runs; the candidate's own carved run is not in the
// way. A broken JPEG's carved run goes as far as its decode seemed sound,
// which is often well into the pieces of other pictures stored after its
// first: until it is repaired, only its first block is surely its own. So
// with a JPEG no decoder followed to its end (a progressive piece runs on
// through other pictures' pieces to some end marker).
std::vector<Extent> avoid_for(const CarveSink& carver, uint64_t start, const CarvedBefore& before) {
  std::vector<Extent> avoid = carver.known_extents();
  const std::vector<Extent>& carved = carver.carved_runs();
  for (size_t i = 0; i < carved.size(); ++i) {
    Extent e = carved[i];
    if (e.offset == start) continue;
    if (i < before.runs && std::binary_search(before.broken_jpegs.begin(), before.broken_jpegs.end(), e.offset))
      e.len = std::min<uint64_t>(e.len, kJpegBlock);
    avoid.push_back(e);
  }
  return avoid;
}

void take_jpeg(CarveSink& carver, const RepairCandidate& c, const JpegRepair& r) {
  if (r.kind != JpegRepair::Kind::Fragments) return;
  Found f = c.found;
  f.data = DataLoc{DataLoc::Extents{r.extents}};
  f.size = r.length;
  f.confidence = Confidence::Medium;
  f.note = "remontado a partir de " + std::to_string(r.extents.size()) +
           " fragmentos separados no disco; confira a imagem";
  for (const Extent& e : r.extents) carver.claim_run(e);
  carver.job().update_found(std::move(f));
}

// One broken JPEG's search against the runs held now, with a cache of its
// own laid over the pass's (`shared`, which it does not change).
JpegRepair search_jpeg(const CarveSink& carver, const RepairCandidate& c, const CarvedBefore& before,
                       JpegVerifyCache& own, std::vector<Extent>* consulted) {
  const uint64_t start = start_of(c.found);
  return reassemble_jpeg(carver.source(), start, c.length, carver.block_map(), avoid_for(carver, start, before), true,
                         &own, consulted, c.check.get());
}

// Whether a run of `claimed` that the search of the picture at `start` would
// have been kept from meets a range its answer depends on (`consulted`,
// sorted and merged). Touching counts: a claim is in the way only if this
// says so, never the other way round.
bool in_the_way(const std::vector<Extent>& claimed, uint64_t start, const std::vector<Extent>& consulted) {
  for (const Extent& e : claimed) {
    if (e.offset == start || e.len == 0) continue;
    const uint64_t end = e.offset + e.len;
    // The first consulted range that does not end before the claim begins.
    const auto it = std::lower_bound(consulted.begin(), consulted.end(), e.offset,
                                     [](const Extent& x, uint64_t v) { return x.offset + x.len < v; });
    if (it != consulted.end() && it->offset <= end) return true;
  }
  return false;
}

// The broken JPEGs queue[first, last) searched at once, each against the
// runs held now and the pass's cache as it is now, then taken in queue
// order, as one after another would have been: a search whose answer
// depended on where runs claimed meanwhile (by the pictures before it in the
// batch) lie is made again against the runs held by then. Every search of
// the batch, made again or not, sees the pass's cache as it was before the
// batch; what each kept is taken into it afterwards, in queue order. So the
// answers depend on the queue and the batch size, never on the threads.
void repair_jpegs_at_once(CarveSink& carver, const std::vector<RepairCandidate>& queue, size_t first, size_t last,
                          const CarvedBefore& before, JpegVerifyCache& shared, RepairTally& tally) {
  const size_t n = last - first;
  // Every core busy: a search each, and each one's share of the rest for
  // its own helpers.
  const size_t cores = size_t{spread_helper_count(limits::kMaxReassemblyHelpers)} + 1;
  const size_t threads = std::min(n, cores);
  const auto inner = static_cast<unsigned>(cores / threads - 1);
  struct Speculation {
    std::unique_ptr<JpegVerifyCache> own;
    JpegRepair answer;
    std::vector<Extent> consulted;
    bool failed = false;  // it met a read error: the picture stays as carved
  };
  std::vector<Speculation> searches(n);
  for (Speculation& sp : searches) sp.own = std::make_unique<JpegVerifyCache>(&shared);
  // The cores the searches' shares leave over, and each search's share once
  // it is done, go to the searches still running (only where each search
  // has a thread of its own, which is done when its search is).
  ReassemblyCores idle(static_cast<unsigned>(cores - threads * (size_t{inner} + 1)));
  ReassemblyCores* const lent = threads == n ? &idle : nullptr;
  spread_pieces(
      n,
      [&](size_t k) {
        Speculation& sp = searches[k];
        {
          const ReassemblyHelpers helpers(inner, lent);
          try {
            sp.answer = search_jpeg(carver, queue[first + k], before, *sp.own, &sp.consulted);
          } catch (const CoreError&) {
            sp.failed = true;
          }
        }
        if (lent) lent->give_back(inner + 1);
      },
      static_cast<unsigned>(threads - 1));
  tally.searched_at_once += n;
  const size_t runs_before = carver.carved_runs().size();
  for (size_t k = 0; k < n; ++k) {
    const RepairCandidate& c = queue[first + k];
    Speculation& sp = searches[k];
    const std::vector<Extent>& carved = carver.carved_runs();
    const std::vector<Extent> claimed(carved.begin() + static_cast<ptrdiff_t>(runs_before), carved.end());
    if (in_the_way(claimed, start_of(c.found), sp.consulted)) {
      ++tally.searched_again;
      sp = Speculation{};
      sp.own = std::make_unique<JpegVerifyCache>(&shared);
      try {
        sp.answer = search_jpeg(carver, c, before, *sp.own, nullptr);
      } catch (const CoreError&) {
        sp.failed = true;
      }
    }
    // A candidate that cannot be read stays as carved; the next is tried.
    if (!sp.failed) take_jpeg(carver, c, sp.answer);
  }
  for (Speculation& sp : searches) shared.take(std::move(*sp.own));
}

}  // namespace

std::string rebuilt_video_note(const RebuiltIndex& v) {
  char fps[64];
  std::snprintf(fps, sizeof fps, "%.1f", v.fps);
  return "índice (moov) reconstruído: " + std::to_string(v.frame_count) + " quadros " + std::to_string(v.width) + "x" +
         std::to_string(v.height) + " a " + fps + " fps, " + (v.audio_frames ? "com áudio" : "sem áudio") +
         "; ajuste de tempo aproximado";
}

std::vector<CodecConfigPtr> reference_configs(const std::vector<std::string>& paths, const VideoRebuilder& rebuilder) {
  std::vector<CodecConfigPtr> out;
  if (rebuilder.empty()) return out;
  for (const std::string& path : paths) {
    try {
      const SourcePtr src = open_source(path);
      if (CodecConfigPtr c = rebuilder.find_codec_config(*src, 0, src->size())) out.push_back(std::move(c));
    } catch (const CoreError&) {
      // A reference that cannot be read is skipped silently.
    }
  }
  return out;
}

RepairTally run_repair_pass(CarveSink& carver, const std::vector<CodecConfigPtr>& references,
                            const VideoRebuilder& rebuilder, unsigned jpegs_at_once) {
  // The broken JPEGs of one source share their candidates.
  JpegVerifyCache cache;
  CarvedBefore before;
  before.runs = carver.carved_runs().size();
  for (const RepairCandidate& c : carver.repair_queue())
    if (c.kind == RepairCandidate::Kind::Jpeg) before.broken_jpegs.push_back(start_of(c.found));
  const std::vector<uint64_t>& unconfirmed = carver.unconfirmed_jpegs();
  before.broken_jpegs.insert(before.broken_jpegs.end(), unconfirmed.begin(), unconfirmed.end());
  std::sort(before.broken_jpegs.begin(), before.broken_jpegs.end());
  // The batches follow from the queue and the answers alone, the same on
  // every machine (only the threads that work through them differ), so that
  // the answers are. A picture put back together claims its pieces, which
  // lie among the candidates of the pictures near it: the searches after
  // one that did are mostly made again, so they are made one at a time
  // until a picture claims nothing.
  const size_t most = std::max(1u, jpegs_at_once);
  size_t batch = most;
  RepairTally tally;
  DonorConfigs donor_configs;
  const std::vector<RepairCandidate>& queue = carver.repair_queue();
  for (size_t i = 0; i < queue.size();) {
    size_t last = i;
    while (last < queue.size() && last - i < batch && queue[last].kind == RepairCandidate::Kind::Jpeg) ++last;
    if (last > i) {
      const size_t runs = carver.carved_runs().size();
      repair_jpegs_at_once(carver, queue, i, last, before, cache, tally);
      batch = carver.carved_runs().size() > runs ? 1 : most;
      i = last;
      continue;
    }
    try {
      if (!rebuilder.empty()) repair_video(carver, queue[i], references, rebuilder, donor_configs);
    } catch (const CoreError&) {
      // A candidate that cannot be read stays as carved; the next is tried.
    }
    ++i;
  }
  return tally;
}

}  // namespace zelto
