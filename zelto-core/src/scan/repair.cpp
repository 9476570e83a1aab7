#include "scan/repair.hpp"

#include <algorithm>
#include <cstdio>

#include "defrag/reassemble.hpp"
#include "limits.hpp"
#include "open/open.hpp"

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

std::vector<CodecConfigPtr> donors_for(const CarveSink& carver, uint64_t start,
                                       const std::vector<CodecConfigPtr>& references,
                                       const VideoRebuilder& rebuilder) {
  std::vector<CodecConfigPtr> donors = references;
  auto near = carver.complete_videos();
  const auto distance = [start](const std::pair<uint64_t, uint64_t>& v) {
    return v.first > start ? v.first - start : start - v.first;
  };
  std::stable_sort(near.begin(), near.end(), [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
  if (near.size() > kDonorVideos) near.resize(kDonorVideos);
  for (const auto& v : near)
    if (CodecConfigPtr c = rebuilder.find_codec_config(carver.source(), v.first, v.second)) donors.push_back(std::move(c));
  return donors;
}

Bytes mdat_header(uint64_t payload) {
  Bytes h = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  const uint64_t size = payload + 16;
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return h;
}

void repair_video(CarveSink& carver, const RepairCandidate& c, const std::vector<CodecConfigPtr>& references,
                  const VideoRebuilder& rebuilder) {
  const ByteSource& source = carver.source();
  const uint64_t start = start_of(c.found);
  const std::vector<CodecConfigPtr> donors = donors_for(carver, start, references, rebuilder);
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

void repair_jpeg(CarveSink& carver, const RepairCandidate& c, JpegVerifyCache& cache, const CarvedBefore& before) {
  const uint64_t start = start_of(c.found);
  // Every other file's runs; the candidate's own carved run is not in the way.
  // A broken JPEG's carved run goes as far as its decode seemed sound, which
  // is often well into the pieces of other pictures stored after its first:
  // until it is repaired, only its first block is surely its own. So with a
  // JPEG no decoder followed to its end (a progressive piece runs on through
  // other pictures' pieces to some end marker).
  std::vector<Extent> avoid = carver.known_extents();
  const std::vector<Extent>& carved = carver.carved_runs();
  for (size_t i = 0; i < carved.size(); ++i) {
    Extent e = carved[i];
    if (e.offset == start) continue;
    if (i < before.runs && std::binary_search(before.broken_jpegs.begin(), before.broken_jpegs.end(), e.offset))
      e.len = std::min<uint64_t>(e.len, kJpegBlock);
    avoid.push_back(e);
  }
  const JpegRepair r = reassemble_jpeg(carver.source(), start, c.length, carver.block_map(), avoid, true, &cache);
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

void run_repair_pass(CarveSink& carver, const std::vector<CodecConfigPtr>& references,
                     const VideoRebuilder& rebuilder) {
  // The broken JPEGs of one source share their candidates.
  JpegVerifyCache cache;
  CarvedBefore before;
  before.runs = carver.carved_runs().size();
  for (const RepairCandidate& c : carver.repair_queue())
    if (c.kind == RepairCandidate::Kind::Jpeg) before.broken_jpegs.push_back(start_of(c.found));
  const std::vector<uint64_t>& unconfirmed = carver.unconfirmed_jpegs();
  before.broken_jpegs.insert(before.broken_jpegs.end(), unconfirmed.begin(), unconfirmed.end());
  std::sort(before.broken_jpegs.begin(), before.broken_jpegs.end());
  for (const RepairCandidate& c : carver.repair_queue()) {
    try {
      if (c.kind == RepairCandidate::Kind::Jpeg) repair_jpeg(carver, c, cache, before);
      else if (!rebuilder.empty()) repair_video(carver, c, references, rebuilder);
    } catch (const CoreError&) {
      // A candidate that cannot be read stays as carved; the next is tried.
    }
  }
}

}  // namespace zelto
