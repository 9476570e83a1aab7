#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "partition/layout.hpp"
#include "raid_detect/content.hpp"
#include "raid_detect/proof.hpp"

namespace zelto {
namespace {

constexpr uint64_t kProofMiB = uint64_t{1} << 20;
constexpr size_t kMaxCandidates = 10;
// Candidates, best by their structures first, whose live files are read
// whole through the disks. Each reads a few files (a wrong one stops at the
// first few that read wrong).
constexpr size_t kFinalists = 48;
// Stripes a RAID 0 must be proven over: n − 1 disks of a parity array read
// as a RAID 0 of n − 1 disks over the first stripe, and wherever a stripe's
// parity lies on the missing disk.
constexpr uint64_t kManyStripes = 8;
// Files that read wrong which a proven geometry may have, per ten judged: a
// file damaged on the disks reads wrong under every geometry.
constexpr uint64_t kWrongPerTen = 1;
// Chunks and stripes counted for one file and one candidate.
constexpr size_t kCountedStripes = 4096;
// Two geometries are compared over this much of their start, then at
// kSameWindows windows of kSameWindowBytes spread over the rest.
constexpr uint64_t kSameStart = 24 * kProofMiB;
constexpr uint64_t kSameWindows = 64;
constexpr uint64_t kSameWindowBytes = 64 * 1024;

// The array of a candidate over the disks.
RaidSourcePtr candidate_array(const RaidCandidate& c, const std::vector<SourcePtr>& disks) {
  auto built = raid_source_new(raid_params_with_members(c, disks));
  if (auto* a = std::get_if<RaidSourcePtr>(&built)) return *a;
  return nullptr;
}

// Whether two arrays read the same `len` bytes at `off`; a read that fails
// or ends early counts as a difference.
bool same_window(const ByteSource& a, const ByteSource& b, uint64_t off, size_t len, Bytes& x, Bytes& y) {
  try {
    if (read_full(a, off, std::span(x.data(), len)) != len || read_full(b, off, std::span(y.data(), len)) != len)
      return false;
  } catch (const CoreError&) {
    return false;
  }
  return std::memcmp(x.data(), y.data(), len) == 0;
}

// Whether two candidates read the same bytes: over their first stripes'
// worth of the disks' first bytes, then at windows spread evenly over the
// whole disks (where a sparse array that reads alike at its start may
// differ).
bool same_arrays(const RaidCandidate& a, const RaidCandidate& b, const std::vector<SourcePtr>& disks) {
  const RaidSourcePtr da = candidate_array(a, disks), db = candidate_array(b, disks);
  if (!da || !db || da->size() != db->size()) return false;
  const uint64_t size = da->size();
  const uint64_t start = std::min(size, raid_data_per_stripe(a.level, a.order.size()) * kSameStart);
  Bytes x(kProofMiB), y(kProofMiB);
  for (uint64_t off = 0; off < start; off += kProofMiB) {
    if (!same_window(*da, *db, off, static_cast<size_t>(std::min(kProofMiB, start - off)), x, y)) return false;
  }
  if (size <= start) return true;
  const uint64_t step = (size - start) / kSameWindows;
  for (uint64_t k = 0; k < kSameWindows; ++k) {
    const uint64_t off = start + k * step;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kSameWindowBytes, size - off));
    if (len == 0) break;
    if (!same_window(*da, *db, off, len, x, y)) return false;
  }
  return true;
}

// The live files of every partition of the candidate's array, read whole
// through the disks: how many read wrong, and how many checked whole by
// their own format run over more than one chunk, over how many stripes.
void prove(RaidCandidate& c, const std::vector<SourcePtr>& disks) {
  const RaidSourcePtr array = candidate_array(c, disks);
  if (!array || c.chunk == 0) return;
  const uint64_t per = raid_data_per_stripe(c.level, c.order.size());
  const uint64_t stripe = per * c.chunk;
  std::set<uint64_t> stripes;
  for (const PartInfo& part : read_disk_layout(*array, false).partitions) {
    const std::optional<FileChecks> checks = file_content_check(array, part.start, part.fs, true);
    if (!checks) continue;
    for (const JudgedFile& f : checks->files) {
      ++c.judged;
      if (!f.ok) ++c.refuted;
      if (!f.ok || !f.proves || f.reads.empty()) continue;
      // Each chunk boundary the file's bytes run over is one place where a
      // wrong geometry reads another member.
      std::set<uint64_t> chunks;
      for (const auto& [off, len] : f.reads) {
        const uint64_t from = off / c.chunk, to = (off + len - 1) / c.chunk;
        for (uint64_t k = from; k <= to && chunks.size() < kCountedStripes; ++k) chunks.insert(k);
        for (uint64_t s = from / per; s <= to / per && stripes.size() < kCountedStripes; ++s) stripes.insert(s);
      }
      c.proof += chunks.size() - 1;
    }
  }
  c.proof_stripes = stripes.size();
  if (c.positional && stripe > 0) c.proof_stripes = std::max(c.proof_stripes, c.reach / stripe);
  const bool few_wrong = c.refuted * 10 <= c.judged * kWrongPerTen;
  // Identical disks prove a mirror by themselves; its chunk is a reading
  // unit, not a geometry.
  if (c.level == RaidLevel::R1) {
    c.proven = few_wrong && (c.confirmed || c.proof > 0);
    return;
  }
  c.proven = few_wrong && (c.proof > 0 || c.positional) &&
             (c.level != RaidLevel::R0 || c.proof_stripes >= kManyStripes);
}

// Two proven candidates the content tells nothing apart: as many files
// read wrong, as many chunk boundaries proven and as many files read right
// (a geometry that reads a folder wrong finds fewer files to read), and,
// where no file proves either, the same structures read alike.
bool alike(const RaidCandidate& a, const RaidCandidate& b) {
  if (a.proven != b.proven || a.refuted != b.refuted || a.proof != b.proof || a.judged != b.judged) return false;
  if (a.proof > 0) return true;
  return a.confirmed == b.confirmed && a.score == b.score && a.matched == b.matched && a.mismatched == b.mismatched;
}

bool ranks_before(const RaidCandidate& a, const RaidCandidate& b) {
  if (a.proven != b.proven) return a.proven;
  if (a.proven) {
    if (a.refuted != b.refuted) return a.refuted < b.refuted;
    if (a.proof != b.proof) return a.proof > b.proof;
    if (a.judged != b.judged) return a.judged > b.judged;
  }
  if (a.confirmed != b.confirmed) return a.confirmed;
  if (a.score != b.score) return a.score > b.score;
  if (a.matched != b.matched) return a.matched > b.matched;
  return a.mismatched < b.mismatched;
}

std::string kib_text(uint64_t bytes) { return std::to_string(bytes / 1024); }

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

uint64_t raid_data_per_stripe(RaidLevel level, size_t slots) {
  switch (level) {
    case RaidLevel::R1:
      return 1;
    case RaidLevel::R5:
    case RaidLevel::R4:
      return slots > 1 ? slots - 1 : 1;
    case RaidLevel::R6:
      return slots > 2 ? slots - 2 : 1;
    default:
      return std::max<size_t>(slots, 1);
  }
}

std::vector<RaidCandidate> keep_best_candidates(std::vector<RaidCandidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), ranks_before);
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  return candidates;
}

std::vector<RaidCandidate> prove_candidates(std::vector<RaidCandidate> found, const std::vector<SourcePtr>& disks) {
  std::stable_sort(found.begin(), found.end(), ranks_before);
  for (size_t i = 0; i < found.size() && i < kFinalists; ++i) prove(found[i], disks);
  std::stable_sort(found.begin(), found.end(), ranks_before);
  // Proven geometries that read exactly the bytes of one proven as well and
  // ranked before them (a sparse array whose stripes hold one data chunk
  // each reads alike under several parity layouts) are the same array as
  // far as the disks tell: the one generated first stays (whole arrays
  // before degraded ones, the common layouts first), so that only a tie
  // between arrays that differ is left to refuse.
  std::vector<RaidCandidate> out;
  for (RaidCandidate& c : found) {
    if (out.size() >= kMaxCandidates) break;
    const bool repeats = c.proven && std::any_of(out.begin(), out.end(), [&](const RaidCandidate& k) {
                           return alike(k, c) && same_arrays(k, c, disks);
                         });
    if (!repeats) out.push_back(std::move(c));
  }
  return out;
}

std::string raid_order_text(const std::vector<uint64_t>& order) {
  std::string s = "[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) s += ", ";
    s += order[i] == kRaidSlotMissing ? std::string("ausente") : std::to_string(order[i]);
  }
  return s + "]";
}

std::string describe_raid_candidate(const RaidCandidate& c) {
  std::string s = std::string(raid_level_label(c.level)) + ", faixa de " + kib_text(c.chunk) + " KiB, layout " +
                  std::string(raid_layout_label(c.layout)) + ", ordem dos discos " + raid_order_text(c.order);
  if (c.data_offset) s += ", dados a partir de " + kib_text(c.data_offset) + " KiB de cada disco";
  return s;
}

std::variant<RaidCandidate, std::string> choose_raid_candidate(
    const std::vector<RaidCandidate>& found, const std::function<bool(const RaidCandidate&)>& agrees) {
  const std::string prefix = "não foi possível descobrir os parâmetros do RAID";
  const std::string ask =
      " Informe o nível, a faixa, o layout, a ordem dos discos (com os ausentes) e o início dos dados.";
  std::vector<const RaidCandidate*> fit;
  for (const RaidCandidate& c : found)
    if (!agrees || agrees(c)) fit.push_back(&c);
  if (fit.empty()) return prefix + " (nenhuma combinação produziu um sistema de arquivos coerente)";
  const RaidCandidate& best = *fit.front();
  if (!best.proven) {
    const std::string what = describe_raid_candidate(best);
    if (best.refuted * 10 > best.judged * kWrongPerTen) {
      return prefix + ": a melhor geometria (" + what + ") lê " + std::to_string(best.refuted) + " de " +
             std::to_string(best.judged) + " arquivo(s) com conteúdo que não confere com o próprio formato." + ask;
    }
    if (!best.confirmed && best.proof == 0) {
      return prefix + ": nenhuma geometria lê o conteúdo de forma coerente além da primeira faixa (a melhor, " + what +
             ", pontuação " + one_decimal(best.score) + ", só reconhece o início do volume)." + ask;
    }
    if (best.level == RaidLevel::R0 && (best.proof > 0 || best.positional)) {
      return prefix + ": o conteúdo só comprova o RAID 0 (" + what + ") em " + std::to_string(best.proof_stripes) +
             " faixa(s), e os discos de um RAID com paridade a que falta um disco leem assim no início." + ask;
    }
    return prefix + ": nenhum conteúdo que atravesse os limites das faixas comprova a geometria (a melhor, " + what +
           ", só se confirma dentro de faixas isoladas)." + ask;
  }
  for (size_t i = 1; i < fit.size(); ++i) {
    const RaidCandidate& other = *fit[i];
    if (!alike(other, best)) break;
    return prefix + ": mais de uma geometria lê o conteúdo igualmente bem (" + describe_raid_candidate(best) + "; " +
           describe_raid_candidate(other) + "). Informe a geometria.";
  }
  return best;
}

}  // namespace zelto
